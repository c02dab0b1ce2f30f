// Content identifiers: CIDv1 over BLAKE3-256, their binary and text forms, parsing of any multibase
// text, and the content-addressable profile checks.
#ifndef ZIRM_CODEC_CID_H_
#define ZIRM_CODEC_CID_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/codec_error.h"

namespace zirm::codec {

inline constexpr uint64_t kCodecDagCbor = 0x71;
inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kHashBlake3 = 0x1e;
inline constexpr uint8_t kDigestSize = 32;
inline constexpr size_t kMaxDigestSize = 64;

enum class CidVersion : uint8_t { V0 = 0, V1 = 1 };

// A plain value; copied freely. Digest bytes past digest_size are zero, so the defaulted
// comparison orders by version, codec, multihash code, digest size, then the 64 digest bytes.
struct ContentId {
  CidVersion version = CidVersion::V1;
  uint64_t codec = 0;
  uint64_t hash_code = 0;
  uint8_t digest_size = 0;
  std::array<uint8_t, kMaxDigestSize> digest{};

  friend auto operator<=>(const ContentId&, const ContentId&) = default;
  friend bool operator==(const ContentId&, const ContentId&) = default;
};

// CIDv1 with the given codec and BLAKE3-256 of `bytes`. Never fails.
ContentId cid_over(uint64_t codec, std::string_view bytes);
// CIDv1, codec raw, over any bytes. Never fails.
inline ContentId raw_cid_of(std::string_view bytes) { return cid_over(kCodecRaw, bytes); }
// CIDv1, codec dag-cbor, over bytes the caller has produced canonically or already checked.
inline ContentId structured_cid_unchecked(std::string_view bytes) {
  return cid_over(kCodecDagCbor, bytes);
}

// Binary form: unsigned varints of version, codec, multihash code and digest size, then the digest
// (a V0 identifier: its multihash alone). 36 bytes for a profile identifier.
void append_cid_binary(const ContentId& id, std::string& out);

// Reads one binary identifier from the start of `bytes` by the CID rules, setting *consumed to the
// number of bytes it took (bytes after it are left to the caller). On failure returns the parser's
// reason: "unexpected end of file", "Failed to decode unsigned varint format",
// "CIDv0 cannot be specified in CIDv1 format", "Unrecognized CID version",
// "Failed to parse multihash" or "failed to fill whole buffer".
Result<ContentId, std::string> read_cid_binary(std::string_view bytes, size_t* consumed);

// Text form: "b" + lower-case unpadded base32 of the binary form for V1 (59 characters for a
// profile identifier); base58btc without prefix for V0. Never fails.
std::string cid_text(const ContentId& id);
void append_cid_text(const ContentId& id, std::string& out);

// Parses any multibase text (an optional path up to "/ipfs/" is cut first). Failure: InvalidCid.
// Bytes after the identifier are refused. Texts too long to hold an identifier are refused before
// any base decoding, so decoding stays cheap.
CodecResult<ContentId> parse_cid(std::string_view text);

// Profile checks. Failure: NotProfile with the first failing reason.
Status<CodecError> check_structured_cid(const ContentId& id);
Status<CodecError> check_raw_cid(const ContentId& id);

// parse_cid, then the profile check of the wanted kind.
CodecResult<ContentId> parse_structured_cid(std::string_view text);
CodecResult<ContentId> parse_raw_cid(std::string_view text);

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CID_H_
