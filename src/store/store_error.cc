#include "store/store_error.h"

namespace zirm::store {

namespace {
// In the order of StoreError::Kind.
constexpr std::string_view kPrefixes[] = {kStoragePrefix, kIntegrityPrefix, kBudgetPrefix};
}  // namespace

std::string StoreError::display() const {
  return std::string(kPrefixes[static_cast<size_t>(kind)]) + message;
}

}  // namespace zirm::store
