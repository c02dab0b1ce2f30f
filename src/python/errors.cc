/*
 * Maps failures to Python exceptions. A Choice picks a class from a fixed table of built-in,
 * submodule and internal-fault classes, and raise() composes the message around the given text.
 * The submodule classes are made on first use and cached, so each raise and each module
 * registration gets the same class object.
 */
#include "python/internal/errors.h"

#include "python/internal/kit.h"

namespace zirm::py {

namespace {

// By Raises: the class (borrowed), or nullptr with an error set.
template <ModuleError kOwn>
PyObject* own_class() {
  return module_error_class(kOwn);
}
// Indexed by Choice::raises, so the entries must stay in the order of that enumeration; each entry
// returns a borrowed class or nullptr with an error set.
PyObject* (*const kExceptions[])() = {
    [] { return PyExc_ValueError; }, [] { return PyExc_RuntimeError; },
    own_class<ModuleError::Zirm>,    own_class<ModuleError::Coder>,
    own_class<ModuleError::Data>,    own_class<ModuleError::Tools>,
    own_class<ModuleError::Task>,    internal_fault_class,
};

struct ModuleErrorClass {
  const char* name;
  const char* doc;
};
// Indexed by ModuleError in module_error_class, so the rows must follow that enumeration's order.
constexpr ModuleErrorClass kModuleErrors[] = {
    {"_zirm_agent.PyZirmError", nullptr},
    {"_zirm_agent.PyCoderError", nullptr},
    {"_zirm_agent.PyDataError", nullptr},
    {"_zirm_agent.PyToolsError", nullptr},
    {"zirm_agent._zirm_agent.TaskFault", "An internal fault inside an inference task."},
};

}  // namespace

PyObject* raise(const Choice& choice, std::string_view call, std::string_view text) {
  PyObject* cls = kExceptions[static_cast<size_t>(choice.raises)]();
  if (cls == nullptr) return nullptr;
  // With led_by_call set, a call of "query" and a prefix of ": " give "query: " and then the text;
  // without it, the prefix alone leads.
  std::string message(choice.led_by_call ? call : std::string_view());
  message.append(choice.prefix);
  message.append(text);
  return raise_text(cls, message);
}

PyObject* module_error_class(ModuleError which) {
  static PyObject* classes[std::size(kModuleErrors)] = {};  // filled under the interpreter lock
  PyObject*& cls = classes[static_cast<size_t>(which)];
  const ModuleErrorClass& made = kModuleErrors[static_cast<size_t>(which)];
  // A failed creation leaves the slot null, so a later call tries again instead of caching the
  // failure.
  if (cls == nullptr)
    cls = PyErr_NewExceptionWithDoc(made.name, made.doc, PyExc_Exception, nullptr);
  return cls;
}

int add_module_error(PyObject* module, ModuleError which, const char* name) {
  PyObject* cls = module_error_class(which);
  // Registration fails with -1 when the class cannot be made, keeping the error it set.
  return cls != nullptr ? add_to_module(module, name, cls) : -1;
}

PyObject* raise(ModuleError which, std::string_view message) {
  PyObject* cls = module_error_class(which);
  if (cls == nullptr) return nullptr;
  return raise_text(cls, message);
}

}  // namespace zirm::py
