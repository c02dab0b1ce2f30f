// The builders of the submodules, called by the module's execution step in start-up order.
#ifndef ZIRM_PYTHON_SUBMODULES_H_
#define ZIRM_PYTHON_SUBMODULES_H_

#include "python/kit.h"

namespace zirm::py {

// Builds `frame` (and, once the harness exists, `harness`) and attaches them to `parent`.
int register_harness_modules(PyObject* parent);

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_SUBMODULES_H_
