// The backends a host registered, in registration order.
//
// A registry is a handle: copies share one list, so that a call working on the registry (on the
// runtime's thread) may outlive the handle it started from. Thread-safe: the list's lock is held
// only for an append, a count or a copy of the names.
#ifndef ZIRM_INFERENCE_BACKEND_REGISTRY_H_
#define ZIRM_INFERENCE_BACKEND_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inference/runtime.h"

namespace zirm::inference {

class BackendRegistry {
 public:
  BackendRegistry();

  // Appends `backend`, which the registry keeps alive from then on.
  void add(std::shared_ptr<const BackendRecord> backend);
  // Each entry's kind name (kind_info(kind).name), in registration order.
  std::vector<std::string> names() const;
  uint64_t size() const;

 private:
  struct Entries;
  std::shared_ptr<Entries> entries_;
};

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_BACKEND_REGISTRY_H_
