// The builders of the submodules. Each creates its submodule, fills it and attaches it to the
// parent, returning 0, or -1 with the Python error set.
#ifndef ZIRM_PYTHON_INTERNAL_SUBMODULES_H_
#define ZIRM_PYTHON_INTERNAL_SUBMODULES_H_

#include "python/internal/kit.h"

namespace zirm::py {

int build_frame_module(PyObject* parent);
int build_harness_module(PyObject* parent);
int build_core_module(PyObject* parent);
int build_data_module(PyObject* parent);
int build_tools_module(PyObject* parent);
int build_inference_module(PyObject* parent);
int build_coder_module(PyObject* parent);
int build_eval_module(PyObject* parent);
int build_acp_worker_module(PyObject* parent);
int build_mcp_module(PyObject* parent);

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_SUBMODULES_H_
