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

enum class StoreOperation { Get, Insert };
std::string_view store_operation_name(StoreOperation op);        // "get", "insert"
std::string_view store_operation_debug_name(StoreOperation op);  // "Get", "Insert"

struct StoreError {
  enum class Kind { NotFound, Codec, Backend, Collision, IdentityLost };
  Kind kind = Kind::NotFound;
  ContentId id;            // NotFound, Collision, IdentityLost
  CodecError codec{CodecError::Kind::Encode, {}, {}};  // Codec
  StoreOperation operation = StoreOperation::Get;     // Backend
  std::string backend_text;                            // Backend: the backend's own failure text

  static StoreError make(Kind k) {
    StoreError e;
    e.kind = k;
    return e;
  }
  static StoreError not_found(const ContentId& id) { return with_id(Kind::NotFound, id); }
  static StoreError from_codec(CodecError c) {
    StoreError e = make(Kind::Codec);
    e.codec = std::move(c);
    return e;
  }
  static StoreError backend(StoreOperation op, std::string text) {
    StoreError e = make(Kind::Backend);
    e.operation = op;
    e.backend_text = std::move(text);
    return e;
  }
  static StoreError collision(const ContentId& id) { return with_id(Kind::Collision, id); }
  static StoreError identity_lost(const ContentId& id) { return with_id(Kind::IdentityLost, id); }

  std::string display() const;

 private:
  static StoreError with_id(Kind k, const ContentId& id) {
    StoreError e = make(k);
    e.id = id;
    return e;
  }
};

template <class T>
using StoreResult = Result<T, StoreError>;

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
  virtual StoreResult<std::string> get(const ContentId& id) = 0;
  // Stores the block under its identifier (not hashed again). The same bytes already stored is
  // success; different bytes is Collision; any other failure is Backend(Insert). Taken by value,
  // so that a caller done with the bytes hands them over instead of having them copied.
  virtual Status<StoreError> insert(Block block) = 0;
};

// The block of bytes produced canonically: checked (a failure is the check's, as a StoreError)
// and put under their structured identifier, ready to insert.
StoreResult<Block> canonical_block(std::string bytes);

// Writes canonical bytes produced by `encode` and returns their structured identifier.
StoreResult<ContentId> put_canonical_bytes(ContentStore& store, std::string bytes);

template <class T, class Encode>
StoreResult<ContentId> put_canonical(ContentStore& store, const T& value, Encode encode) {
  std::string bytes;
  encode(value, bytes);
  return put_canonical_bytes(store, std::move(bytes));
}

// The stored bytes after checking that they hash to `id` (codec dag-cbor, BLAKE3-256).
StoreResult<std::string> get_verified(ContentStore& store, const ContentId& id);

// get_verified, then the acceptance test, the typed decode `decode` (which returns the value or
// the decode failure's text and sets *consumed), and the re-encoding comparison (IdentityLost).
template <class T, class Decode, class Encode>
StoreResult<T> get_canonical(ContentStore& store, const ContentId& id, Decode decode,
                             Encode encode) {
  ZIRM_ASSIGN_OR_RETURN(std::string bytes, get_verified(store, id));
  auto checked = check_canonical(bytes);
  if (!checked.ok()) return err(StoreError::from_codec(std::move(checked).error()));
  size_t consumed = 0;
  auto value = decode(std::string_view(bytes), &consumed);
  if (!value.ok()) return err(StoreError::from_codec(CodecError::decode(std::move(value).error())));
  if (consumed != bytes.size()) return err(StoreError::from_codec(CodecError::decode("TrailingData")));
  std::string again;
  encode(value.value(), again);
  if (again != bytes) return err(StoreError::identity_lost(id));
  return std::move(value).value();
}

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CONTENT_STORE_H_
