#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

}  // namespace

size_t plain_json_run(const char* p, size_t n) {
  size_t i = 0;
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

void write_escaped_str(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = plain_json_run(s.data() + i, s.size() - i);
    out.append(s.data() + i, run);
    i += run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(u, 6);
      }
    }
  }
  out.push_back('"');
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
