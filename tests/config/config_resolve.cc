// Test tool for resolution in a process of its own, driven by tests/core/test_overrides.py: fills
// the command-line override slot from its flags, resolves once per HOME given, and prints what a
// resolution gives and what the process-wide settings hold after it.
//
//   config_resolve [--backend-name X] [--backend-url U] [--backend-model M]
//                  [--backend-model-path P] [--backend-kind K] [--backend-serving S]
//                  [--home DIR]...
//
// For each --home (or once, in the environment as it is), one JSON line:
//   {"error": <the resolution's error text> | null, "backends": [[name, endpoint, model], ...],
//    "default_backend": <name> | null, "suffixes": [...], "scratch": <dir> | null,
//    "build": <dir> | null, "initiative": <default level> | null}
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/os.h"
#include "config/internal/staging.h"
#include "config/resolver.h"
#include "json/json.h"

namespace {

using namespace zirm;
using namespace zirm::config;

void text(std::string& out, const std::string* s) {
  if (s)
    json::write_escaped_str(*s, out);
  else
    out += "null";
}

template <class E, size_t N>
bool named(const char* arg, const std::string_view (&names)[N], std::optional<E>& out) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == arg) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  BackendOverrides o;
  std::vector<std::string> homes;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--backend-name")
      o.name = v;
    else if (flag == "--backend-url")
      o.url = v;
    else if (flag == "--backend-model")
      o.model = v;
    else if (flag == "--backend-model-path")
      o.model_path = v;
    else if (flag == "--backend-kind" && named(v, kBackendKindNames, o.kind)) {
    } else if (flag == "--backend-serving" && named(v, kServingModeNames, o.serving)) {
    } else if (flag == "--home")
      homes.emplace_back(v);
    else {
      std::fprintf(stderr, "config_resolve: bad flag %s %s\n", flag.c_str(), v);
      return 2;
    }
  }
  if (!o.empty()) set_backend_overrides(o);
  if (homes.empty()) homes.emplace_back();
  for (const std::string& home : homes) {
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    Notices notices;
    auto resolved = resolve_config(real_os(), notices);
    std::string line = "{\"error\":";
    const std::string error = resolved.ok() ? std::string() : resolved.error().display();
    text(line, resolved.ok() ? nullptr : &error);
    line += ",\"backends\":[";
    if (resolved.ok()) {
      for (size_t i = 0; i < resolved->backends.size(); ++i) {
        const BackendConfig& b = resolved->backends[i];
        line += i ? ",[" : "[";
        text(line, &b.name);
        line += ",";
        text(line, &b.endpoint);
        line += ",";
        text(line, b.model ? &*b.model : nullptr);
        line += "]";
      }
    }
    line += "],\"default_backend\":";
    text(line, resolved.ok() && resolved->default_backend ? &*resolved->default_backend : nullptr);
    line += ",\"suffixes\":[";
    const std::vector<std::string> suffixes = owned_host_suffixes();
    for (size_t i = 0; i < suffixes.size(); ++i) {
      if (i) line += ",";
      text(line, &suffixes[i]);
    }
    line += "],\"scratch\":";
    const auto scratch = installed_scratch_dir(), build = installed_build_dir();
    text(line, scratch ? &*scratch : nullptr);
    line += ",\"build\":";
    text(line, build ? &*build : nullptr);
    line += ",\"initiative\":";
    const auto initiative = installed_initiative();
    std::string level;
    if (initiative && initiative->default_level) {
      level = std::string(kInitiativeLevelNames[static_cast<size_t>(*initiative->default_level)]);
    }
    text(line, level.empty() ? nullptr : &level);
    line += "}";
    std::puts(line.c_str());
  }
  return 0;
}
