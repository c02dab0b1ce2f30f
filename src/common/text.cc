/*
 * Renders outside text for messages and debugging: a double-quoted form with C-style escapes, a
 * backquote form that escapes only control characters and invalid bytes, and small decimal and
 * lower-case helpers. The escaping forms walk the text with decode_utf8_char, so each invalid byte
 * becomes \x{hh} and everything else is copied or escaped a whole character at a time. The capped
 * variants first measure kMessageTextChars characters with prefix_of_chars and mark any cut with
 * an ellipsis.
 */
#include "common/text.h"

#include <charconv>

#include "common/utf8.h"

namespace zirm {

namespace {

// The byte length of the first `chars` characters of `s` (an invalid byte counts as one).
size_t prefix_of_chars(std::string_view s, size_t chars) {
  // Counts characters, not bytes: for "ééé" and chars 2 the loop stops at byte 4, and a shorter
  // text returns its whole size, which callers compare with s.size() to see whether anything was
  // cut.
  size_t i = 0;
  for (size_t n = 0; n < chars && i < s.size(); ++n) {
    uint32_t cp;
    size_t len = decode_utf8_char(s, i, &cp);
    // An invalid byte advances by one, so the count stays in step with the escaping loops, which
    // also consume one byte per invalid byte.
    i += len == 0 ? 1 : len;
  }
  return i;
}

bool is_control(uint32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }

constexpr std::string_view kCut = "\xe2\x80\xa6";  // U+2026 HORIZONTAL ELLIPSIS

}  // namespace

void append_hex_escape(uint32_t cp, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

void append_debug_quoted_capped(std::string_view s, std::string& out) {
  const size_t keep = prefix_of_chars(s, kMessageTextChars);
  append_debug_quoted(s.substr(0, keep), out);
  // The quoted prefix ends in its closing quote, so the ellipsis goes just before it, inside the
  // quotes.
  if (keep < s.size()) out.insert(out.size() - 1, kCut);
}

namespace {

// Appends the first `keep` bytes of `s` with control characters and invalid bytes escaped.
void append_escaped_prefix(std::string_view s, size_t keep, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < keep) {
    uint32_t cp;
    size_t len = decode_utf8_char(s, i, &cp);
    // No valid character starts here: the single byte is shown as two hex digits, and decoding
    // resumes at the next byte.
    if (len == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x{";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
      out.push_back('}');
      ++i;
      continue;
    }
    if (is_control(cp)) {
      append_hex_escape(cp, out);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
}

}  // namespace

void append_for_message(std::string_view s, std::string& out) {
  const size_t keep = prefix_of_chars(s, kMessageTextChars);
  append_escaped_prefix(s, keep, out);
  if (keep < s.size()) out += kCut;
}

void append_escaped(std::string_view s, std::string& out) {
  append_escaped_prefix(s, s.size(), out);
}

std::string escaped(std::string_view s) {
  std::string out;
  append_escaped(s, out);
  return out;
}

std::string for_message(std::string_view s) {
  std::string out;
  append_for_message(s, out);
  return out;
}

void append_debug_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = decode_utf8_char(s, i, &cp);
    if (len == 0) {
      out += "\\x{";
      static const char kHex[] = "0123456789abcdef";
      auto b = static_cast<unsigned char>(s[i]);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
      out.push_back('}');
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0xad) {
          append_hex_escape(cp, out);
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(s, out);
  return out;
}

void append_u64(uint64_t v, std::string& out) {
  // 24 bytes exceed the 20 digits of the largest uint64_t and the sign plus 19 digits of the most
  // negative int64_t, so to_chars has room for any value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string u64_text(uint64_t v) {
  std::string out;
  append_u64(v, out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string expected_names(const std::string_view* names, size_t count) {
  std::string out;
  if (count == 0) return "nothing";
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

}  // namespace zirm
