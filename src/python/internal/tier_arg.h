// Tiers as arguments: the `core` submodule owns the Tier class and its four shared values; other
// submodules that take a tier accept exactly those instances.
#ifndef ZIRM_PYTHON_INTERNAL_TIER_ARG_H_
#define ZIRM_PYTHON_INTERNAL_TIER_ARG_H_

#include "config/tier.h"
#include "python/internal/call.h"

namespace zirm::py {

// The Tier class with its four class attributes set; borrowed, nullptr with an error set.
PyTypeObject* tier_type();

// An instance of the Tier class (TypeError naming the argument for anything else).
struct TierArg : Unparsed<config::Tier> {
  static bool convert(PyObject* o, const char* name, config::Tier* out) {
    PyTypeObject* type = tier_type();
    if (type == nullptr) return false;
    if (!PyObject_TypeCheck(o, type)) {
      set_argument_error(name, not_an_instance(o, "Tier"));
      return false;
    }
    *out = Boxed<config::Tier>::of(o);
    return true;
  }
};

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_TIER_ARG_H_
