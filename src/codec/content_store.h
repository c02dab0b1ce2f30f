// Reading and writing records by content over a small store interface: writing a typed value
// yields the identifier of its canonical bytes; reading by an identifier yields the value only if
// the stored bytes still hash to it, are canonical, and decode into a value that encodes back to
// exactly those bytes.
#ifndef ZIRM_CODEC_CONTENT_STORE_H_
#define ZIRM_CODEC_CONTENT_STORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "codec/codec_error.h"

namespace zirm::codec {

// Canonical bytes together with their identifier.
struct Block {
  ContentId id;
  std::string bytes;
};

// The backend interface. Implementations are used from one thread at a time.
class ContentStore {
 public:
  virtual ~ContentStore() = default;
  // The bytes stored under `id`; NotFound when there are none; Backend(Get) for other failures.
  virtual CodecResult<std::string> get(const ContentId& id) = 0;
  // Stores the block under its identifier (not hashed again). The same bytes already stored is
  // success; different bytes is Collision; any other failure is Backend(Insert). Taken by value,
  // so that a caller done with the bytes hands them over instead of having them copied.
  virtual Status<CodecError> insert(Block block) = 0;
  // The bytes get gives, viewed where they are: in `held`, which a store that keeps its records in
  // memory leaves alone and lends its own bytes instead. The view is valid while `held` and the
  // store both are.
  virtual CodecResult<std::string_view> lend(const ContentId& id, std::string& held) {
    ZIRM_ASSIGN_OR_RETURN(held, get(id));
    return std::string_view(held);
  }
};

// The block of bytes produced canonically: checked (a failure is the check's)
// and put under their structured identifier, ready to insert.
CodecResult<Block> canonical_block(std::string bytes);

// Writes canonical bytes produced by `encode` and returns their structured identifier.
CodecResult<ContentId> put_canonical_bytes(ContentStore& store, std::string bytes);

template <class T, class Encode>
CodecResult<ContentId> put_canonical(ContentStore& store, const T& value, Encode encode) {
  std::string bytes;
  encode(value, bytes);
  return put_canonical_bytes(store, std::move(bytes));
}

// The stored bytes after checking that they hash to `id` (codec dag-cbor, BLAKE3-256).
CodecResult<std::string> get_verified(ContentStore& store, const ContentId& id);
// get_verified through ContentStore::lend: the view lasts while `held` and the store do.
CodecResult<std::string_view> lend_verified(ContentStore& store, const ContentId& id,
                                            std::string& held);

// get_verified, then the acceptance test, the typed decode `decode` (which returns the value or
// its Decode error and sets *consumed), and the re-encoding comparison (IdentityLost).
// The verified bytes are left where *`lent` views them: in `held`, or in a store that lends its
// own (valid while `held` and the store both are).
template <class T, class Decode, class Encode>
CodecResult<T> get_canonical(ContentStore& store, const ContentId& id, Decode decode, Encode encode,
                             std::string& held, std::string_view* lent) {
  ZIRM_ASSIGN_OR_RETURN(const std::string_view bytes, lend_verified(store, id, held));
  *lent = bytes;
  auto checked = check_canonical(bytes);
  if (!checked.ok()) return err(std::move(checked).error());
  size_t consumed = 0;
  auto value = decode(bytes, &consumed);
  if (!value.ok()) return err(std::move(value).error());
  if (consumed != bytes.size()) return err(CodecError::decode("TrailingData"));
  // Equal bytes are as long as the stored ones: room for them at once.
  std::string again;
  again.reserve(bytes.size());
  encode(value.value(), again);
  if (again != bytes) return err(CodecError::identity_lost(id));
  return std::move(value).value();
}
template <class T, class Decode, class Encode>
CodecResult<T> get_canonical(ContentStore& store, const ContentId& id, Decode decode,
                             Encode encode) {
  std::string held;
  std::string_view lent;
  return get_canonical<T>(store, id, decode, encode, held, &lent);
}

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CONTENT_STORE_H_
