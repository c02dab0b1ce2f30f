/*
 * Turns a response body's bytes into UTF-8 text. A byte-order mark decides first: UTF-8, or UTF-16
 * in either byte order. Otherwise the charset parameter of the Content-Type header is matched
 * against WHATWG labels, which select the UTF-16 and windows-1252 decoders here, and any other
 * label is handed to iconv. No label, or a label iconv cannot convert, falls back to lossy UTF-8.
 * Every path writes U+FFFD for bad input instead of failing.
 */
#include "inference/internal/body_text.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::inference {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

enum class Encoding : uint8_t { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

// Labels of the WHATWG Encoding Standard for the encodings decoded here.
constexpr std::pair<std::string_view, Encoding> kLabels[] = {
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"x-unicode20utf8", Encoding::Utf8},
    {"csunicode", Encoding::Utf16Le},
    {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"ucs-2", Encoding::Utf16Le},
    {"unicode", Encoding::Utf16Le},
    {"unicodefeff", Encoding::Utf16Le},
    {"utf-16", Encoding::Utf16Le},
    {"utf-16le", Encoding::Utf16Le},
    {"unicodefffe", Encoding::Utf16Be},
    {"utf-16be", Encoding::Utf16Be},
    {"ansi_x3.4-1968", Encoding::Windows1252},
    {"ascii", Encoding::Windows1252},
    {"cp1252", Encoding::Windows1252},
    {"cp819", Encoding::Windows1252},
    {"csisolatin1", Encoding::Windows1252},
    {"ibm819", Encoding::Windows1252},
    {"iso-8859-1", Encoding::Windows1252},
    {"iso-ir-100", Encoding::Windows1252},
    {"iso8859-1", Encoding::Windows1252},
    {"iso88591", Encoding::Windows1252},
    {"iso_8859-1", Encoding::Windows1252},
    {"iso_8859-1:1987", Encoding::Windows1252},
    {"l1", Encoding::Windows1252},
    {"latin1", Encoding::Windows1252},
    {"us-ascii", Encoding::Windows1252},
    {"windows-1252", Encoding::Windows1252},
    {"x-cp1252", Encoding::Windows1252},
};

// An exact, case-sensitive match. charset_of has already trimmed and lower-cased the label, so
// "UTF-8" in a header still finds utf-8 here.
Encoding encoding_of(std::string_view label) {
  for (const auto& [name, encoding] : kLabels) {
    if (name == label) return encoding;
  }
  return Encoding::Other;
}

// windows-1252's bytes 0x80 to 0x9F; every other byte is the code point of its value.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Byte 0x80 takes kWindows1252High[0] and 0x9F takes kWindows1252High[31]. Any other byte, such as
// 0xE9, becomes the code point of its own value.
void append_windows1252(std::string_view s, std::string& out) {
  for (unsigned char c : s) {
    append_utf8(c >= 0x80 && c <= 0x9F ? kWindows1252High[c - 0x80] : c, out);
  }
}

void append_utf16(std::string_view s, bool little, std::string& out) {
  // Reads the bytes at i and i + 1 as one 16-bit unit in the chosen order; callers keep i + 1
  // inside the text.
  auto unit = [&](size_t i) -> uint32_t {
    uint32_t a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return little ? a | b << 8 : a << 8 | b;
  };
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    uint32_t u = unit(i);
    // A high surrogate is combined only when a whole second unit follows in bytes i + 2 and i + 3.
    // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step
    // of 2 skips the low unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
        i += 2;
        continue;
      }
    }
    // A high surrogate with no low one after it, and a lone low surrogate, each become one
    // replacement character.
    append_utf8(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u, out);
  }
  if (i < s.size()) append_utf8(kReplacement, out);  // an odd byte at the end
}

// Through iconv; false (nothing appended) when the C library has no converter for `label`.
bool append_converted(std::string_view s, const std::string& label, std::string& out) {
  // The source encoding is the header's label after trimming and lower-casing. A name the C
  // library does not know makes iconv_open fail, and the caller then falls back to lossy UTF-8.
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char buf[4096];
  char* in = const_cast<char*>(s.data());
  size_t in_left = s.size();
  for (;;) {
    char* at = buf;
    size_t room = sizeof buf;
    // The call without input only writes whatever sequence the encoding needs to return to its
    // initial state.
    size_t r = in_left == 0 ? iconv(cd, nullptr, nullptr, &at, &room)
                            : iconv(cd, &in, &in_left, &at, &room);
    out.append(buf, static_cast<size_t>(at - buf));
    if (r != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    const int failure = errno;
    // E2BIG means the 4096-byte buffer filled. Its contents were already appended above, so the
    // loop converts on into the emptied buffer.
    if (failure == E2BIG) continue;
    // An invalid sequence, or an incomplete one at the end: one replacement, then on past it.
    append_utf8(kReplacement, out);
    // After EILSEQ one byte is skipped and the converter's shift state is reset. An incomplete
    // sequence at the end, or any other error, stops the conversion after its one replacement.
    if (failure != EILSEQ || in_left == 0) break;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return true;
}

}  // namespace

// Returns the value of the first parameter named charset, matched case-insensitively. The value is
// trimmed, stripped of one pair of surrounding quotes and lower-cased, so "text/plain;
// Charset=\"UTF-8\"" gives "utf-8". Returns empty when no parameter has that name.
std::string charset_of(std::string_view content_type) {
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    size_t end = rest.find(';');
    std::string_view param = trim_white_space(rest.substr(0, end));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        ascii_lower(trim_white_space(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_white_space(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return ascii_lower(trim_white_space(value));
    }
    // end counts from rest, which starts one past at, so the next ';' in the whole header is at +
    // 1 + end.
    at = end == std::string_view::npos ? end : at + 1 + end;
  }
  return {};
}

std::string body_text(std::string_view body, std::string_view content_type) {
  std::string out;
  auto starts = [&](std::string_view bom) { return body.substr(0, bom.size()) == bom; };
  // A byte-order mark overrides the header's charset, and the mark itself is dropped from the
  // text.
  if (starts("\xEF\xBB\xBF")) {
    append_utf8_lossy(body.substr(3), out);
    return out;
  }
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    // FF FE marks little-endian and FE FF marks big-endian.
    append_utf16(body.substr(2), body[0] == '\xFF', out);
    return out;
  }
  std::string label = charset_of(content_type);
  // A header without a charset is read as UTF-8.
  switch (label.empty() ? Encoding::Utf8 : encoding_of(label)) {
    case Encoding::Utf16Le:
    case Encoding::Utf16Be:
      append_utf16(body, encoding_of(label) == Encoding::Utf16Le, out);
      return out;
    case Encoding::Windows1252:
      append_windows1252(body, out);
      return out;
    case Encoding::Other:
      if (append_converted(body, label, out)) return out;
      // With no converter found, out is emptied and the body is read as UTF-8, as for a missing
      // label.
      out.clear();
      break;
    case Encoding::Utf8:
      break;
  }
  append_utf8_lossy(body, out);
  return out;
}

}  // namespace zirm::inference
