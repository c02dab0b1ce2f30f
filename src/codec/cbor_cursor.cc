/*
 * Reads DAG-CBOR items from a byte view one head at a time. Every length and count is checked
 * against the bytes left, so truncated or oversized input ends in an Eof decode error instead of a
 * read past the end. head() is the primitive the other methods build on. text() and link() check
 * its major type; on a mismatch they rewind and let describe_and_skip() name the offending item
 * for an invalid-type message, which also moves the cursor past that item. skip() and
 * describe_and_skip() walk whole items without building values, and link() tries the fixed-layout
 * plain_link() before parsing in general.
 */
#include "codec/cbor_cursor.h"

#include <charconv>
#include <cstring>

#include "common/text.h"

namespace zirm::codec {

// Wraps the debug-quoted message as Msg(...), the form the failure texts are compared in, e.g.
// Msg("Invalid CID").
std::string CborCursor::msg(std::string_view message) {
  std::string out = "Msg(";
  append_debug_quoted(message, out);
  out.push_back(')');
  return out;
}

std::string CborCursor::invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found);
  m += ", expected ";
  m.append(expected);
  return msg(m);
}

// The initial byte splits into a 3-bit major type and 5 bits of additional information. Values
// 0–23 are the argument itself, and 24–27 select 1, 2, 4 or 8 big-endian argument bytes. No
// shortest-form check is made here, and the initial byte stays consumed on every failure.
CodecResult<CborCursor::Head> CborCursor::head() {
  if (at_end()) return err(CodecError::decode("Eof"));
  Head h;
  h.initial = static_cast<uint8_t>(s_[i_++]);
  h.major = h.initial >> 5;
  uint8_t ai = h.initial & 0x1f;
  if (ai < 24) {
    h.arg = ai;
    return h;
  }
  // Indefinite lengths are refused outright, and 28–30 are reported as a major-type mismatch
  // carrying the initial byte.
  if (ai == 31) return err(CodecError::decode("IndefiniteSize"));
  if (ai > 27) {
    return err(CodecError::decode("Mismatch { expect_major: " + u64_text(h.major) +
                                  ", byte: " + u64_text(h.initial) + " }"));
  }
  // Example: 0x19 0x01 0x2c has ai 25, so n = 2 and arg = 0x012c = 300; for major 7 the same bytes
  // are a float's bits.
  size_t n = size_t{1} << (ai - 24);
  // i_ is at most the size here because at_end() was false before the increment, so the
  // subtraction cannot wrap.
  if (s_.size() - i_ < n) return err(CodecError::decode("Eof"));
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(s_[i_ + k]);
  i_ += n;
  h.arg = v;
  return h;
}

CodecResult<std::string_view> CborCursor::take(uint64_t n) {
  // Compares against the bytes left instead of computing i_ + n, which a 64-bit length such as
  // 2^64-1 would overflow.
  if (s_.size() - i_ < n) return err(CodecError::decode("Eof"));
  std::string_view out = s_.substr(i_, n);
  i_ += n;
  return out;
}

CodecResult<std::string_view> CborCursor::text() {
  size_t start = i_;
  ZIRM_ASSIGN_OR_RETURN(Head h, head());
  // On a wrong type the cursor is put back on the item so describe_and_skip() can read and name
  // it; the cursor then ends after that item.
  if (h.major != 3) {
    i_ = start;
    return err(CodecError::decode(invalid_type(describe_and_skip(), "a string")));
  }
  return take(h.arg);
}

bool CborCursor::plain_link(ContentId* out) {
  // Tag 42 and a 37-byte byte string of 0x00 and the binary form.
  constexpr size_t kPlainItem = 9 + kDigestSize;
  // Too few bytes for the fixed-size form leaves the failure for link()'s general path to report,
  // so nothing is consumed.
  if (s_.size() - i_ < kPlainItem) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(s_.data() + i_);
  // Checks in turn: tag 42 in one-byte form, a byte string with a one-byte length of 5 +
  // kDigestSize, the 0x00 prefix, version 1, codec and hash code below 0x80 so each is a one-byte
  // varint, and a digest-size byte equal to kDigestSize.
  if (b[0] != 0xd8 || b[1] != 0x2a || b[2] != 0x58 || b[3] != 5 + kDigestSize || b[4] != 0 ||
      b[5] != 0x01 || b[6] >= 0x80 || b[7] >= 0x80 || b[8] != kDigestSize) {
    return false;
  }
  out->version = CidVersion::V1;
  out->codec = b[6];
  out->hash_code = b[7];
  out->digest_size = kDigestSize;
  std::memcpy(out->digest.data(), b + 9, kDigestSize);
  // Clears the digest array past kDigestSize so the result compares equal to the identifier link()
  // builds from the same bytes.
  std::memset(out->digest.data() + kDigestSize, 0, out->digest.size() - kDigestSize);
  i_ += kPlainItem;
  return true;
}

