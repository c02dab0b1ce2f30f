#include "python/errors.h"

#include "python/kit.h"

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
};

constexpr const char* kModuleErrors[] = {
    "_zirm_agent.PyZirmError",
    "_zirm_agent.PyCoderError",
    "_zirm_agent.PyDataError",
    "_zirm_agent.PyToolsError",
};

}  // namespace

PyObject* raise(Raises which, std::string_view prefix, std::string_view text) {
  const Exception& exception = kExceptions[static_cast<size_t>(which)];
  std::string message(prefix);
  message.append(text);
  if (exception.builtin == nullptr) return raise(exception.own, message);
  PyErr_SetString(*exception.builtin, message.c_str());
  return nullptr;
}

PyObject* module_error_class(ModuleError which) {
  static PyObject* classes[std::size(kModuleErrors)] = {};  // filled under the interpreter lock
  PyObject*& cls = classes[static_cast<size_t>(which)];
  if (cls == nullptr)
    cls = PyErr_NewException(kModuleErrors[static_cast<size_t>(which)], PyExc_Exception, nullptr);
  return cls;
}

int add_module_error(PyObject* module, ModuleError which, const char* name) {
  PyObject* cls = module_error_class(which);
  return cls != nullptr ? add_to_module(module, name, cls) : -1;
}

PyObject* raise(ModuleError which, const std::string& message) {
  PyObject* cls = module_error_class(which);
  if (cls == nullptr) return nullptr;
  // The whole text, a NUL in it included.
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

}  // namespace zirm::py
