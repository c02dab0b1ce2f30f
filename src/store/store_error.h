// The one failure value of the record store: a kind, a message, and the system error behind it.
// The journal and the session take it into their own error (journal::HarnessError) under the kind
// of the same name (NotFound as Storage), so its display text is the text the harness shows for it.
#ifndef ZIRM_STORE_STORE_ERROR_H_
#define ZIRM_STORE_STORE_ERROR_H_

#include <cstdint>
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
  // Storage: a file could not be read or written, or material is absent. NotFound: a Storage
  // failure whose file or entry is not there (ENOENT), shown and taken in as Storage. Integrity:
  // what is stored is not what its identifier names. Budget: material over the store's record
  // limit.
  enum class Kind : uint8_t { Storage, Integrity, Budget, NotFound };
  Kind kind = Kind::Storage;
  std::string message;
  int os_code = 0;  // Storage, NotFound: the errno of the failed system call, else 0

  static StoreError storage(std::string m) { return {Kind::Storage, std::move(m)}; }
  static StoreError integrity(std::string m) { return {Kind::Integrity, std::move(m)}; }
  static StoreError budget(std::string m) { return {Kind::Budget, std::move(m)}; }
  // A failed system call (`code` a positive errno): NotFound for ENOENT, else Storage, with the
  // system's text.
  static StoreError os(int code);

  // The kind's prefix, then the message.
  std::string display() const;
};

template <class T>
using StoreResult = Result<T, StoreError>;
using StoreStatus = Status<StoreError>;

}  // namespace zirm::store

#endif  // ZIRM_STORE_STORE_ERROR_H_
