/*
 * Builds, prints and parses content identifiers. The hashing entry points turn bytes into V1
 * identifiers with the BLAKE3 multihash code and a 32-byte digest, all through cid_of_digest.
 * put_binary lays out the binary form that append_cid_binary, append_cid_text and cid_text start
 * from; the text is that binary in prefixed base32 for V1, or in bare base58btc for V0. parse_cid
 * runs the other way: it cuts any path, caps the length, picks the base, decodes into a stack
 * buffer, hands the bytes to read_cid_binary and refuses leftovers. The profile checks run after
 * parsing and report the first field that differs from the wanted codec, hash code and digest
 * size.
 */
#include "codec/cid.h"

#include <algorithm>
#include <string>
#include <utility>

#include "codec/blake3_hash.h"
#include "codec/multibase.h"

namespace zirm::codec {
namespace {

constexpr uint64_t kCodecDagPb = 0x70;
constexpr uint64_t kHashSha2_256 = 0x12;
// Ten groups of 7 bits hold 70 bits, the fewest that cover a 64-bit value. read_varint stops at
// this count.
constexpr size_t kMaxVarint = 10;

// The longest binary identifier: version, codec and multihash code varints of up to 10 bytes each,
// a one-byte digest size (at most 64) and the digest. Every text that could hold one fits in
// base2, the widest encoding: 8 characters a byte, plus a one-character prefix. Longer texts are
// refused before decoding, which bounds the quadratic big-number bases.
constexpr size_t kMaxBinary = 3 * kMaxVarint + 1 + kMaxDigestSize;
// Worked numbers: kMaxBinary is 3 * 10 + 1 + 64 = 95, so kMaxText is 1 + 8 * 95 = 761 characters.
// The stack buffer in parse_cid is sized from this value as well.
constexpr size_t kMaxText = 1 + 8 * kMaxBinary;

// These detail texts come back as InvalidCid details, and the tests compare them exactly, so
// rewording any of them changes observable errors.
constexpr std::string_view kEof = "unexpected end of file";
constexpr std::string_view kBadVarint = "Failed to decode unsigned varint format";
constexpr std::string_view kBadMultihash = "Failed to parse multihash";
constexpr std::string_view kShortRead = "failed to fill whole buffer";

// Writes the shortest unsigned LEB128 form of v; returns its length.
size_t put_varint(uint64_t v, uint8_t* out) {
  // out needs room for up to kMaxVarint bytes. Example: 300 writes 0xAC (low seven bits 0x2C with
  // the continuation bit), then 2 is left and written as 0x02, for a length of 2.
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// Writes the binary form (at most kMaxBinary bytes). A digest_size over 64, which no constructor
// or parser here produces, is written as 64 rather than reading past the digest.
size_t put_binary(const ContentId& id, uint8_t* out) {
  // The clamp also keeps the copy below inside the 64-byte digest array and inside kMaxBinary.
  const uint8_t digest_size = std::min<uint8_t>(id.digest_size, kMaxDigestSize);
  size_t n = 0;
  // V0 writes no version or codec, so its binary is the multihash alone: 1 + 1 + 32 = 34 bytes. A
  // profile V1 has four one-byte varints before its digest: 36 bytes.
  if (id.version == CidVersion::V1) {
    n += put_varint(1, out + n);
    n += put_varint(id.codec, out + n);
  }
  n += put_varint(id.hash_code, out + n);
  n += put_varint(digest_size, out + n);
  std::copy_n(id.digest.begin(), digest_size, out + n);
  return n + digest_size;
}

// Eof is kept apart from Invalid so that read_header_varint can report a cut-short header
// differently from a malformed one.
enum class VarintStatus { Ok, Eof, Invalid };

// Reads one unsigned varint: at most 10 bytes, the value within 64 bits, and in its shortest form
// (a multi-byte varint may not end in a 0x00 byte).
VarintStatus read_varint(std::string_view bytes, size_t* pos, uint64_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarint; ++i) {
    if (*pos >= bytes.size()) return VarintStatus::Eof;
    const uint8_t b = static_cast<uint8_t>(bytes[(*pos)++]);
    const uint64_t low = b & 0x7F;
    // Nine earlier bytes supply 63 bits, so only bit 0 of the tenth byte still fits in 64 bits.
    if (i == kMaxVarint - 1 && low > 1) return VarintStatus::Invalid;  // past 64 bits
    // Here i is at most 9, so the shift is at most 63, and in that case low is 0 or 1.
    v |= low << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte after a continuation adds no bits, so a shorter form exists. For
      // example, 0x81 0x00 spells 1 in two bytes and is refused.
      if (b == 0 && i > 0) return VarintStatus::Invalid;
      *value = v;
      return VarintStatus::Ok;
    }
  }
  // Reached only when all ten bytes carry the continuation bit, which makes the varint too long
  // rather than cut short.
  return VarintStatus::Invalid;
}

// Used only for the version and codec varints. The multihash varints in read_cid_binary call
// read_varint directly and fail with the multihash message whatever the status.
CodecResult<uint64_t> read_header_varint(std::string_view bytes, size_t* pos) {
  uint64_t v = 0;
  switch (read_varint(bytes, pos, &v)) {
    case VarintStatus::Ok:
      return v;
    case VarintStatus::Eof:
      return err(CodecError::invalid_cid(std::string(kEof)));
    case VarintStatus::Invalid:
      break;
  }
  return err(CodecError::invalid_cid(std::string(kBadVarint)));
}

// Writes lower-case hex with no leading zeros. Digits are gathered lowest first and pushed in
// reverse; the do-while makes 0 print as "0". Example: 0x129 gives "129".
void append_hex(uint64_t v, std::string& out) {
  char buf[16];
  size_t n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Produces details such as "expected raw codec 0x55, got 0x71".
CodecError not_profile(std::string_view expected, uint64_t actual) {
  std::string msg(expected);
  msg += ", got 0x";
  append_hex(actual, msg);
  return CodecError::not_profile(std::move(msg));
}

// The checks run in a fixed order: version, codec, hash code, digest size. A V0 identifier
// therefore always gets the version message, even though its codec also differs.
Status<CodecError> check_profile(const ContentId& id, uint64_t codec, std::string_view expected) {
  if (id.version != CidVersion::V1) return err(CodecError::not_profile("expected CIDv1, got V0"));
  if (id.codec != codec) return err(not_profile(expected, id.codec));
  if (id.hash_code != kHashBlake3) {
    return err(not_profile("expected BLAKE3 multihash 0x1e", id.hash_code));
  }
  if (id.digest_size != kDigestSize) {
    return err(CodecError::not_profile("expected a 32-byte digest, got " +
                                       std::to_string(id.digest_size) + " bytes"));
  }
  return Unit{};
}

// V0 text has no multibase prefix (append_raw); V1 text carries the base32 prefix
// (append_encoded).
void append_text(const ContentId& id, const uint8_t* bin, size_t n, std::string& out) {
  const std::string_view view(reinterpret_cast<const char*>(bin), n);
  if (id.version == CidVersion::V0) {
    multibase::append_raw(multibase::Base::Base58Btc, view, out);
  } else {
    multibase::append_encoded(multibase::Base::Base32, view, out);
  }
}

}  // namespace

// std::unique drops only adjacent repeats, so the sort must come first. Both steps use ContentId's
// own comparison, and an empty input stays empty.
CidSet make_cid_set(std::vector<ContentId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The result is right only for a set kept ascending and free of repeats, as make_cid_set returns
// it.
bool set_contains(const CidSet& set, const ContentId& id) {
  return std::binary_search(set.begin(), set.end(), id);
}

namespace {

// Digest bytes 32 to 63 keep the zeros of the value-initialised array, which the ordering and
// equality of ContentId rely on.
ContentId cid_of_digest(uint64_t codec, const Digest32& d) {
  ContentId id;
  id.version = CidVersion::V1;
  id.codec = codec;
  id.hash_code = kHashBlake3;
  id.digest_size = kDigestSize;
  std::copy(d.begin(), d.end(), id.digest.begin());
  return id;
}

}  // namespace

ContentId cid_over(uint64_t codec, std::string_view bytes) {
  return cid_of_digest(codec, blake3_256(bytes));
}

// out must be at least bytes.size() long; all digests are computed in one batch before any
// identifier is built.
void raw_cids_of(std::span<const std::string_view> bytes, std::span<ContentId> out) {
  std::vector<Digest32> digests(bytes.size());
  blake3_256_many(bytes, digests);
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = cid_of_digest(kCodecRaw, digests[i]);
}

// The views point into the shared bytes. raw_cids_of reads them before any SharedBytes is moved
// into its Identified.
std::vector<Identified> Identified::identify_all(std::vector<SharedBytes> bytes) {
  std::vector<std::string_view> views;
  views.reserve(bytes.size());
  for (const SharedBytes& b : bytes) views.push_back(*b);
  std::vector<ContentId> ids(bytes.size());
  raw_cids_of(views, ids);
  std::vector<Identified> out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) out.push_back(Identified(ids[i], std::move(bytes[i])));
  return out;
}

ContentId raw_cid_of_pieces(std::span<const std::string_view> pieces) {
  return cid_of_digest(kCodecRaw, blake3_256_of_pieces(pieces));
}

ContentId raw_cid_of_blocks(FunctionRef<std::string_view()> next) {
  return cid_of_digest(kCodecRaw, blake3_256_of_blocks(next));
}

// The buffer is large enough because put_binary writes at most kMaxBinary bytes.
void append_cid_binary(const ContentId& id, std::string& out) {
  uint8_t buf[kMaxBinary];
  const size_t n = put_binary(id, buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

// The first two varints are read as version and codec before the form is known, because a V0
// multihash must be told apart by these same two values.
CodecResult<ContentId> read_cid_binary(std::string_view bytes, size_t* consumed) {
  size_t pos = 0;
  ZIRM_ASSIGN_OR_RETURN(const uint64_t version, read_header_varint(bytes, &pos));
  ZIRM_ASSIGN_OR_RETURN(const uint64_t codec, read_header_varint(bytes, &pos));
  ContentId id;
  // A V0 identifier is a bare sha2-256 multihash, whose first two bytes read as these "varints".
  if (version == kHashSha2_256 && codec == kDigestSize) {
    // pos never exceeds bytes.size(), so this subtraction cannot wrap. Bytes past the digest are
    // left for the caller.
    if (bytes.size() - pos < kDigestSize)
      return err(CodecError::invalid_cid(std::string(kShortRead)));
    id.version = CidVersion::V0;
    id.codec = kCodecDagPb;
    id.hash_code = kHashSha2_256;
    id.digest_size = kDigestSize;
    std::copy_n(bytes.data() + pos, kDigestSize, id.digest.begin());
    *consumed = pos + kDigestSize;
    return id;
  }
  // An explicit version 0 is refused, since V0 exists only as a bare multihash.
  if (version == 0)
    return err(CodecError::invalid_cid("CIDv0 cannot be specified in CIDv1 format"));
  if (version != 1) return err(CodecError::invalid_cid("Unrecognized CID version"));
  uint64_t hash_code = 0;
  uint64_t size = 0;
  // Short-circuit order matters: the hash code, then the size, then the 64-byte cap, and only then
  // the length check. All of these failures report the multihash message.
  if (read_varint(bytes, &pos, &hash_code) != VarintStatus::Ok ||
      read_varint(bytes, &pos, &size) != VarintStatus::Ok || size > kMaxDigestSize ||
      bytes.size() - pos < size) {
    return err(CodecError::invalid_cid(std::string(kBadMultihash)));
  }
  id.version = CidVersion::V1;
  id.codec = codec;
  id.hash_code = hash_code;
  // The cap above keeps size at 64 or less, so the narrowing cast and the copy both fit.
  id.digest_size = static_cast<uint8_t>(size);
  std::copy_n(bytes.data() + pos, size, id.digest.begin());
  *consumed = pos + size;
  return id;
}

void append_cid_text(const ContentId& id, std::string& out) {
  uint8_t bin[kMaxBinary];
  const size_t n = put_binary(id, bin);
  append_text(id, bin, n, out);
}

void append_quoted_cid_text(const ContentId& id, std::string& out) {
  out.push_back('"');
  append_cid_text(id, out);
  out.push_back('"');
}

// Example: a 36-byte binary reserves 1 + (288 + 4) / 5 = 59 characters, exactly the profile text.
// For V0 the figure is only a hint.
std::string cid_text(const ContentId& id) {
  uint8_t bin[kMaxBinary];
  const size_t n = put_binary(id, bin);
  std::string out;
  // Exact for V1 ("b" + unpadded base32), so the text costs one allocation.
  out.reserve(1 + (n * 8 + 4) / 5);
  append_text(id, bin, n, out);
  return out;
}

CodecResult<ContentId> parse_cid(std::string_view text) {
  // Only the first "/ipfs/" is cut (6 is its length). Any later one stays in the text and fails
  // decoding.
  if (const size_t cut = text.find("/ipfs/"); cut != std::string_view::npos) {
    text.remove_prefix(cut + 6);
  }
  // Checked after the cut, so "/ipfs/b" is too short.
  if (text.size() < 2) return err(CodecError::invalid_cid("Input too short"));
  const auto bad = [] { return err(CodecError::invalid_cid(std::string(kBadMultihash))); };
  // Bounds the decoding work below; no identifier needs a longer text.
  if (text.size() > kMaxText) return bad();
  multibase::Base base = multibase::Base::Base58Btc;
  std::string_view rest = text;
  // A 46-character text starting "Qm" is read as bare base58btc, with base left at Base58Btc and
  // rest as the whole text. Any other text must start with a known multibase prefix.
  if (!(text.size() == 46 && text.substr(0, 2) == "Qm") &&
      !multibase::split_prefix(text, &base, &rest)) {
    return bad();
  }
  uint8_t buf[kMaxText];
  size_t size = 0;
  // decode_raw is given the buffer's capacity, so output that would not fit is refused rather than
  // written past the buffer.
  if (!multibase::decode_raw(base, rest, buf, sizeof buf, &size)) return bad();
  const std::string_view bytes(reinterpret_cast<const char*>(buf), size);
  size_t consumed = 0;
  auto id = read_cid_binary(bytes, &consumed);
  // read_cid_binary's own reason passes through unchanged.
  if (!id.ok()) return err(std::move(id).error());
  // Nothing this system writes has bytes after the identifier.
  if (consumed != size) return bad();
  return std::move(id).value();
}

Status<CodecError> check_structured_cid(const ContentId& id) {
  return check_profile(id, kCodecDagCbor, "expected dag-cbor codec 0x71");
}

Status<CodecError> check_raw_cid(const ContentId& id) {
  return check_profile(id, kCodecRaw, "expected raw codec 0x55");
}

// A text that fails parsing reports InvalidCid; only a well-formed identifier reaches the profile
// check and can fail with NotProfile.
CodecResult<ContentId> parse_structured_cid(std::string_view text) {
  ZIRM_ASSIGN_OR_RETURN(ContentId id, parse_cid(text));
  ZIRM_TRY(check_structured_cid(id));
  return id;
}

CodecResult<ContentId> parse_raw_cid(std::string_view text) {
  ZIRM_ASSIGN_OR_RETURN(ContentId id, parse_cid(text));
  ZIRM_TRY(check_raw_cid(id));
  return id;
}

}  // namespace zirm::codec
