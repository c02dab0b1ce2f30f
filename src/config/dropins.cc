/*
 * Loads per-name configuration drop-ins. A directory's `.toml` entries are listed in sorted path
 * order. Each file is keyed by its stem, read with a size cap, decoded with a codec, and handed to
 * a store callback that writes it into a Config field. All four public loaders share one template.
 * Only the bundle loader passes a working scope, so only bundle files get the containment check.
 * The others pass null. Dgx nodes live in a vector, so a node replaces the one with the same name
 * in place or is appended.
 */
#include "config/internal/dropins.h"

#include <algorithm>

#include "common/diagnostics.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "config/loader.h"

namespace zirm::config {

namespace {

// Reads each drop-in of `dir` with `codec` and hands it to `store` under its stem; `message` and
// `target` name the diagnostic of a file that does not read.
template <class T, class Store>
void load_dropins(Os& os, const std::string& dir, const WorkingScope* scope,
                  const TypedCodec<T>& codec, std::string_view message, std::string_view target,
                  Store store) {
  // Entries arrive sorted, which fixes the order of diagnostics, notices and appended dgx nodes.
  for (const std::string& path : toml_dropin_entries(os, dir)) {
    std::string stem = dropin_stem(path);
    // A stem that is not valid UTF-8 is dropped silently, with neither a diagnostic nor a notice.
    if (!is_utf8(stem)) continue;
    if (scope != nullptr) {
      // With a scope, a path whose real location leaves scope->within only yields a notice and is
      // never read, so its contents cannot reach a diagnostic.
      if (CoreStatus ok = stays_within(os, path, scope->within); !ok.ok()) {
        passed_over(scope->notices, path, ok.error());
        continue;
      }
    }
    auto text = read_text_file(os, path, kMaxDropinFileBytes);
    // An unreadable or oversized file is skipped silently; only a decode failure emits a warning.
    if (!text.ok()) continue;
    auto entry = read_document(codec, text.value());
    if (!entry.ok()) {
      // The decode error is rendered against the file's text and sent as a warn diagnostic
      // carrying the path and error fields.
      const std::string error = entry.error().display(text.value());
      emit(Diagnostic{"warn", target, message, {{"path", path}, {"error", error}}});
      continue;
    }
    store(std::move(stem), std::move(entry).value());
  }
}

}  // namespace

// Returns full paths of entries ending in ".toml", sorted. A directory that cannot be listed
// yields an empty list rather than an error.
std::vector<std::string> toml_dropin_entries(Os& os, const std::string& dir) {
  std::vector<std::string> names;
  if (os.list_dir(dir.c_str(), &names) < 0) return {};
  std::vector<std::string> out;
  for (const std::string& n : names) {
    // The match is case-sensitive, so "x.TOML" and "x.toml.bak" are left out. Requiring more than
    // 5 characters drops a bare ".toml", whose stem would be empty.
    if (n.size() > 5 && n.ends_with(".toml")) out.push_back(join_path(dir, n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Cuts the last five characters off the file name, e.g. "a.b.toml" becomes "a.b". It relies on the
// name being one that toml_dropin_entries accepted.
std::string dropin_stem(const std::string& path) {
  std::string name = file_name(path);
  return name.substr(0, name.size() - 5);
}

void load_bundle_dropins(Os& os, Config& config, const std::string& dir,
                         const WorkingScope* scope) {
  load_dropins(
      os, dir, scope, kBundleConfig, "skipping malformed bundle file", "zirm_core::config::profile",
      [&](std::string stem, BundleConfig b) { config.bundles[std::move(stem)] = std::move(b); });
}

void load_loadout_dropins(Os& os, Config& config, const std::string& dir) {
  load_dropins(
      os, dir, nullptr, kLoadout, "skipping malformed loadout file", "zirm_core::config::loadout",
      [&](std::string stem, Loadout l) { config.loadouts[std::move(stem)] = std::move(l); });
}

void load_crew_dropins(Os& os, Config& config, const std::string& dir) {
  load_dropins(os, dir, nullptr, kCrew, "skipping malformed crew file", "zirm_core::config::crew",
               [&](std::string stem, Crew c) { config.crews[std::move(stem)] = std::move(c); });
}

// The stem overwrites the node's name, so a `name` key inside the file has no effect.
void load_dgx_node_dropins(Os& os, Config& config, const std::string& dir) {
  load_dropins(os, dir, nullptr, kDgxNode, "skipping malformed dgx node file", "zirm_core::config",
               [&](std::string stem, DgxNode node) {
                 node.name = std::move(stem);
                 // The dgx section is created on the first node loaded if the config had none.
                 if (!config.dgx) config.dgx.emplace();
                 auto& nodes = config.dgx->nodes;
                 auto it = std::find_if(nodes.begin(), nodes.end(),
                                        [&](const DgxNode& n) { return n.name == node.name; });
                 // Replacing in place keeps the node's position; e.g. an existing "spark" stays
                 // first while new "a" and "b" are appended in sorted order.
                 if (it != nodes.end())
                   *it = std::move(node);
                 else
                   nodes.push_back(std::move(node));
               });
}

}  // namespace zirm::config