CodecResult<ContentId> CborCursor::link() {
  if (ContentId id; plain_link(&id)) return id;
  size_t start = i_;
  ZIRM_ASSIGN_OR_RETURN(Head h, head());
  // Only the tag's value is compared, so a tag head in a longer form than needed is accepted here
  // too.
  if (h.major != 6 || h.arg != 42) {
    i_ = start;
    return err(CodecError::decode(invalid_type(describe_and_skip(), "a CID")));
  }
  ZIRM_ASSIGN_OR_RETURN(Head b, head());
  if (b.major != 2)
    return err(CodecError::decode("Unsupported { byte: " + u64_text(b.initial) + " }"));
  ZIRM_ASSIGN_OR_RETURN(std::string_view bytes, take(b.arg));
  // The content must hold the 0x00 prefix and at least one identifier byte. used is not consulted,
  // so bytes after the identifier inside the string do not fail here.
  if (bytes.size() < 2 || bytes[0] != 0) return err(CodecError::decode(msg("Invalid CID")));
  size_t used = 0;
  auto id = read_cid_binary(bytes.substr(1), &used);
  if (!id.ok())
    return err(CodecError::decode(msg("Failed to deserialize CID: " + id.error().detail)));
  return id.value();
}

Status<CodecError> CborCursor::skip() {
  // Iterative: the number of items still owed, bounded by the bytes left since every item takes
  // at least one byte.
  uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    ZIRM_ASSIGN_OR_RETURN(Head h, head());
    uint64_t more = 0;
    switch (h.major) {
      case 2:
      case 3: {
        auto t = take(h.arg);
        if (!t.ok()) return err(std::move(t).error());
        break;
      }
      case 4:
        more = h.arg;
        break;
      case 5:
        // Refused before doubling so h.arg * 2 cannot overflow; a map of n entries needs at least
        // 2n bytes anyway.
        if (h.arg > (s_.size() - i_)) return err(CodecError::decode("Eof"));
        more = h.arg * 2;
        break;
      case 6:
        more = 1;
        break;
      case 7:  // head() has consumed a float's bytes as its argument
        break;
      default:
        break;
    }
    // Each owed item needs at least one byte, so a count larger than the bytes left fails at once:
    // 9b ffffffffffffffff followed by two bytes ends in Eof instead of looping. This also keeps
    // pending below twice the input size.
    if (more > s_.size() - i_) return err(CodecError::decode("Eof"));
    pending += more;
  }
  return Unit{};
}

namespace {
// A float as the message texts show it: shortest digits, positional, with a decimal point.
std::string float_text(double d) {
  // Fixed format with no precision gives the shortest digits that round-trip, and 400 bytes holds
  // the longest finite double written positionally.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Whole numbers gain .0 (5 becomes 5.0), while the 'n' test leaves inf and nan as they are.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}
}  // namespace

std::string CborCursor::describe_and_skip() {
  size_t start = i_;
  auto h = head();
  // A head that cannot be read names only the end of input.
  if (!h.ok()) return "end of input";
  std::string out;
  switch (h->major) {
    case 0:
      return "integer `" + u64_text(h->arg) + "`";
    case 1: {
      out = "integer `-";
      // The value is -1 - arg, which may not fit 64 bits.
      if (h->arg == UINT64_MAX) return out + "18446744073709551616`";
      // Example: arg 4 gives integer `-5`.
      return out + u64_text(h->arg + 1) + "`";
    }
    case 2: {
      auto t = take(h->arg);
      (void)t;
      return "byte array";
    }
    case 3: {
      auto t = take(h->arg);
      if (!t.ok()) return "string";
      out = "string ";
      append_debug_quoted(t.value(), out);
      return out;
    }
    case 4:
    case 5:
      // Containers and tags are rewound and skipped whole, so the cursor lands after the entire
      // item; a skip failure is ignored since only the name is wanted.
      i_ = start;
      (void)skip();
      return h->major == 4 ? "sequence" : "map";
    case 6:
      i_ = start;
      (void)skip();
      return "newtype struct";
    default:
      switch (h->initial) {
        case 0xf4:
          return "boolean `false`";
        case 0xf5:
          return "boolean `true`";
        case 0xf6:
          return "unit value";
        case 0xfa: {
          float f;
          // For 0xfa the argument holds binary32 bits, widened to double for printing.
          uint32_t bits = static_cast<uint32_t>(h->arg);
          std::memcpy(&f, &bits, 4);
          return "floating point `" + float_text(f) + "`";
        }
        case 0xfb: {
          double d;
          uint64_t bits = h->arg;
          std::memcpy(&d, &bits, 8);
          return "floating point `" + float_text(d) + "`";
        }
        // Half-precision 0xf9, undefined 0xf7 and the other simple values all land here.
        default:
          return "unsupported value";
      }
  }
}

}  // namespace zirm::codec
