/*
 * Builds the codec's failure values and their text. Backend failures name their store operation in
 * lower or capitalized form. The store-side constructors turn an identifier into its text.
 * display() writes one sentence per kind, using detail, and for Mismatch also computed.
 */
#include "codec/codec_error.h"

#include "codec/cid.h"

namespace zirm::codec {

std::string_view store_operation_name(StoreOperation op) {
  // Every value other than Get reads as "insert".
  return op == StoreOperation::Get ? "get" : "insert";
}

std::string_view store_operation_debug_name(StoreOperation op) {
  return op == StoreOperation::Get ? "Get" : "Insert";
}

// Store-side kinds keep only the identifier's text in detail and leave computed empty, so the
// error holds no ContentId.
CodecError CodecError::not_found(const ContentId& id) { return {Kind::NotFound, cid_text(id), {}}; }
CodecError CodecError::collision(const ContentId& id) {
  return {Kind::Collision, cid_text(id), {}};
}
CodecError CodecError::identity_lost(const ContentId& id) {
  return {Kind::IdentityLost, cid_text(id), {}};
}

// NonCanonical and RoundTrip ignore detail. Backend shows only the operation name, so a failed Get
// reads "store backend error during get" while the backend's own text stays in detail.
std::string CodecError::display() const {
  switch (kind) {
    case Kind::Encode:
      return "failed to encode value as canonical dag-cbor: " + detail;
    case Kind::Decode:
      return "failed to decode value from canonical dag-cbor: " + detail;
    case Kind::Mismatch:
      return "content verification failed: expected " + detail + ", computed " + computed;
    case Kind::NonCanonical:
      return "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)";
    case Kind::RoundTrip:
      return "typed round-trip mismatch: re-encoding the decoded value differs from the input";
    case Kind::InvalidCid:
      return "invalid CID: " + detail;
    case Kind::NotProfile:
      return "CID is not the content-addressable profile: " + detail;
    case Kind::NotFound:
      return "node not found: " + detail;
    case Kind::Backend:
      return "store backend error during " + std::string(store_operation_name(operation));
    case Kind::Collision:
      return "content-id collision: " + detail + " already holds different bytes";
    case Kind::IdentityLost:
      return "typed read did not preserve the identity named by " + detail;
  }
  // Reached only by a Kind value outside the enumerators handled above; the raw detail is returned
  // as is.
  return detail;
}

}  // namespace zirm::codec
