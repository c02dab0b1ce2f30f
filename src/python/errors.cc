#include "python/internal/errors.h"

#include "python/internal/kit.h"

namespace zirm::py {

namespace {

// By Raises: a builtin exception, or else the submodule's own class.
struct Exception {
  PyObject* const* builtin;
  ModuleError own;
};

const Exception kExceptions[] = {
    {&PyExc_ValueError, {}},       {&PyExc_RuntimeError, {}},    {nullptr, ModuleError::Zirm},
    {nullptr, ModuleError::Coder}, {nullptr, ModuleError::Data}, {nullptr, ModuleError::Tools},
    {nullptr, ModuleError::Task},
};

struct ModuleErrorClass {
  const char* name;
  const char* doc;
};
constexpr ModuleErrorClass kModuleErrors[] = {
    {"_zirm_agent.PyZirmError", nullptr},
    {"_zirm_agent.PyCoderError", nullptr},
    {"_zirm_agent.PyDataError", nullptr},
    {"_zirm_agent.PyToolsError", nullptr},
    {"zirm_agent._zirm_agent.TaskFault", "An internal fault inside an inference task."},
};

}  // namespace

PyObject* raise(Raises which, std::string_view prefix, std::string_view text) {
  const Exception& exception = kExceptions[static_cast<size_t>(which)];
  std::string message(prefix);
  message.append(text);
  if (exception.builtin == nullptr) return raise(exception.own, message);
  return raise_text(*exception.builtin, message);
}

PyObject* module_error_class(ModuleError which) {
  static PyObject* classes[std::size(kModuleErrors)] = {};  // filled under the interpreter lock
  PyObject*& cls = classes[static_cast<size_t>(which)];
  const ModuleErrorClass& made = kModuleErrors[static_cast<size_t>(which)];
  if (cls == nullptr)
    cls = PyErr_NewExceptionWithDoc(made.name, made.doc, PyExc_Exception, nullptr);
  return cls;
}

int add_module_error(PyObject* module, ModuleError which, const char* name) {
  PyObject* cls = module_error_class(which);
  return cls != nullptr ? add_to_module(module, name, cls) : -1;
}

PyObject* raise(ModuleError which, std::string_view message) {
  PyObject* cls = module_error_class(which);
  if (cls == nullptr) return nullptr;
  return raise_text(cls, message);
}

}  // namespace zirm::py
