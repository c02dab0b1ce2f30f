/*
 * Turns a value tree back into TOML text. emit requires a table at the root and hands it to
 * Emitter::table_body, which writes a table's plain pairs first. After those come a [header] block
 * for each sub-table, or a [[header]] block for each element of an array of tables, each followed
 * by its own body, built recursively. Values nested below a pair are written on one line by
 * inline_value. Keys and strings are checked for UTF-8 before they are written, and nesting is
 * counted against kMaxDepth, so too deep a tree fails with a Depth error rather than recursing on.
 */
#include "toml/emit.h"

#include <charconv>
#include <cmath>

#include "common/text.h"
#include "common/utf8.h"
#include "toml/document.h"

namespace zirm::toml {

namespace {

using Status = zirm::Status<Error>;

constexpr char kHex[] = "0123456789ABCDEF";

// Keys made only of ASCII letters, digits, `_` and `-` may stand bare; an empty key, or one
// holding any other byte, is quoted by append_key.
bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Quotes and backslashes escaped, control characters as short escapes or \u00XX. In a multi-line
// string line feeds and tabs stand as they are.
void append_escaped(std::string_view s, bool multiline, std::string& out) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        // The void casts give both branches of the conditional the same type.
        multiline ? out.push_back('\t') : void(out += "\\t");
        break;
      case '\n':
        multiline ? out.push_back('\n') : void(out += "\\n");
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

// A text of several lines as a multi-line basic string, its line feeds as they are: the line feed
// right after the opening quotes belongs to no value. Quotes are escaped, so that no run of three
// can end the string early.
void append_multiline_string(std::string_view s, std::string& out) {
  // A TOML reader trims the line feed right after the opening quotes, so a text that begins with
  // its own line feed keeps it.
  out += "\"\"\"\n";
  append_escaped(s, true, out);
  out += "\"\"\"";
}

void append_float(double v, std::string& out) {
  if (std::isnan(v)) {
    // Keeps the sign of a NaN.
    out += std::signbit(v) ? "-nan" : "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[32];
  // to_chars with no format writes the shortest text that reads back as the same double; 32 bytes
  // hold any such text.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  // A float literal needs a fraction or an exponent; the shortest form of 3.0 is "3".
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

bool is_table_array(const Value& v) {
  // An empty array, or one holding any non-table element, is written inline as an ordinary array.
  if (v.kind() != ValueKind::Array || v.array().empty()) return false;
  for (const Value& e : v.array()) {
    if (e.kind() != ValueKind::Table) return false;
  }
  return true;
}

class Emitter {
 public:
  explicit Emitter(std::string& out) : out_(out) {}

  Status table_body(const Table& table, const std::string& path, int depth) {
    // Plain pairs must come before any header, since a pair written after a header would belong to
    // that header's table.
    for (const auto& [key, value] : table) {
      if (value.kind() == ValueKind::Table || is_table_array(value)) continue;
      ZIRM_TRY(key_text(key));
      out_ += " = ";
      // Strings holding a line feed are written multi-line. append_multiline_string does no UTF-8
      // check of its own, so the check is done here.
      if (value.kind() == ValueKind::String && value.text().find('\n') != std::string::npos) {
        ZIRM_TRY(check(value.text()));
        append_multiline_string(value.text(), out_);
      } else {
        ZIRM_TRY(inline_value(value, depth + 1));
      }
      out_.push_back('\n');
    }
    for (const auto& [key, value] : table) {
      const bool table_array = is_table_array(value);
      if (value.kind() != ValueKind::Table && !table_array) continue;
      // An array of tables counts two levels, one for the array and one for each element table.
      if (depth + (table_array ? 2 : 1) > kMaxDepth) return err(too_deep());
      // append_key writes without checking, so the key is checked first.
      ZIRM_TRY(check(key));
      std::string sub = path;
      if (!sub.empty()) sub.push_back('.');
      // The header path grows by one key per level, quoted where needed. For example, path `a` and
      // key `b c` give a."b c".
      append_key(key, sub);
      if (!table_array) {
        header("[", sub, "]");
        ZIRM_TRY(table_body(value.table(), sub, depth + 1));
        continue;
      }
      for (const Value& element : value.array()) {
        header("[[", sub, "]]");
        ZIRM_TRY(table_body(element.table(), sub, depth + 2));
      }
    }
    return Unit{};
  }

 private:
  static Error too_deep() {
    return {Error::Kind::Depth, "value nested deeper than " + u64_text(kMaxDepth) + " levels", {}};
  }

  static Status check(std::string_view text) {
    if (auto f = check_utf8(text)) {
      return err(Error{Error::Kind::Encoding, "text is not UTF-8: " + f->display(), {}});
    }
    return Unit{};
  }

  Status key_text(std::string_view key) {
    ZIRM_TRY(check(key));
    append_key(key, out_);
    return Unit{};
  }

  void header(std::string_view open, const std::string& path, std::string_view close) {
    // A blank line separates each header from what came before, unless the header opens the text.
    if (!out_.empty()) out_.push_back('\n');
    out_ += open;
    out_ += path;
    out_ += close;
    out_.push_back('\n');
  }

  // `value` at nesting depth `depth` (the root table's values are at depth 1).
  Status inline_value(const Value& value, int depth) {
    switch (value.kind()) {
      case ValueKind::String:
        ZIRM_TRY(check(value.text()));
        append_basic_string(value.text(), out_);
        return Unit{};
      case ValueKind::Integer:
        append_i64(value.integer(), out_);
        return Unit{};
      case ValueKind::Float:
        append_float(value.floating(), out_);
        return Unit{};
      case ValueKind::Boolean:
        out_ += value.boolean() ? "true" : "false";
        return Unit{};
      case ValueKind::Datetime:
        out_ += value.text();
        return Unit{};
      case ValueKind::Array: {
        // Only arrays and tables nest, so only they are checked against the limit.
        if (depth > kMaxDepth) return err(too_deep());
        out_.push_back('[');
        bool first = true;
        for (const Value& e : value.array()) {
          if (!first) out_ += ", ";
          first = false;
          ZIRM_TRY(inline_value(e, depth + 1));
        }
        out_.push_back(']');
        return Unit{};
      }
      case ValueKind::Table: {
        if (depth > kMaxDepth) return err(too_deep());
        // An empty table is written as "{}", and a table with entries as "{ k = v }".
        if (value.table().empty()) {
          out_ += "{}";
          return Unit{};
        }
        out_ += "{ ";
        bool first = true;
        for (const auto& [key, e] : value.table()) {
          if (!first) out_ += ", ";
          first = false;
          ZIRM_TRY(key_text(key));
          out_ += " = ";
          ZIRM_TRY(inline_value(e, depth + 1));
        }
        out_ += " }";
        return Unit{};
      }
    }
    return Unit{};
  }

  std::string& out_;
};

}  // namespace

// Writes `s` between double quotes with its quotes, backslashes and control characters escaped, on
// one line.
void append_basic_string(std::string_view s, std::string& out) {
  out.push_back('"');
  append_escaped(s, false, out);
  out.push_back('"');
}

void append_key(std::string_view key, std::string& out) {
  if (bare_key(key)) {
    out += key;
  } else {
    append_basic_string(key, out);
  }
}

TomlResult<std::string> emit(const Value& root) {
  // Only a table can form a whole document.
  if (root.kind() != ValueKind::Table) {
    return err(Error{Error::Kind::Syntax, "the top level of a document is a table", {}});
  }
  std::string out;
  Emitter e(out);
  // On an error, the partly written text is dropped along with `out`.
  ZIRM_TRY(e.table_body(root.table(), std::string(), 0));
  return out;
}

}  // namespace zirm::toml
