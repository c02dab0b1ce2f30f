// The TOML layer of a configuration load against toml++ (Debian's libtomlplusplus), a C++ parser
// of the same documents: for each file, the best time of several rounds of our parse alone and of
// our parse and the configuration read on the file road (what Config.load does after reading the
// file), or, with --tomlpp, of toml++'s parse into its own tree. Each run prints one JSON line per
// file with those times and the number of tables, arrays and scalar values the parser found, which
// the caller compares between the two parsers.
//
// Usage: bench_toml_peer [--tomlpp] FILE...   (bench/bench_config_load.py writes the files and
// alternates the two runs)
#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "config/document.h"
#include "toml/document.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_toml_peer: %s\n", what.c_str());
  std::exit(1);
}

struct Counts {
  size_t tables = 0;
  size_t arrays = 0;
  size_t scalars = 0;
  bool operator==(const Counts&) const = default;
};

// Recursion is bounded by the parsers' own depth limits.
void count(const zirm::toml::Item& item, Counts& c) {
  switch (item.kind()) {
    case zirm::toml::ValueKind::Table:
      ++c.tables;
      for (size_t i = 0; i < item.size(); ++i) count(item.member(i), c);
      break;
    case zirm::toml::ValueKind::Array:
      ++c.arrays;
      for (size_t i = 0; i < item.size(); ++i) count(item.element(i), c);
      break;
    default:
      ++c.scalars;
  }
}

void count(const toml::node& node, Counts& c) {
  if (const toml::table* t = node.as_table()) {
    ++c.tables;
    for (const auto& [key, value] : *t) count(value, c);
  } else if (const toml::array* a = node.as_array()) {
    ++c.arrays;
    for (const toml::node& e : *a) count(e, c);
  } else {
    ++c.scalars;
  }
}

zirm::toml::Document ours(const std::string& text) {
  auto doc = zirm::toml::Document::parse(text);
  if (!doc.ok()) die(doc.error().display(text));
  return std::move(doc).value();
}

size_t ours_read(const std::string& text) {
  const zirm::toml::Document doc = ours(text);
  auto config = zirm::config::read_config(doc);
  if (!config.ok()) die(config.error().display(text));
  return config->backends.size();
}

toml::table theirs(const std::string& text) {
  try {
    return toml::parse(std::string_view(text));
  } catch (const toml::parse_error& e) {
    die(std::string("toml++: ") + std::string(e.description()));
  }
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Each parser runs in a process of its own, so that neither meets the other's heap.
  const bool peer = argc > 1 && std::string_view(argv[1]) == "--tomlpp";
  for (int i = peer ? 2 : 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) die(std::string("cannot read ") + argv[i]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Counts counts;
    if (peer) {
      count(theirs(text), counts);
    } else {
      count(ours(text).root(), counts);
      ours_read(text);
    }
    const int rounds = text.size() > (32u << 20) ? 3 : text.size() > (8u << 20) ? 5 : 9;
    double parse_s = 1e9, read_s = 1e9;
    size_t sink = 0;
    // A parse is timed up to its tree, which is freed after the clock stops; the read, as a
    // load does, frees the document before it returns the configuration.
    for (int r = 0; r < rounds; ++r) {
      if (peer) {
        auto t0 = Clock::now();
        const toml::table tree = theirs(text);
        parse_s = std::min(parse_s, seconds(t0));
        sink += tree.size();
        continue;
      }
      auto t0 = Clock::now();
      {
        const zirm::toml::Document doc = ours(text);
        parse_s = std::min(parse_s, seconds(t0));
        sink += doc.root().size();
      }
      t0 = Clock::now();
      sink += ours_read(text);
      read_s = std::min(read_s, seconds(t0));
    }
    std::printf(
        "{\"path\": \"%s\", \"parser\": \"%s\", \"bytes\": %zu, \"tables\": %zu, "
        "\"arrays\": %zu, \"scalars\": %zu, \"parse_s\": %.6f, \"parse_read_s\": %.6f, "
        "\"sink\": %zu}\n",
        argv[i], peer ? "toml++" : "zirm", text.size(), counts.tables, counts.arrays,
        counts.scalars, parse_s, peer ? 0.0 : read_s, sink);
  }
  return 0;
}
