// Core errors into Python exceptions, one `raise` overload per error type that crosses the
// boundary, and the exception classes of the submodules. Every overload sets the Python error and
// returns nullptr, so an entry ends in `return raise(e);`.
#ifndef ZIRM_PYTHON_ERRORS_H_
#define ZIRM_PYTHON_ERRORS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <variant>

#include "acp/task_reply.h"
#include "codec/codec_error.h"
#include "coder/coder_error.h"
#include "common/utf8.h"
#include "config/core_error.h"
#include "data/data_error.h"
#include "eval/test_case.h"
#include "frame/admission.h"
#include "git/diff_capture.h"
#include "json/json.h"
#include "journal/harness_error.h"
#include "mcp/handler_table.h"
#include "tools/tools_error.h"

namespace zirm::py {

using HarnessError = journal::HarnessError;

// A refusal the binding itself makes of an argument's value: ValueError with exactly `text`.
struct ValueRefusal {
  std::string text;
};

// ValueError with the error's display text.
PyObject* raise(const ValueRefusal& e);
PyObject* raise(const HarnessError& e);
PyObject* raise(const codec::CodecError& e);
PyObject* raise(const json::Error& e);
PyObject* raise(const frame::EventError& e);
PyObject* raise(const frame::UnitError& e);
PyObject* raise(const frame::UnitDecodeError& e);
PyObject* raise(const frame::DerivationError& e);
PyObject* raise(const Utf8Failure& e);
// DataError (the `data` module's exception class) with the error's display text.
PyObject* raise(const data::DataError& e);
// The tools' exception class (ModuleError::Tools) with the error's message as its one argument.
PyObject* raise(const tools::ToolsError& e);
// CoderError (ModuleError::Coder) with the error's display text.
PyObject* raise(const coder::CoderError& e);
// RuntimeError with the error's text: the reply's constructor and wire format, and the MCP
// registry's poisoned lock.
PyObject* raise(const acp::AcpError& e);
PyObject* raise(const mcp::LockPoisoned& e);
// RuntimeError "capture_diff: {message}": a capture that failed is never an empty diff.
PyObject* raise(const git::CaptureError& e);
// RuntimeError with the text: a case that failed to load, its message already led by the
// operation's name.
PyObject* raise(const eval::CaseError& e);
// ZirmError (ModuleError::Zirm) with the error's text.
PyObject* raise(const config::CoreError& e);
// Whichever error the variant holds.
template <class... E>
PyObject* raise(const std::variant<E...>& e) {
  return std::visit([](const auto& held) { return raise(held); }, e);
}

// The exception classes the submodules raise their own errors with. Each is one class object for
// the process, derived from Exception, named `_zirm_agent.Py{Name}` and created on first use.
enum class ModuleError { Zirm, Coder, Data, Tools };
PyObject* module_error_class(ModuleError which);  // borrowed; nullptr with an error set
PyObject* raise(ModuleError which, const std::string& message);

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_ERRORS_H_
