/*
 * Makes, parses, prints and hashes 16-byte session identifiers. parse_session_id accepts 32 bare
 * hex digits, the 36-character hyphenated form, that form in braces (38) or after "urn:uuid:"
 * (45); on any failure fault_of re-reads the text to name the first fault, using the same group
 * layout. session_id_text always writes the lowercase hyphenated form, so parsing then printing
 * normalises case and framing.
 */
#include "identifiers/identifiers.h"

#include <cstring>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::identifiers {

namespace {

constexpr std::string_view kUrn = "urn:uuid:";
// Where each group of the hyphenated form starts, and how many digits it holds.
constexpr size_t kGroupStart[] = {0, 9, 14, 19, 24};
constexpr size_t kGroupDigits[] = {8, 4, 4, 4, 12};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte, high nibble first: "3f" gives 0x3f; any non-hex character, a hyphen
// included, fails.
bool read_digits(std::string_view digits, SessionId& id) {
  if (digits.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool read_hyphenated(std::string_view s, SessionId& id) {
  if (s.size() != 36) return false;
  std::string digits;
  for (size_t g = 0; g < 5; ++g) {
    // Hyphens must sit at 8, 13, 18 and 23; the groups' digits are joined into 32 for read_digits.
    if (g > 0 && s[kGroupStart[g] - 1] != '-') return false;
    digits += s.substr(kGroupStart[g], kGroupDigits[g]);
  }
  return read_digits(digits, id);
}

// Why `text` is no UUID: the first character that is neither a digit nor a hyphen, then the
// count of groups, then the first group of the wrong length, then the length.
IdentifierError fault_of(std::string_view text) {
  using Kind = IdentifierError::Kind;
  std::string_view body = text;
  size_t offset = 0;
  bool framed = false;
  // Stripping the frame sets an offset so reported byte indexes refer to the whole text: in "{x…}"
  // the x is at 1.
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    framed = true;
  } else if (body.starts_with(kUrn)) {
    body.remove_prefix(kUrn.size());
    offset = kUrn.size();
    framed = true;
  }
  size_t hyphens = 0;
  size_t bounds[4] = {};
  for (size_t i = 0; i < body.size();) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(body, i, &cp);
    // An undecodable byte counts as one byte; a multi-byte character is always reported whole as
    // an invalid character.
    if (len == 0) len = 1;
    if (body[i] == '-') {
      // Only the first four hyphen positions are kept, but every hyphen is counted.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (len > 1 || hex_digit(body[i]) < 0) {
      return {Kind::Character, "invalid character: found `" + for_message(body.substr(i, len)) +
                                   "` at " + u64_text(offset + i)};
    }
    i += len;
  }
  // Unframed text without hyphens is judged by length alone: 31 hex digits give "invalid length:
  // found 31".
  if (hyphens == 0 && !framed)
    return {Kind::Length, "invalid length: found " + u64_text(text.size())};
  if (hyphens != 4) {
    return {Kind::GroupCount, "invalid group count: expected 5, found " + u64_text(hyphens + 1)};
  }
  for (size_t g = 0; g < 4; ++g) {
    // Group g ends at its hyphen: "abc-" puts bounds[0] at 3, giving "group 0: expected 8, found
    // 3".
    if (bounds[g] != kGroupStart[g + 1] - 1) {
      const size_t start = g == 0 ? 0 : bounds[g - 1] + 1;
      return {Kind::GroupLength, "invalid group length in group " + u64_text(g) + ": expected " +
                                     u64_text(kGroupDigits[g]) + ", found " +
                                     u64_text(bounds[g] - start)};
    }
  }
  // Reached when the first four groups are right, so only the last one's length can be wrong: a
  // 35-byte body gives found 11.
  return {Kind::GroupLength, "invalid group length in group 4: expected 12, found " +
                                 u64_text(body.size() - kGroupStart[4])};
}

}  // namespace

Result<SessionId, int> new_session_id(Os& os) {
  SessionId id;
  // A negative return is a negated error number, passed back positive.
  if (int rc = os.random_bytes(id.bytes.data(), id.bytes.size()); rc < 0) return err(-rc);
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return id;
}

Result<SessionId, IdentifierError> parse_session_id(std::string_view text) {
  SessionId id;
  bool ok = false;
  // Text of a valid length but bad content falls through to fault_of, like any other length.
  if (text.size() == 32) {
    ok = read_digits(text, id);
  } else if (text.size() == 36) {
    ok = read_hyphenated(text, id);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = read_hyphenated(text.substr(1, 36), id);
  } else if (text.size() == 45 && text.starts_with(kUrn)) {
    ok = read_hyphenated(text.substr(kUrn.size()), id);
  }
  if (ok) return id;
  return err(fault_of(text));
}

std::string session_id_text(const SessionId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id.bytes[i] >> 4]);
    out.push_back(kHex[id.bytes[i] & 15]);
  }
  return out;
}

// The first eight bytes, little-endian, as an int64; -1 maps to -2, so -1 is never returned.
int64_t session_id_hash(const SessionId& id) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{id.bytes[i]} << (8 * i);
  const auto h = static_cast<int64_t>(v);
  return h == -1 ? -2 : h;
}

// 64-bit FNV-1a over the bytes of `id`, with -1 mapped to -2 as in session_id_hash.
int64_t model_id_hash(std::string_view id) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : id) h = (h ^ c) * 0x100000001b3ull;
  const auto s = static_cast<int64_t>(h);
  return s == -1 ? -2 : s;
}

}  // namespace zirm::identifiers
