// Content identifiers: CIDv1 over BLAKE3-256, their binary and text forms, parsing of any multibase
// text, and the content-addressable profile checks.
#ifndef ZIRM_CODEC_CID_H_
#define ZIRM_CODEC_CID_H_

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec_error.h"
#include "common/function_ref.h"
#include "common/shared_bytes.h"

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

  // The defaulted order, written out: identifiers are the keys of every index of a session, and
  // comparing the digest eight bytes at a time (most differ in the first eight) keeps a lookup
  // from calling memcmp at every step.
  friend std::strong_ordering operator<=>(const ContentId& a, const ContentId& b) {
    if (auto c = a.version <=> b.version; c != 0) return c;
    if (auto c = a.codec <=> b.codec; c != 0) return c;
    if (auto c = a.hash_code <=> b.hash_code; c != 0) return c;
    if (auto c = a.digest_size <=> b.digest_size; c != 0) return c;
    for (size_t i = 0; i < kMaxDigestSize; i += 8) {
      const uint64_t x = a.digest_word(i), y = b.digest_word(i);
      if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const ContentId& a, const ContentId& b) {
    if (a.codec != b.codec || a.hash_code != b.hash_code || a.digest_size != b.digest_size ||
        a.version != b.version) {
      return false;
    }
    for (size_t i = 0; i < kMaxDigestSize; i += 8) {
      if (a.digest_word(i) != b.digest_word(i)) return false;
    }
    return true;
  }

 private:
  // Digest bytes [i, i + 8) as a number that orders like the bytes do.
  uint64_t digest_word(size_t i) const {
    uint64_t w;
    std::memcpy(&w, digest.data() + i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
};
static_assert(kMaxDigestSize % 8 == 0);

// For unordered indexes: the first digest bytes, which a BLAKE3 digest spreads evenly, mixed with
// the codec so that the raw and structured identifiers of equal bytes land apart.
struct ContentIdHash {
  size_t operator()(const ContentId& id) const noexcept {
    uint64_t w;
    std::memcpy(&w, id.digest.data(), sizeof w);
    return static_cast<size_t>(w ^ (id.codec * 0x9e3779b97f4a7c15ULL) ^ id.hash_code);
  }
};

// An ordered set of identifiers: ascending, no repeats.
using CidSet = std::vector<ContentId>;
// Sorts and drops repeats.
CidSet make_cid_set(std::vector<ContentId> ids);
bool set_contains(const CidSet& set, const ContentId& id);

// CIDv1 with the given codec and BLAKE3-256 of `bytes`. Never fails.
ContentId cid_over(uint64_t codec, std::string_view bytes);
// CIDv1, codec raw, over any bytes. Never fails.
inline ContentId raw_cid_of(std::string_view bytes) { return cid_over(kCodecRaw, bytes); }
// out[i] = raw_cid_of(bytes[i]) for every i, the digests computed together (blake3_256_many);
// `out` must be as long as `bytes`. Never fails.
void raw_cids_of(std::span<const std::string_view> bytes, std::span<ContentId> out);
// raw_cid_of the pieces joined, without joining them.
ContentId raw_cid_of_pieces(std::span<const std::string_view> pieces);
// raw_cid_of the bytes `next` hands out block by block (blake3_256_of_blocks).
ContentId raw_cid_of_blocks(FunctionRef<std::string_view()> next);
// CIDv1, codec dag-cbor, over bytes the caller has produced canonically or already checked.
inline ContentId structured_cid_unchecked(std::string_view bytes) {
  return cid_over(kCodecDagCbor, bytes);
}

// Shared bytes together with their raw identifier. Only identify() makes one, so whoever holds
// it knows the identifier is of exactly these bytes without hashing them again.
class Identified {
 public:
  static Identified identify(SharedBytes bytes) {
    const ContentId id = raw_cid_of(*bytes);
    return Identified(id, std::move(bytes));
  }
  // identify() of each, their identifiers computed together (raw_cids_of).
  static std::vector<Identified> identify_all(std::vector<SharedBytes> bytes);
  const ContentId& id() const { return id_; }
  const SharedBytes& bytes() const { return bytes_; }
  // Takes `copy` for the bytes when it holds exactly the same bytes (compared, not hashed), so that
  // the string these were cut from can go; else changes nothing. Whether it took it.
  bool rehome(SharedBytes copy) {
    if (!same_bytes(*copy, *bytes_)) return false;
    bytes_ = std::move(copy);
    return true;
  }

 private:
  Identified(const ContentId& id, SharedBytes bytes) : id_(id), bytes_(std::move(bytes)) {}
  ContentId id_;
  SharedBytes bytes_;
};

// Binary form: unsigned varints of version, codec, multihash code and digest size, then the digest
// (a V0 identifier: its multihash alone). 36 bytes for a profile identifier.
void append_cid_binary(const ContentId& id, std::string& out);

// Reads one binary identifier from the start of `bytes` by the CID rules, setting *consumed to the
// number of bytes it took (bytes after it are left to the caller). Fails with InvalidCid whose
// detail is the parser's reason: "unexpected end of file", "Failed to decode unsigned varint
// format", "CIDv0 cannot be specified in CIDv1 format", "Unrecognized CID version", "Failed to
// parse multihash" or "failed to fill whole buffer".
CodecResult<ContentId> read_cid_binary(std::string_view bytes, size_t* consumed);

// Text form: "b" + lower-case unpadded base32 of the binary form for V1 (59 characters for a
// profile identifier); base58btc without prefix for V0. Never fails.
std::string cid_text(const ContentId& id);
void append_cid_text(const ContentId& id, std::string& out);
// The text form between double quotes, as a JSON string (it holds nothing to escape).
void append_quoted_cid_text(const ContentId& id, std::string& out);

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
