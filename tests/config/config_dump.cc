// Test tool for the configuration document, driven by tests/config/test_config_writer.py.
//
//   config_dump FILE...   one JSON line per file:
//     {"path": ...,
//      "error": <the file road's framed error> | null,
//      "roads_agree": <the value road reads the file to the same configuration> | null,
//      "write_error": <the writer's message> | null,
//      "written": <the configuration written out as TOML text> | null,
//      "tree": <toml-test tagged JSON of the written value tree> | null,
//      "fixed_point": <the written text reads back, on the file road and its value tree on the
//      value
//                      road, to the same configuration, and writes out to the same text> | null}
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/document.h"
#include "json/json.h"
#include "tests/toml/tagged_json.h"
#include "toml/document.h"
#include "toml/emit.h"
#include "toml/value.h"

namespace {

using namespace zirm;

void field(std::string& line, const char* key, const std::string* text) {
  line += ",\"";
  line += key;
  line += "\":";
  if (text) {
    json::write_escaped_str(*text, line);
  } else {
    line += "null";
  }
}

void flag(std::string& line, const char* key, int value) {  // -1: null
  line += ",\"";
  line += key;
  line += "\":";
  line += value < 0 ? "null" : value ? "true" : "false";
}

std::string dump(const std::string& text) {
  std::string line;
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) {
    const std::string e = doc.error().display(text);
    field(line, "error", &e);
    return line;
  }
  auto config = config::read_config(doc.value());
  if (!config.ok()) {
    const std::string e = config.error().display(text);
    field(line, "error", &e);
    return line;
  }
  field(line, "error", nullptr);
  auto tree = toml::to_value(doc.value());
  int agree = -1;
  if (tree.ok()) {
    auto by_tree = config::read_config(tree.value());
    agree = by_tree.ok() && by_tree.value() == config.value();
  }
  flag(line, "roads_agree", agree);
  auto written_tree = config::write_config(config.value());
  if (!written_tree.ok()) {
    const std::string e = written_tree.error().display();
    field(line, "write_error", &e);
    return line;
  }
  field(line, "write_error", nullptr);
  auto written = toml::emit(written_tree.value());
  if (!written.ok()) {
    field(line, "write_error", &written.error().message);
    return line;
  }
  field(line, "written", &written.value());
  line += ",\"tree\":";
  testtools::tagged(written_tree.value(), line);
  bool fixed = false;
  auto again_doc = toml::Document::parse(written.value());
  if (again_doc.ok()) {
    auto again = config::read_config(again_doc.value());
    auto again_tree = config::read_config(written_tree.value());
    if (again.ok() && again_tree.ok() && again.value() == config.value() &&
        again_tree.value() == config.value()) {
      auto rewritten = config::config_text(again.value());
      fixed = rewritten.ok() && rewritten.value() == written.value();
    }
  }
  flag(line, "fixed_point", fixed);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line = "{\"path\":";
    json::write_escaped_str(argv[i], line);
    line += dump(text);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
