// The builders of the submodules, called by the module's execution step in start-up order.
#ifndef ZIRM_PYTHON_SUBMODULES_H_
#define ZIRM_PYTHON_SUBMODULES_H_

#include "python/kit.h"

namespace zirm::py {

// Builds `frame` and then `harness` and attaches them to `parent`; the first failure is returned.
int register_harness_modules(PyObject* parent);

// Builds the `frame` submodule and attaches it to `parent`.
int build_frame_module(PyObject* parent);

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_SUBMODULES_H_
