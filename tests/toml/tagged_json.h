// The toml-test tagged JSON form of a value tree, for the test tools that the Python tests drive:
// every scalar is {"type": ..., "value": <text>}, arrays are JSON arrays and tables JSON objects.
#ifndef ZIRM_TESTS_TOML_TAGGED_JSON_H_
#define ZIRM_TESTS_TOML_TAGGED_JSON_H_

#include <string>
#include <string_view>

#include "json/json.h"
#include "toml/number.h"
#include "toml/value.h"

namespace zirm::testtools {

using zirm::toml::Value;
using zirm::toml::ValueKind;

inline void scalar(std::string_view type, std::string_view value, std::string& out) {
  out += "{\"type\":";
  zirm::json::write_escaped_str(type, out);
  out += ",\"value\":";
  zirm::json::write_escaped_str(value, out);
  out += "}";
}

// The toml-test type of a date-time from its text.
inline std::string_view datetime_type(const std::string& t) {
  if (t.size() == 10) return "date-local";
  if (t.size() > 2 && t[2] == ':') return "time-local";
  const char last = t.back();
  if (last == 'Z' || last == 'z') return "datetime";
  if (t.size() > 6 && t[t.size() - 3] == ':' &&
      (t[t.size() - 6] == '+' || t[t.size() - 6] == '-')) {
    return "datetime";
  }
  return "datetime-local";
}

inline void tagged(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::String:
      scalar("string", v.text(), out);
      break;
    case ValueKind::Integer:
      scalar("integer", std::to_string(v.integer()), out);
      break;
    case ValueKind::Float: {
      std::string t;
      zirm::toml::append_float_text(v.floating(), t);
      scalar("float", t, out);
      break;
    }
    case ValueKind::Boolean:
      scalar("bool", v.boolean() ? "true" : "false", out);
      break;
    case ValueKind::Datetime:
      scalar(datetime_type(v.text()), v.text(), out);
      break;
    case ValueKind::Array: {
      out += "[";
      bool first = true;
      for (const Value& e : v.array()) {
        if (!first) out += ",";
        first = false;
        tagged(e, out);
      }
      out += "]";
      break;
    }
    case ValueKind::Table: {
      out += "{";
      bool first = true;
      for (const auto& [k, e] : v.table()) {
        if (!first) out += ",";
        first = false;
        zirm::json::write_escaped_str(k, out);
        out += ":";
        tagged(e, out);
      }
      out += "}";
      break;
    }
  }
}

}  // namespace zirm::testtools

#endif  // ZIRM_TESTS_TOML_TAGGED_JSON_H_
