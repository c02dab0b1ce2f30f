#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"
#include "json/reader.h"

namespace zirm::json {

std::string Error::display() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  append_u64(line, out);
  out += " column ";
  append_u64(column, out);
  return out;
}

JResult<Value> parse_text(std::string_view text) {
  return read_whole<Value>(text, [](Reader& r) { return r.read_value(); });
}

JResult<Value> parse_bytes(std::string_view bytes) {
  Reader r(bytes, /*validate_utf8=*/true);
  auto v = r.read_value();
  if (!v.ok()) return v;
  auto e = r.end();
  if (!e.ok()) return err(std::move(e).error());
  return v;
}

namespace {

// True when any of the eight bytes of `w` is below 0x20, a double quote or a backslash: the bytes a
// JSON string must escape. Long texts are mostly plain, so they are skipped eight bytes at a time.
inline bool needs_escape8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHigh) != 0;
}

#if defined(__SSE2__)
// One bit per byte of `w` that a JSON string must escape: below 0x20, a double quote or a
// backslash.
inline unsigned escape_mask16(__m128i w) {
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1f)), w));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

}  // namespace


size_t plain_json_run(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step, and the first byte to escape found by its bit in the mask rather than
  // by walking to it: prose holds such a byte every few dozen characters, so the walk would cost
  // as much as the skip.
  while (n - i >= 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = escape_mask16(w);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (needs_escape8(w)) break;
    i += 8;
  }
  while (i < n) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

namespace {

// The escaped form of every byte, padded to eight bytes so that one fixed-size copy writes any of
// them; a byte that needs no escape is its own one-byte form. A table keeps the escape step free
// of the branches a switch costs on every special byte.
struct EscapeTable {
  char text[256][8];
  uint8_t length[256];
};

constexpr EscapeTable make_escape_table() {
  EscapeTable t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    t.text[c][0] = static_cast<char>(c);
    t.length[c] = 1;
    if (c < 0x20) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      for (int k = 0; k < 6; ++k) t.text[c][k] = u[k];
      t.length[c] = 6;
    }
  }
  const struct {
    char byte;
    char letter;
  } kShort[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
  for (const auto& e : kShort) {
    auto c = static_cast<unsigned char>(e.byte);
    t.text[c][0] = '\\';
    t.text[c][1] = e.letter;
    t.length[c] = 2;
  }
  return t;
}

constexpr EscapeTable kEscapes = make_escape_table();

// An escape writes at most six bytes for the one it replaces, and a block copy may write
// sixteen bytes past the current end; the writer keeps this much room beyond the rest of the text.
constexpr size_t kWriteSlack = 16 + 6;

}  // namespace

void write_escaped_str(std::string_view s, std::string& out) {
  const char* p = s.data();
  const size_t n = s.size();
  // Writes go straight into the string's buffer: appending piece by piece would check the
  // capacity at every escape. The room is kept at least the rest of the text plus the slack, and
  // the string is cut to what was written at the end.
  size_t d = out.size();
  out.resize(d + n + 2 + kWriteSlack);
  char* base = out.data();
  base[d++] = '"';
  size_t i = 0;
  auto escape_one = [&] {
    if (out.size() - d < (n - i) + 1 + kWriteSlack) {
      out.resize(d + (n - i) + (n - i) / 4 + 64 + kWriteSlack);
      base = out.data();
    }
    auto c = static_cast<unsigned char>(p[i++]);
    std::memcpy(base + d, kEscapes.text[c], 8);
    d += kEscapes.length[c];
  };
#if defined(__SSE2__)
  while (n - i >= 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Copied before it is tested: a plain block is then done, and a block with a special byte
    // keeps its plain prefix, the rest being overwritten by what follows.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(base + d), w);
    unsigned mask = escape_mask16(w);
    if (mask == 0) {
      i += 16;
      d += 16;
      continue;
    }
    size_t k = static_cast<size_t>(__builtin_ctz(mask));
    i += k;
    d += k;
    escape_one();
  }
#endif
  for (;;) {
    size_t run = plain_json_run(p + i, n - i);
    std::memcpy(base + d, p + i, run);
    i += run;
    d += run;
    if (i == n) break;
    escape_one();
  }
  base[d++] = '"';
  out.resize(d);
}

void write_f64(double v, std::string& out) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form ("d.ddde±x"), laid out as positional text where
  // that stays short, with an exponent otherwise.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int length = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int e10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e10);
  const int kk = e10 + 1;  // the decimal point sits after kk digits
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    append_i64(kk - 1, out);
  }
}

void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::U64: append_u64(v.as_u64(), out); break;
    case Value::Kind::I64: append_i64(v.as_i64(), out); break;
    case Value::Kind::F64: write_f64(v.as_f64(), out); break;
    case Value::Kind::String: write_escaped_str(v.as_string(), out); break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_escaped_str(key, out);
        out.push_back(':');
        write_value(member, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write_value(v, out);
  return out;
}

std::string values_to_text(const std::vector<Value>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    write_value(values[i], out);
  }
  out.push_back(']');
  return out;
}

std::string describe(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64: out = "integer `"; append_u64(v.as_u64(), out); break;
    case Value::Kind::I64: out = "integer `"; append_i64(v.as_i64(), out); break;
    case Value::Kind::F64: out = "floating point `"; write_f64(v.as_f64(), out); break;
    case Value::Kind::String: out = "string "; append_debug_quoted(v.as_string(), out); return out;
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  out.push_back('`');
  return out;
}

}  // namespace zirm::json
