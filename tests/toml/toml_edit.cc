// Test tool for the lossless editor, driven by tests/toml/test_toml_edit.py.
//
//   toml_edit FILE...   one JSON line per file that parses:
//     {"path": ..., "renders": <an unedited EditDocument renders the file's bytes>,
//      "edits": [{"op": "move" | "remove", "from": [keys], "to": [keys] | null,
//                 "text": <the edited text> | null, "error": <the refusal> | null}, ...]}
//
// The edits, each on a fresh copy of the file: every root key, and every key of a table at the
// root, is moved to a new key beside it (its name with "_moved" after it) and, separately, removed.
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "json/json.h"
#include "toml/edit.h"

namespace {

using zirm::toml::EditDocument;
using Path = std::vector<std::string>;

void path_json(const Path& p, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) out.push_back(',');
    zirm::json::write_escaped_str(p[i], out);
  }
  out.push_back(']');
}

void edit(const std::string& text, const Path& from, const Path* to, std::string& out) {
  EditDocument doc = EditDocument::parse(text).value();
  auto done = to ? doc.move(from, *to, nullptr) : doc.remove(from, nullptr);
  out += to ? "{\"op\":\"move\",\"from\":" : "{\"op\":\"remove\",\"from\":";
  path_json(from, out);
  out += ",\"to\":";
  if (to) {
    path_json(*to, out);
  } else {
    out += "null";
  }
  if (done.ok()) {
    out += ",\"error\":null,\"text\":";
    zirm::json::write_escaped_str(doc.render(), out);
  } else {
    out += ",\"text\":null,\"error\":";
    zirm::json::write_escaped_str(done.error().message, out);
  }
  out += "}";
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
    auto parsed = EditDocument::parse(text);
    if (!parsed.ok()) continue;
    const EditDocument& doc = parsed.value();
    std::string line = "{\"path\":";
    zirm::json::write_escaped_str(argv[i], line);
    line += ",\"renders\":";
    line += doc.render() == text ? "true" : "false";
    line += ",\"edits\":[";
    std::vector<Path> paths;
    for (const std::string& k : doc.keys(Path{})) {
      paths.push_back({k});
      if (doc.form(Path{k}) != EditDocument::Form::Table) continue;
      for (const std::string& sub : doc.keys(Path{k})) paths.push_back({k, sub});
    }
    bool first = true;
    for (const Path& p : paths) {
      Path to = p;
      to.back() += "_moved";
      for (const Path* target : std::initializer_list<const Path*>{&to, nullptr}) {
        if (!first) line.push_back(',');
        first = false;
        edit(text, p, target, line);
      }
    }
    line += "]}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
