// Configuration reading benchmark: parse a TOML configuration and read it on the file road with a
// small schema (a map of profiles and a list of backends), and, for comparison, the value road
// (parse, value tree, read). Prints one JSON line per file with the best time of several rounds
// and the peak heap in use during one parse and file-road read, the text included.
//
// Usage: bench_toml FILE...   (bench/bench_toml.py writes the files and compares with tomllib)
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/section_reader.h"
#include "toml/document.h"
#include "toml/value.h"

// --- Heap accounting: every allocation of the process goes through these. ---

namespace {
std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = g_in_use += malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  g_in_use -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using namespace zirm::config;
using Clock = std::chrono::steady_clock;

// --- The schema the generated configurations follow. ---

enum class Mode : uint8_t { Fast, Balanced, Thorough };
constexpr Spelling kModeSpellings[] = {{"fast", 0}, {"balanced", 1}, {"thorough", 2}};
constexpr std::string_view kModeNames[] = {"fast", "balanced", "thorough"};
constexpr auto kMode = enumeration<Mode, kModeSpellings, kModeNames>();

struct Limits {
  uint32_t requests = 0;
  uint64_t tokens = 0;
};
constexpr Field kLimitsFields[] = {field<&Limits::requests>("requests", kU32),
                                   field<&Limits::tokens>("tokens", kU64)};
constexpr auto kLimits = record<Limits, kLimitsFields, UnknownKeys::Reject>("struct Limits");

constexpr auto kTexts = list_of(kText);
constexpr auto kPorts = set_of(kU16);

struct Profile {
  std::string description;
  std::string model;
  double temperature = 0.7;
  uint32_t max_tokens = 1024;
  bool stream = false;
  std::optional<Mode> mode;
  std::vector<std::string> tags;
  std::set<uint16_t> ports;
  Limits limits;
};
constexpr Field kProfileFields[] = {
    field<&Profile::description>("description", kText),
    field<&Profile::model>("model", kText).required(),
    field<&Profile::temperature>("temperature", kF64),
    field<&Profile::max_tokens>("max_tokens", kU32),
    field<&Profile::stream>("stream", kBool),
    optional<&Profile::mode>("mode", kMode),
    field<&Profile::tags>("tags", kTexts),
    field<&Profile::ports>("ports", kPorts),
    field<&Profile::limits>("limits", kLimits),
};
constexpr auto kProfile = record<Profile, kProfileFields>("struct Profile");

struct Backend {
  std::string name;
  std::string endpoint;
  std::optional<Mode> kind;
  uint32_t slots = 1;
};
constexpr Field kBackendFields[] = {
    field<&Backend::name>("name", kText).required(),
    field<&Backend::endpoint>("endpoint", kText),
    optional<&Backend::kind>("kind", kMode),
    field<&Backend::slots>("slots", kU32),
};
constexpr auto kBackend = record<Backend, kBackendFields>("struct Backend");

constexpr auto kProfiles = map_of(kProfile);
constexpr auto kBackends = list_of(kBackend);
struct Config {
  std::map<std::string, Profile> profiles;
  std::vector<Backend> backends;
};
constexpr Field kConfigFields[] = {field<&Config::profiles>("profiles", kProfiles),
                                   field<&Config::backends>("backends", kBackends)};
constexpr auto kConfig = record<Config, kConfigFields>("struct Config");

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_toml: %s\n", what.c_str());
  std::exit(1);
}

// Parse and file-road read; returns how many profiles were read.
size_t file_road(std::string text) {
  auto doc = zirm::toml::Document::parse(std::move(text));
  if (!doc.ok()) die(doc.error().message);
  auto config = read(kConfig, Node(doc->root()));
  if (!config.ok()) die(config.error().display());
  return config->profiles.size() + config->backends.size();
}

size_t value_road(std::string text) {
  auto doc = zirm::toml::Document::parse(std::move(text));
  if (!doc.ok()) die(doc.error().message);
  auto tree = zirm::toml::to_value(doc.value());
  if (!tree.ok()) die(tree.error().message);
  auto config = read(kConfig, Node(tree.value()));
  if (!config.ok()) die(config.error().display());
  return config->profiles.size() + config->backends.size();
}

template <class F>
double best_of(int rounds, const std::string& text, F f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    std::string copy = text;
    auto t0 = Clock::now();
    (void)f(std::move(copy));
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) die(std::string("cannot read ") + argv[i]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int rounds = text.size() > (4u << 20) ? 3 : 7;

    // The peak while one copy of the text is parsed and read, the copy counted.
    size_t before;
    size_t entries;
    {
      std::string copy = text;
      before = g_in_use.load() - malloc_usable_size(copy.data());
      g_peak = g_in_use.load();
      entries = file_road(std::move(copy));
    }
    const size_t peak = g_peak.load() - before;

    const double file_s = best_of(rounds, text, file_road);
    const double value_s = best_of(rounds, text, value_road);
    std::printf(
        "{\"path\": \"%s\", \"bytes\": %zu, \"entries\": %zu, \"file_road_s\": %.6f, "
        "\"value_road_s\": %.6f, \"peak_heap_bytes\": %zu}\n",
        argv[i], text.size(), entries, file_s, value_s, peak);
  }
  return 0;
}
