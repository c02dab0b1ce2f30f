#include "python/errors.h"

#include "python/kit.h"

namespace zirm::py {

PyObject* raise(const ValueRefusal& e) { return raise_value_error(e.text); }
PyObject* raise(const HarnessError& e) { return raise_value_error(e.display()); }
PyObject* raise(const codec::CodecError& e) { return raise_value_error(e.display()); }
PyObject* raise(const json::Error& e) { return raise_value_error(e.display()); }
PyObject* raise(const frame::EventError& e) { return raise_value_error(e.message); }
PyObject* raise(const frame::UnitError& e) { return raise_value_error(e.message); }
PyObject* raise(const frame::UnitDecodeError& e) { return raise_value_error(e.message); }
PyObject* raise(const frame::DerivationError& e) { return raise_value_error(e.message); }
PyObject* raise(const Utf8Failure& e) { return raise_value_error(e.display()); }

PyObject* raise(const data::DataError& e) { return raise(ModuleError::Data, e.display()); }
PyObject* raise(const tools::ToolsError& e) { return raise(ModuleError::Tools, e.message); }
PyObject* raise(const coder::CoderError& e) { return raise(ModuleError::Coder, e.display()); }
PyObject* raise(const acp::AcpError& e) { return raise_runtime_error(e.message); }
PyObject* raise(const mcp::LockPoisoned& e) { return raise_runtime_error(e.message); }
PyObject* raise(const git::CaptureError& e) { return raise_runtime_error("capture_diff: " + e.message); }
PyObject* raise(const eval::CaseError& e) { return raise_runtime_error(e.message); }
PyObject* raise(const config::CoreError& e) { return raise(ModuleError::Zirm, e.display()); }

namespace {

struct ModuleErrorName {
  const char* qualified;  // what the interpreter shows as the class's name
};

constexpr ModuleErrorName kModuleErrors[] = {
    {"_zirm_agent.PyZirmError"},
    {"_zirm_agent.PyCoderError"},
    {"_zirm_agent.PyDataError"},
    {"_zirm_agent.PyToolsError"},
};

}  // namespace

PyObject* module_error_class(ModuleError which) {
  static PyObject* classes[std::size(kModuleErrors)] = {};  // filled under the interpreter lock
  PyObject*& cls = classes[static_cast<size_t>(which)];
  if (cls == nullptr) {
    cls = PyErr_NewException(kModuleErrors[static_cast<size_t>(which)].qualified, PyExc_Exception, nullptr);
  }
  return cls;
}

PyObject* raise(ModuleError which, const std::string& message) {
  PyObject* cls = module_error_class(which);
  if (cls == nullptr) return nullptr;
  // The whole text, a NUL in it included (a refused name may hold one).
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

}  // namespace zirm::py
