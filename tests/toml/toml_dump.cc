// Test tool for the TOML layer, driven by tests/toml/test_toml_corpus.py.
//
//   toml_dump FILE...   one JSON line per file:
//     {"path": ..., "value": <toml-test tagged JSON of the value tree> | null,
//      "error": <the framed error> | null, "renders": <render(parse(text)) == text> | null,
//      "emitted": <the value tree written out as TOML text> | null}
//
// The tagged form is the toml-test one: every scalar is {"type": ..., "value": <text>}, arrays are
// JSON arrays and tables JSON objects.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "json/json.h"
#include "toml/document.h"
#include "toml/emit.h"
#include "toml/number.h"
#include "toml/value.h"

namespace {

using zirm::toml::Value;
using zirm::toml::ValueKind;

void scalar(std::string_view type, std::string_view value, std::string& out) {
  out += "{\"type\":";
  zirm::json::write_escaped_str(type, out);
  out += ",\"value\":";
  zirm::json::write_escaped_str(value, out);
  out += "}";
}

// The toml-test type of a date-time from its text.
std::string_view datetime_type(const std::string& t) {
  if (t.size() == 10) return "date-local";
  if (t.size() > 2 && t[2] == ':') return "time-local";
  const char last = t.back();
  if (last == 'Z' || last == 'z') return "datetime";
  if (t.size() > 6 && t[t.size() - 3] == ':' && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-')) {
    return "datetime";
  }
  return "datetime-local";
}

void tagged(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::String: scalar("string", v.text(), out); break;
    case ValueKind::Integer: scalar("integer", std::to_string(v.integer()), out); break;
    case ValueKind::Float: {
      std::string t;
      zirm::toml::append_float_text(v.floating(), t);
      scalar("float", t, out);
      break;
    }
    case ValueKind::Boolean: scalar("bool", v.boolean() ? "true" : "false", out); break;
    case ValueKind::Datetime: scalar(datetime_type(v.text()), v.text(), out); break;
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

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line = "{\"path\":";
    zirm::json::write_escaped_str(argv[i], line);
    auto doc = zirm::toml::Document::parse(text);
    if (!doc.ok()) {
      // The frame escapes what is not UTF-8, so the text is fit for JSON.
      line += ",\"value\":null,\"renders\":null,\"emitted\":null,\"error\":";
      zirm::json::write_escaped_str(doc.error().display(text), line);
    } else {
      line += ",\"renders\":";
      line += doc->render() == text ? "true" : "false";
      auto value = zirm::toml::to_value(doc.value());
      if (value.ok()) {
        line += ",\"error\":null,\"value\":";
        tagged(value.value(), line);
        auto emitted = zirm::toml::emit(value.value());
        line += ",\"emitted\":";
        if (emitted.ok()) {
          zirm::json::write_escaped_str(emitted.value(), line);
        } else {
          line += "null";
        }
      } else {
        line += ",\"emitted\":null,\"value\":null,\"error\":";
        zirm::json::write_escaped_str(value.error().display(text), line);
      }
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
