/*
 * Turns system error codes into store errors and renders each error with its kind's display
 * prefix.
 */
#include "store/store_error.h"

#include <cerrno>

#include "common/os.h"

namespace zirm::store {

namespace {
// In the order of StoreError::Kind.
constexpr std::string_view kPrefixes[] = {kStoragePrefix, kIntegrityPrefix, kBudgetPrefix,
                                          kStoragePrefix};
}  // namespace

StoreError StoreError::os(int code) {
  // ENOENT alone becomes NotFound; the errno is kept in os_code.
  return {code == ENOENT ? Kind::NotFound : Kind::Storage, os_error_text(code), code};
}

std::string StoreError::display() const {
  return std::string(kPrefixes[static_cast<size_t>(kind)]) + message;
}

}  // namespace zirm::store
