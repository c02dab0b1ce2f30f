// Configuration document benchmark: a whole configuration read on the file road (parse and read),
// on the value road (parse, value tree, read), and written back as TOML text (writer and emitter).
// Prints one JSON line per file with the best time of several rounds of each.
//
// Usage: bench_config FILE...   (bench/bench_config.py writes the file and compares with Python)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "config/document.h"
#include "toml/document.h"
#include "toml/value.h"

namespace {

using namespace zirm;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_config: %s\n", what.c_str());
  std::exit(1);
}

config::Config file_road(const std::string& text) {
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) die(doc.error().display(text));
  auto c = config::read_config(doc.value());
  if (!c.ok()) die(c.error().display(text));
  return std::move(c).value();
}

config::Config value_road(const std::string& text) {
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) die(doc.error().display(text));
  auto tree = toml::to_value(doc.value());
  if (!tree.ok()) die(tree.error().display(text));
  auto c = config::read_config(tree.value());
  if (!c.ok()) die(c.error().display());
  return std::move(c).value();
}

std::string write_text(const config::Config& c) {
  auto text = config::config_text(c);
  if (!text.ok()) die(text.error().display());
  return std::move(text).value();
}

template <class F>
double best_of(int rounds, F f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) die(std::string("cannot read ") + argv[i]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const config::Config config = file_road(text);
    if (!(value_road(text) == config)) die("the roads read the document otherwise");
    const std::string written = write_text(config);
    if (!(file_road(written) == config)) die("the written text reads back otherwise");
    constexpr int kRounds = 15;
    size_t sink = 0;
    const double file_s = best_of(kRounds, [&] { sink += file_road(text).backends.size(); });
    const double value_s = best_of(kRounds, [&] { sink += value_road(text).backends.size(); });
    const double write_s = best_of(kRounds, [&] { sink += write_text(config).size(); });
    std::printf(
        "{\"path\": \"%s\", \"bytes\": %zu, \"written_bytes\": %zu, \"file_road_s\": %.6f, "
        "\"value_road_s\": %.6f, "
        "\"write_s\": %.6f, \"sink\": %zu}\n",
        argv[i], text.size(), written.size(), file_s, value_s, write_s, sink);
  }
  return 0;
}
