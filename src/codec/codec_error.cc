#include "codec/codec_error.h"

namespace zirm::codec {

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
  }
  return detail;
}

}  // namespace zirm::codec
