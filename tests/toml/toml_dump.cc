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
#include "tests/toml/tagged_json.h"
#include "toml/document.h"
#include "toml/emit.h"
#include "toml/number.h"
#include "toml/value.h"

using zirm::testtools::tagged;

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
