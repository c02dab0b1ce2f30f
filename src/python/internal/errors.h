// Core errors into Python exceptions. Each error type that crosses the boundary is one row of the
// table below: the exception it becomes and the text put before its display text, or, for a type
// whose kinds become different exceptions, that choice for each such kind. `raise(e)` is the one
// translator; it sets the Python error and returns nullptr, so an entry ends in `return raise(e);`.
// A type without a row does not compile.
#ifndef ZIRM_PYTHON_INTERNAL_ERRORS_H_
#define ZIRM_PYTHON_INTERNAL_ERRORS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// A row that chooses by kind names the kinds, so its subsystem's error header is included whole.
#include "inference/inference_error.h"

// The error values of the subsystems, by declaration only: a binding entry that raises one has
// its subsystem's header already.
namespace zirm {
struct CommonError;
}
namespace zirm::acp {
struct AcpError;
}
namespace zirm::codec {
struct CodecError;
}
namespace zirm::coder {
struct CoderError;
}
namespace zirm::config {
struct CoreError;
}
namespace zirm::data {
struct DataError;
}
namespace zirm::eval {
struct CaseError;
}
namespace zirm::frame {
struct FrameError;
}
namespace zirm::git {
struct GitError;
}
namespace zirm::identifiers {
struct IdentifierError;
}
namespace zirm::journal {
struct HarnessError;
}
namespace zirm::json {
struct Error;
}
namespace zirm::mcp {
struct LockPoisoned;
}
namespace zirm::tools {
struct ToolsError;
}

namespace zirm::py {

using journal::HarnessError;

// A refusal the binding itself makes of an argument's value: ValueError with exactly `text`.
struct ValueRefusal {
  std::string text;

  const std::string& display() const { return text; }
};

// The exceptions errors become. Each holds the whole text, NULs included (a refused name or a
// server's body may hold one); invalid UTF-8 shows as U+FFFD.
enum class Raises : uint8_t {
  ValueError,
  RuntimeError,
  ZirmError,
  CoderError,
  DataError,
  ToolsError,
  TaskFault,      // an internal fault inside an inference task
  InternalFault,  // the binding's own internal fault (internal_fault_class)
};

// How an error becomes an exception: the exception, the text put before its display text, and
// whether the name of the failing call (say "complete: ") goes first, where the entry gives one.
struct Choice {
  Raises raises;
  std::string_view prefix = {};
  bool led_by_call = false;
};
// A kind whose errors a row raises otherwise than its other kinds.
template <class K>
struct KindChoice {
  K kind;
  Choice choice;
};
// An error's kind, a member or a function.
template <class E>
constexpr auto kind_of(const E& e) {
  if constexpr (requires { e.kind(); }) {
    return e.kind();
  } else {
    return e.kind;
  }
}

// The row of error type `E`: `row`, the choice for its errors; a row by kind has `by_kind` too,
// the choice of each kind it names, and `row` stands for the kinds it does not name.
template <class E>
struct Translation;
#define ZIRM_TRANSLATION(Type, Exception, Prefix)           \
  template <>                                               \
  struct Translation<Type> {                                \
    static constexpr Choice row{Raises::Exception, Prefix}; \
  };
// `Row` is a parenthesised Choice; each further argument a {kind, Choice}.
#define ZIRM_TRANSLATION_BY_KIND(Type, Row, ...)                                              \
  template <>                                                                                 \
  struct Translation<Type> {                                                                  \
    static constexpr Choice row = Row;                                                        \
    static constexpr KindChoice<decltype(kind_of(std::declval<const Type&>()))> by_kind[] = { \
        __VA_ARGS__};                                                                         \
  };
ZIRM_TRANSLATION(ValueRefusal, ValueError, "")
ZIRM_TRANSLATION(HarnessError, ValueError, "")
ZIRM_TRANSLATION(codec::CodecError, ValueError, "")
ZIRM_TRANSLATION(json::Error, ValueError, "")
ZIRM_TRANSLATION(frame::FrameError, ValueError, "")
ZIRM_TRANSLATION(CommonError, ValueError, "")
ZIRM_TRANSLATION(data::DataError, DataError, "")
ZIRM_TRANSLATION(tools::ToolsError, ToolsError, "")
ZIRM_TRANSLATION(coder::CoderError, CoderError, "")
ZIRM_TRANSLATION(config::CoreError, ZirmError, "")
ZIRM_TRANSLATION(identifiers::IdentifierError, ZirmError, "")
// The reply's constructor and wire format, and the MCP registry's poisoned lock.
ZIRM_TRANSLATION(acp::AcpError, RuntimeError, "")
ZIRM_TRANSLATION(mcp::LockPoisoned, RuntimeError, "")
// git's failures reach Python only from capture_diff; a capture that failed is never an empty diff.
ZIRM_TRANSLATION(git::GitError, RuntimeError, "capture_diff: ")
// A case that failed to load, its message already led by the operation's name.
ZIRM_TRANSLATION(eval::CaseError, RuntimeError, "")
// The local inference backends: a refused argument is a ValueError, a fault inside a task the task
// fault, an HTTP library that could not start the internal fault, each with its text alone; every
// other failure (an awaitable call's) is a RuntimeError led by the call's name ("complete: ").
ZIRM_TRANSLATION_BY_KIND(inference::InferenceError, (Choice{Raises::RuntimeError, "", true}),
                         {inference::ErrorKind::InvalidArgument, {Raises::ValueError}},
                         {inference::ErrorKind::InternalFault, {Raises::TaskFault}},
                         {inference::ErrorKind::ClientInitFailed, {Raises::InternalFault}})
#undef ZIRM_TRANSLATION
#undef ZIRM_TRANSLATION_BY_KIND

// The choice of `e`'s row for it.
template <class E>
constexpr const Choice& choice_for(const E& e) {
  if constexpr (requires { Translation<E>::by_kind; }) {
    for (const auto& k : Translation<E>::by_kind) {
      if (k.kind == kind_of(e)) return k.choice;
    }
  }
  return Translation<E>::row;
}

// Raises as `choice` says, with `text` after its prefix (and after `call` when it is led by the
// call); returns nullptr.
PyObject* raise(const Choice& choice, std::string_view call, std::string_view text);

// The translator: the row of `E` applied to the error's display text. `call` is the failing call's
// name with its separator ("complete: "), for the rows led by it.
template <class E>
  requires requires { Translation<E>::row; }
PyObject* raise(const E& e, std::string_view call = {}) {
  return raise(choice_for(e), call, e.display());
}
// Whichever error the variant holds.
template <class... E>
PyObject* raise(const std::variant<E...>& e) {
  return std::visit([](const auto& held) { return raise(held); }, e);
}

// The exception classes the submodules raise their own errors with. Each is one class object for
// the process, derived from Exception, named `_zirm_agent.Py{Name}` (the task fault:
// `zirm_agent._zirm_agent.TaskFault`), created when the module is built (or on first use, should a
// call come earlier); a creation that fails is tried again by the next use.
enum class ModuleError { Zirm, Coder, Data, Tools, Task };
PyObject* module_error_class(ModuleError which);  // borrowed; nullptr with an error set
PyObject* raise(ModuleError which, std::string_view message);
// Adds the class to `module` under `name` (as add_to_module does); 0, or -1 with an error set.
int add_module_error(PyObject* module, ModuleError which, const char* name);

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_ERRORS_H_
