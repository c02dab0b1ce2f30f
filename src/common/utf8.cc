/*
 * Validates, decodes and encodes UTF-8 with a 256-entry lead-byte table built at compile time.
 * sequence_at checks one sequence against that table and packs the failure length into its
 * negative result; check_utf8 skips pure-ASCII words and calls it for everything else, and
 * decode_utf8_char, the lossy copy and the trimming functions build on these two.
 */
#include "common/utf8.h"

#include <array>
#include <cstring>

#include "common/text.h"

namespace zirm {

namespace {

// Per lead byte: the sequence width (0: never a lead byte) and the allowed range of the second
// byte, which is what excludes overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
  uint8_t width, lo, hi;
};

constexpr std::array<Lead, 256> make_leads() {
  std::array<Lead, 256> t{};
  for (int c = 0; c < 256; ++c) {
    Lead l{0, 0x80, 0xbf};
    // Bytes 0x80 to 0xbf, 0xc0, 0xc1 and 0xf5 up keep width 0; 0xc0 and 0xc1 could only start
    // overlong two-byte forms.
    if (c < 0x80)
      l.width = 1;
    else if (c >= 0xc2 && c <= 0xdf)
      l.width = 2;
    else if (c >= 0xe0 && c <= 0xef)
      l.width = 3;
    else if (c >= 0xf0 && c <= 0xf4)
      l.width = 4;
    // 0xe0 needs a second byte of at least 0xa0 (no overlong three-byte form), 0xed at most 0x9f
    // (no surrogates), 0xf0 at least 0x90 (no overlong four-byte form), and 0xf4 at most 0x8f
    // (nothing above U+10FFFF).
    if (c == 0xe0) l.lo = 0xa0;
    if (c == 0xed) l.hi = 0x9f;
    if (c == 0xf0) l.lo = 0x90;
    if (c == 0xf4) l.hi = 0x8f;
    t[c] = l;
  }
  return t;
}
constexpr std::array<Lead, 256> kLeads = make_leads();

// The length of the valid sequence at s[i], or -1 - error_len for an invalid one (error_len 0:
// the input ends inside it).
long sequence_at(const uint8_t* s, size_t n, size_t i) {
  // Requires i < n. -2 means one bad byte and -1 that the input ends inside the sequence; a bad
  // byte at offset k from the lead gives -1 - k, so E2 82 41 yields -3, an error length of 2.
  const Lead l = kLeads[s[i]];
  if (l.width == 0) return -2;
  if (l.width == 1) return 1;
  if (i + 1 >= n) return -1;
  if (s[i + 1] < l.lo || s[i + 1] > l.hi) return -2;
  for (size_t k = 2; k < l.width; ++k) {
    if (i + k >= n) return -1;
    if ((s[i + k] & 0xc0) != 0x80) return -1 - static_cast<long>(k);
  }
  return l.width;
}

}  // namespace

std::optional<CommonError> check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // Any byte with its high bit set ends the fast path; memcpy reads the eight bytes without
      // needing alignment.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    long len = sequence_at(s, n, i);
    if (len < 0) return CommonError::invalid_utf8(i, static_cast<size_t>(-1 - len));
    i += static_cast<size_t>(len);
  }
  return std::nullopt;
}

void append_utf8_lossy(std::string_view s, std::string& out) {
  while (true) {
    std::optional<CommonError> bad = check_utf8(s);
    if (!bad) {
      out.append(s);
      return;
    }
    out.append(s.substr(0, bad->valid_up_to));
    out.append("\xef\xbf\xbd");
    // An error length of 0 means the text ended mid-sequence, so one U+FFFD covers the rest;
    // otherwise the bad bytes are dropped and the remainder checked again, so "a\xffb" gives a,
    // U+FFFD, b.
    if (bad->error_len == 0) return;
    s.remove_prefix(bad->valid_up_to + bad->error_len);
  }
}

size_t decode_utf8_char(std::string_view text, size_t i, uint32_t* cp) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  long len = sequence_at(s, text.size(), i);
  if (len < 0) return 0;
  static constexpr uint8_t kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  // The mask is indexed by width and keeps the lead's payload bits: C3 A9 gives 0x03, then (0x03
  // << 6) | 0x29 = 0xe9.
  uint32_t v = s[i] & kLeadMask[len];
  for (long k = 1; k < len; ++k) v = (v << 6) | (s[i + k] & 0x3f);
  *cp = v;
  return static_cast<size_t>(len);
}

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::string_view trim_white_space_end(std::string_view s) {
  size_t keep = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(s, i, &cp);
    if (len == 0) {
      // An invalid byte is kept as text: keep moves past it, so only white space after it can be
      // trimmed.
      keep = ++i;
      continue;
    }
    i += len;
    if (!is_unicode_white_space(cp)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(s, i, &cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    i += len;
  }
  return trim_white_space_end(s.substr(i));
}

size_t put_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xc0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3f));
    return 2;
  }
  // No range check is made; the caller keeps cp below U+110000 and off the surrogates. U+20AC
  // gives E2 82 AC.
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (cp & 0x3f));
  return 4;
}

void append_utf8(uint32_t cp, std::string& out) {
  char buf[4];
  out.append(buf, put_utf8(cp, buf));
}

}  // namespace zirm
