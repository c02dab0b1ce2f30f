// The one failure value of the record store: a kind and a message. The journal and the session
// take it into their own error (journal::HarnessError) under the kind of the same name, so its
// display text is the text the harness shows for it.
#ifndef ZIRM_STORE_STORE_ERROR_H_
#define ZIRM_STORE_STORE_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zirm::store {

// The display prefix of each kind, shared with the harness's kinds of the same names.
inline constexpr std::string_view kStoragePrefix = "frame storage: ";
inline constexpr std::string_view kIntegrityPrefix = "frame integrity: ";
inline constexpr std::string_view kBudgetPrefix = "harness budget exhausted: ";

struct StoreError {
  // Storage: a file could not be read or written, or material is absent. Integrity: what is
  // stored is not what its identifier names. Budget: material over the store's record limit.
  enum class Kind { Storage, Integrity, Budget };
  Kind kind = Kind::Storage;
  std::string message;

  static StoreError storage(std::string m) { return {Kind::Storage, std::move(m)}; }
  static StoreError integrity(std::string m) { return {Kind::Integrity, std::move(m)}; }
  static StoreError budget(std::string m) { return {Kind::Budget, std::move(m)}; }

  // The kind's prefix, then the message.
  std::string display() const;
};

template <class T>
using StoreResult = Result<T, StoreError>;
using StoreStatus = Status<StoreError>;

}  // namespace zirm::store

#endif  // ZIRM_STORE_STORE_ERROR_H_
