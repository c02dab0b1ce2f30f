// The extension module's single entry point. Loading the library runs nothing of the system's
// own: the interpreter's execution step builds the submodules in their start-up order.
#include "python/internal/errors.h"
#include "python/internal/kit.h"
#include "python/internal/submodules.h"

namespace zirm::py {
namespace {

// The submodules in their start-up order; each builder attaches its own. The first that fails
// ends the start-up with its error, and what earlier builders attached stays.
constexpr int (*kBuilders[])(PyObject* parent) = {
    build_frame_module,      build_harness_module,   build_core_module,  build_data_module,
    build_tools_module,      build_inference_module, build_coder_module, build_eval_module,
    build_acp_worker_module, build_mcp_module,
};

int exec_module(PyObject* module) {
  PyObject* done = guarded([&]() -> PyObject* {
    if (!PyObject_TypeCheck(module, &PyModule_Type)) {
      return raise_type_error(not_an_instance(module, "module"));
    }
    // The fault classes are reachable for callers who want to catch them; they are not
    // submodules, so they stay out of __all__. Both are made here, before any call can need them.
    PyObject* fault = internal_fault_class();
    if (fault == nullptr || PyObject_SetAttrString(module, "InternalFault", fault) < 0)
      return nullptr;
    PyObject* task_fault = module_error_class(ModuleError::Task);
    if (task_fault == nullptr || PyObject_SetAttrString(module, "TaskFault", task_fault) < 0)
      return nullptr;
    for (auto build : kBuilders) {
      if (build(module) < 0) return nullptr;
    }
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_zirm_agent", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zirm::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zirm_agent(void) {
  return PyModuleDef_Init(&zirm::py::module_def);
}
