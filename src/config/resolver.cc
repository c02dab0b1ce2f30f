/*
 * Resolves the process configuration from a global file, an optional project file and drop-in
 * directories, then installs a few process-wide settings. compose() loads each layer as a TOML
 * table, strips what a working-directory layer may not set, merges the project over the global
 * layer, narrows permission presets and reads the result into a Config. resolve_with_overrides()
 * then checks backend identity and stages backends from the file and the configuration directory's
 * drop-ins, staging an environment-built backend when no backends or providers are configured. It
 * also loads bundle, loadout, crew and dgx drop-ins and applies backend overrides.
 * resolve_config() follows with install_process_settings(), whose cells the installed_* getters
 * read under one mutex.
 */
#include "config/resolver.h"

#include <algorithm>
#include <mutex>

#include "common/text.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "config/environment.h"
#include "config/internal/dropins.h"
#include "config/internal/staging.h"
#include "config/loader.h"

namespace zirm::config {

namespace {

using toml::Value;
using toml::ValueKind;

// What a layer the working directory controls may not set below the top level: each holds an
// endpoint, a key or a secret reference, or widens a policy.
const std::vector<std::vector<std::string>> kUntrustedPaths = {
    {"smart_harness", "backend"},
    {"intake", "adjudicator"},
    {"context", "semantic", "embeddings_endpoint"},
    {"crew"},
};

// The drop-in kinds a project's `.zirm` may not supply: they configure the machine.
constexpr std::string_view kMachineDropins[] = {"backends", "loadouts", "crews", "dgx"};

// Returns null instead of failing when the value is not a table or lacks the key, so callers can
// chain lookups such as member(*merge, "arrays") without checking kinds first.
Value* member(Value& table, std::string_view key) {
  if (table.kind() != ValueKind::Table) return nullptr;
  auto it = table.table().find(key);
  return it == table.table().end() ? nullptr : &it->second;
}
const Value* member(const Value& table, std::string_view key) {
  return member(const_cast<Value&>(table), key);
}

// Walks the path from index `at`, descending only through tables, and erases only the last key;
// the result says whether that key existed. For example, {"intake","adjudicator"} on a layer whose
// intake is a string returns false and changes nothing. path[at] is read before any size check, so
// the path must not be empty.
bool remove_path(Value& table, const std::vector<std::string>& path, size_t at = 0) {
  if (table.kind() != ValueKind::Table) return false;
  auto it = table.table().find(path[at]);
  if (it == table.table().end()) return false;
  if (at + 1 == path.size()) {
    table.table().erase(it);
    return true;
  }
  return remove_path(it->second, path, at + 1);
}

// Each segment goes through for_message, so these names match the other entries in a removed list.
std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) out += (out.empty() ? "" : ".") + for_message(p);
  return out;
}

// A secret value written as a table is a reference (env, file or cmd) the user's machine would
// resolve; a project may not make it fetch one.
void strip_secret_references(Value& server, std::string_view shown,
                             std::vector<std::string>& removed) {
  // Only table-valued entries are removed; plain strings in env or headers stay. Each removal is
  // recorded as mcp_servers.{name or index}.{field}.{key}, and the loop advances through erase's
  // return value so no entry is skipped.
  for (const char* field : {"env", "headers"}) {
    Value* map = member(server, field);
    if (map == nullptr || map->kind() != ValueKind::Table) continue;
    for (auto it = map->table().begin(); it != map->table().end();) {
      if (it->second.kind() == ValueKind::Table) {
        removed.push_back("mcp_servers." + std::string(shown) + "." + field + "." +
                          for_message(it->first));
        it = map->table().erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Returns true only for "append". *decided is set only for "append" or "replace", so a missing key
// or any other string leaves the choice to the next layer. For example, a project writing
// "replace" decides false, while a silent project over a global "append" yields true on the second
// call.
bool merge_mode_append(const Value& table, bool* decided) {
  *decided = false;
  const Value* merge = member(table, "merge");
  const Value* arrays = merge ? member(*merge, "arrays") : nullptr;
  if (arrays == nullptr || arrays->kind() != ValueKind::String) return false;
  if (arrays->text() == "append" || arrays->text() == "replace") *decided = true;
  return arrays->text() == "append";
}

// Non-string elements are dropped silently. A null or non-array value gives an empty list, which
// callers treat as nothing being set.
std::vector<std::string> strings_of(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->kind() != ValueKind::Array) return out;
  for (const Value& e : v->array()) {
    if (e.kind() == ValueKind::String) out.push_back(e.text());
  }
  return out;
}

Value string_array(const std::vector<std::string>& items) {
  toml::Array a;
  for (const std::string& s : items) a.push_back(Value::string(s));
  return Value(std::move(a));
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The narrowing of one preset: `base` as the user's own files define it, `project` as the project
// writes it.
Value narrowed(const Value& base, const Value& project) {
  // Starts from the user's preset and lets the project only tighten it, field by field. A project
  // value that would loosen a field leaves the base value in place, and a non-table on either side
  // returns base unchanged.
  Value out = base;
  if (out.kind() != ValueKind::Table || project.kind() != ValueKind::Table) return out;
  toml::Table& t = out.table();
  if (const Value* ro = member(project, "readonly");
      ro && ro->kind() == ValueKind::Boolean && ro->boolean()) {
    t["readonly"] = Value(true);
  }
  // deny becomes a union in base order, with new project entries appended. For example, base [a,b]
  // and project [b,c] give [a,b,c].
  if (const Value* deny = member(project, "deny"); deny && deny->kind() == ValueKind::Array) {
    std::vector<std::string> all = strings_of(member(base, "deny"));
    for (const std::string& d : strings_of(deny)) {
      if (!has(all, d)) all.push_back(d);
    }
    t["deny"] = string_array(all);
  }
  // exec_allow becomes an intersection in base order. For example, base [git,make] and project
  // [make,curl] keep [make]; a project entry that base lacks is never added.
  if (const Value* allow = member(project, "exec_allow");
      allow && allow->kind() == ValueKind::Array) {
    const std::vector<std::string> wanted = strings_of(allow);
    std::vector<std::string> kept;
    for (const std::string& a : strings_of(member(base, "exec_allow"))) {
      if (has(wanted, a)) kept.push_back(a);
    }
    t["exec_allow"] = string_array(kept);
  }
  if (const Value* fs = member(project, "fs_read")) {
    const Value* was = member(base, "fs_read");
    // A missing base fs_read counts as "all", so the project's list is taken as written. An array
    // base is intersected with the project's list, and a base of "none" or another string stays as
    // it is.
    const bool was_all =
        was == nullptr || (was->kind() == ValueKind::String && was->text() == "all");
    if (fs->kind() == ValueKind::String && fs->text() == "none") {
      t["fs_read"] = Value::string("none");
    } else if (fs->kind() == ValueKind::Array) {
      if (was_all) {
        t["fs_read"] = string_array(strings_of(fs));
      } else if (was->kind() == ValueKind::Array) {
        const std::vector<std::string> wanted = strings_of(fs);
        std::vector<std::string> kept;
        for (const std::string& p : strings_of(was)) {
          if (has(wanted, p)) kept.push_back(p);
        }
        t["fs_read"] = string_array(kept);
      }
    }
  }
  // max_calls only goes down. Base 50 with project 20 gives 20, while project 80 leaves 50; a
  // missing or non-integer base takes the project's value.
  if (const Value* max = member(project, "max_calls"); max && max->kind() == ValueKind::Integer) {
    const Value* was = member(base, "max_calls");
    if (was == nullptr || was->kind() != ValueKind::Integer || max->integer() < was->integer())
      t["max_calls"] = *max;
  }
  return out;
}

// Emits one warning per layer listing every removed path, comma-separated, and emits nothing when
// nothing was removed.
void ignored_notice(Notices& notices, const std::string& layer,
                    const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  std::string list;
  for (const std::string& r : removed) list += (list.empty() ? "" : ", ") + r;
  notices.push_back(
      Notice{Severity::Warning, "zirm: warning: " + escaped(layer) +
                                    " belongs to the working directory, which may not set " + list +
                                    "; ignored"});
}

// A section reader's refusal as the core API reports it: a Config error showing its text.
CoreError reader_error(const CoreError& e) { return CoreError::config(e.display()); }

// Rejects a backend that has both an endpoint and a non-empty model_path. Then each provider needs
// a name that is not blank after trimming and unique by exact comparison. The index in the message
// is 1-based, so the first entry is "provider #1".
Status<CoreError> check_backend_identity(const Config& config) {
  ZIRM_TRY(validate_backend_names(config.backends));
  for (const BackendConfig& b : config.backends) {
    if (!b.endpoint.empty() && b.model_path && !b.model_path->empty()) {
      return err(CoreError::config(
          "backend `" + b.name +
          "` declares BOTH an endpoint and a model_path — a backend has ONE destination; "
          "remove one"));
    }
  }
  std::vector<std::string> seen;
  for (size_t i = 0; i < config.providers.size(); ++i) {
    const std::string& name = config.providers[i].name;
    if (trim_white_space(name).empty()) {
      return err(CoreError::config(
          "provider #" + u64_text(i + 1) +
          " has no name — every [[providers]] entry needs a unique `name` (selection is "
          "name-based)"));
    }
    if (has(seen, name)) {
      return err(CoreError::config(
          "two providers share the name `" + name +
          "` — provider selection is name-based ($ZIRM_PROVIDER, default_backend), so a "
          "duplicate can run the wrong one; rename one"));
    }
    seen.push_back(name);
  }
  return Unit{};
}

struct Layers {
  std::optional<GlobalFile> global;
  std::optional<std::string> project;
};

// Composes the layers into a Config (the road's second step).
CoreResult<Config> compose(Os& os, const Layers& layers, Notices& notices) {
  // With no file the defaults stand, all but the built-in backend: that one stands in later, only
  // when no drop-in configures a backend either, as it does when an empty file is found.
  if (!layers.global && !layers.project) return Config{};
  // A global file found in the working directory gets project treatment. It is stripped of
  // untrusted sections and of all permission_presets, and every MCP server it yields is marked
  // project_local below.
  const bool marked = layers.global && layers.global->from_working_directory;
  Value base;
  if (layers.global) {
    ZIRM_ASSIGN_OR_RETURN(base, load_config_table(os, layers.global->path, notices));
    if (marked) {
      std::vector<std::string> removed = strip_untrusted(base);
      if (remove_path(base, {"permission_presets"})) removed.emplace_back("permission_presets");
      ignored_notice(notices, layers.global->path, removed);
    }
  }
  // The project's mcp_servers are counted before the merge, so the servers the project contributed
  // can still be marked after the read.
  std::optional<size_t> project_servers;
  bool append = false;
  if (layers.project) {
    ZIRM_ASSIGN_OR_RETURN(Value project, load_config_table(os, *layers.project, notices));
    // The project's merge.arrays wins. The global layer's setting applies only when the project
    // decides nothing, and with neither, arrays are replaced.
    bool decided = false;
    append = merge_mode_append(project, &decided);
    if (!decided) append = merge_mode_append(base, &decided);
    if (const Value* servers = member(project, "mcp_servers");
        servers && servers->kind() == ValueKind::Array) {
      project_servers = servers->array().size();
    }
    std::vector<std::string> removed = strip_untrusted(project);
    // The project's presets are lifted out before the merge so they cannot overwrite the user's
    // presets. Afterwards they only narrow existing presets, and the names that were not taken as
    // written are reported as ignored.
    Value presets;
    if (Value* p = member(project, "permission_presets")) {
      presets = std::move(*p);
      project.table().erase("permission_presets");
    }
    merge_toml_tables(base, std::move(project), append);
    for (const std::string& name : narrow_permission_presets(base, presets)) {
      removed.push_back("permission_presets." + name);
    }
    ignored_notice(notices, *layers.project, removed);
  }
  auto read = read_config(base);
  if (!read.ok()) return err(reader_error(read.error()));
  Config config = std::move(read).value();
  auto& servers = config.mcp_servers;
  if (project_servers) {
    // In append mode the project's servers sit at the end. With 5 merged and 2 from the project,
    // indexes 3 and 4 are marked. Otherwise the project's array replaced the base one, so marking
    // starts at 0.
    const size_t from =
        append && *project_servers < servers.size() ? servers.size() - *project_servers : 0;
    for (size_t i = from; i < servers.size(); ++i) servers[i].project_local = true;
  }
  if (marked) {
    for (McpServerEntry& s : servers) s.project_local = true;
  }
  // Starts true when the files configure no backend. resolve_with_overrides revises it once
  // drop-ins, providers and overrides are known.
  config.unkeyed_flag = config.backends.empty();
  return config;
}

// Process-wide cells filled by install_process_settings. initiative is replaced on every install.
// The other cells are filled at most once per process through their once_flag, so a later resolve
// cannot change them.
struct Cells {
  std::mutex mutex;
  std::optional<InitiativeConfig> initiative;
  std::once_flag lifecycle_once, scratch_once, build_once, suffixes_once;
  std::optional<PhaseCommands> lifecycle;
  std::optional<std::string> scratch, build;
  std::vector<std::string> suffixes;
};
Cells& cells() {
  static Cells c;
  return c;
}

}  // namespace

// Removes each top-level key named in kMachineSections without reporting it. strip_untrusted does
// the same removal but records the names.
void strip_machine_sections(toml::Value& layer) {
  if (layer.kind() != ValueKind::Table) return;
  for (std::string_view key : kMachineSections) {
    if (auto it = layer.table().find(key); it != layer.table().end()) layer.table().erase(it);
  }
}

// Returned names follow removal order: machine sections first, then untrusted paths, then secret
// references server by server. A server without a string name is shown by its index, for example
// mcp_servers.0.env.TOKEN.
std::vector<std::string> strip_untrusted(toml::Value& layer) {
  std::vector<std::string> removed;
  if (layer.kind() != ValueKind::Table) return removed;
  for (std::string_view key : kMachineSections) {
    if (auto it = layer.table().find(key); it != layer.table().end()) {
      layer.table().erase(it);
      removed.emplace_back(key);
    }
  }
  for (const auto& path : kUntrustedPaths) {
    if (remove_path(layer, path)) removed.push_back(dotted(path));
  }
  if (Value* servers = member(layer, "mcp_servers");
      servers && servers->kind() == ValueKind::Array) {
    for (size_t i = 0; i < servers->array().size(); ++i) {
      Value& s = servers->array()[i];
      const Value* name = member(s, "name");
      const std::string shown =
          name && name->kind() == ValueKind::String ? for_message(name->text()) : u64_text(i);
      strip_secret_references(s, shown, removed);
    }
  }
  return removed;
}

// A project preset is reported when the narrowed result differs from a plain merge of project over
// base, meaning part of what the project wrote was not honoured. A preset the user does not define
// is not added at all and is always reported. Narrowed presets replace the merged ones in place.
std::vector<std::string> narrow_permission_presets(toml::Value& merged,
                                                   const toml::Value& project_presets) {
  std::vector<std::string> changed;
  if (project_presets.kind() != ValueKind::Table || project_presets.table().empty()) return changed;
  Value* presets = member(merged, "permission_presets");
  for (const auto& [name, project] : project_presets.table()) {
    Value* base = presets ? member(*presets, name) : nullptr;
    if (base == nullptr) {
      changed.push_back(for_message(name));
      continue;
    }
    Value as_written = *base;
    merge_toml_tables(as_written, project, false);
    Value narrow = narrowed(*base, project);
    if (!(narrow == as_written)) changed.push_back(for_message(name));
    *base = std::move(narrow);
  }
  return changed;
}

// Tables merge key by key, recursively. Arrays concatenate only in append mode, and every other
// case, including mismatched kinds, replaces base with the overlay. For example, base {a=[1],
// b={x=1}} with overlay {a=[2], b={y=2}} gives a=[1,2] when appending and a=[2] otherwise, with
// b={x=1,y=2} either way.
void merge_toml_tables(toml::Value& base, toml::Value overlay, bool append) {
  if (append && base.kind() == ValueKind::Array && overlay.kind() == ValueKind::Array) {
    for (Value& v : overlay.array()) base.array().push_back(std::move(v));
    return;
  }
  if (base.kind() == ValueKind::Table && overlay.kind() == ValueKind::Table) {
    for (auto& [key, value] : overlay.table()) {
      auto it = base.table().find(key);
      if (it == base.table().end())
        base.table().emplace(key, std::move(value));
      else
        merge_toml_tables(it->second, std::move(value), append);
    }
    return;
  }
  base = std::move(overlay);
}

CoreResult<Config> resolve_with_overrides(Os& os, Notices& notices) {
  const OsEnvironmentScope environment(os);
  Layers layers;
  layers.global = find_global_config(os, notices);
  layers.project = find_project_config(os, notices);
  // When the project search finds the same file as the global one, that file is read once, as the
  // global layer.
  if (layers.project && layers.global && same_components(*layers.project, layers.global->path))
    layers.project.reset();
  ZIRM_ASSIGN_OR_RETURN(Config config, compose(os, layers, notices));
  ZIRM_TRY(check_backend_identity(config));

  BackendStaging stage;
  // File backends move into the stage and the list is cleared. finish_staged_backends rebuilds
  // config.backends at the end, after drop-ins and overrides.
  for (BackendConfig& b : config.backends) stage_backend(stage, std::move(b));
  config.backends.clear();
  const std::optional<std::string> dir = config_dir();
  const std::optional<std::string> project_dir =
      layers.project ? std::optional<std::string>(parent_path(*layers.project)) : std::nullopt;
  if (dir) ZIRM_TRY(load_backend_dropins(os, stage, join_path(*dir, "backends")));
  if (project_dir) {
    // A project's backends, loadouts, crews or dgx directories are never loaded; a non-empty one
    // only produces a warning.
    for (std::string_view kind : kMachineDropins) {
      const std::string sub = join_path(*project_dir, kind);
      if (!toml_dropin_entries(os, sub).empty()) {
        notices.push_back(
            Notice{Severity::Warning, "zirm: warning: ignoring " + escaped(sub) + ": " +
                                          std::string(kind) +
                                          " drop-ins come only from your configuration directory"});
      }
    }
  }
  // The flag ends false when an operator drop-in was staged, or when nothing was staged but
  // providers exist. With no staged backend and no provider, the environment's default backend is
  // staged and the flag becomes true.
  if (stage.operator_dropin_staged) config.unkeyed_flag = false;
  if (stage.staged.empty()) {
    if (!config.providers.empty()) {
      config.unkeyed_flag = false;
    } else {
      config.unkeyed_flag = true;
      stage_backend(stage, default_backend_entry_from_environment());
    }
  }
  if (dir) load_bundle_dropins(os, config, join_path(*dir, "bundles"));
  if (project_dir) {
    // The project's drop-ins stay within the directory that holds its `.zirm`.
    const std::string project_root = parent_path(*project_dir);
    const WorkingScope scope{project_root, notices};
    load_bundle_dropins(os, config, join_path(*project_dir, "bundles"), &scope);
  }
  if (dir) {
    load_loadout_dropins(os, config, join_path(*dir, "loadouts"));
    load_crew_dropins(os, config, join_path(*dir, "crews"));
    load_dgx_node_dropins(os, config, join_path(*dir, "dgx"));
  }

  const std::optional<BackendOverrides> overrides = backend_overrides();
  attach_probe_overlay(stage);
  std::optional<size_t> target;
  // Overrides run after all staging, so they can target drop-in backends too. An empty override
  // set leaves the flag and the default backend untouched.
  if (overrides && !overrides->empty()) {
    ZIRM_ASSIGN_OR_RETURN(target,
                          apply_backend_overrides(stage, *overrides, config.default_backend));
    config.unkeyed_flag = false;
  }
  config.backends = finish_staged_backends(stage);
  // The default backend follows the target only when the override named a backend, URL or model
  // path, and only when the index fits the finished list.
  if (target && (overrides->name || overrides->url || overrides->model_path) &&
      *target < config.backends.size()) {
    config.default_backend = config.backends[*target].name;
  }
  return config;
}

CoreResult<Config> resolve_config(Os& os, Notices& notices) {
  ZIRM_ASSIGN_OR_RETURN(Config config, resolve_with_overrides(os, notices));
  // Settings are installed only after a successful resolve, because a failure returns before the
  // cells are touched.
  install_process_settings(config);
  return config;
}

void install_process_settings(const Config& config) {
  Cells& c = cells();
  {
    std::lock_guard lock(c.mutex);
    // initiative is overwritten on every call and falls back to the default when the config has
    // none.
    c.initiative = config.initiative.value_or(InitiativeConfig{});
  }
  if (config.lifecycle)
    std::call_once(c.lifecycle_once, [&] {
      std::lock_guard lock(c.mutex);
      c.lifecycle = config.lifecycle;
    });
  // A scratch or build dir made only of white space counts as unset, so it neither fills its cell
  // nor uses up its once flag.
  auto not_blank = [](const std::optional<std::string>& s) {
    return s && !trim_white_space(*s).empty();
  };
  if (config.scratch && not_blank(config.scratch->dir))
    std::call_once(c.scratch_once, [&] {
      std::lock_guard lock(c.mutex);
      c.scratch = config.scratch->dir;
    });
  if (config.scratch && not_blank(config.scratch->build_dir)) {
    std::call_once(c.build_once, [&] {
      std::lock_guard lock(c.mutex);
      c.build = config.scratch->build_dir;
    });
  }
  if (!config.network.owned_suffixes.empty()) {
    std::call_once(c.suffixes_once, [&] {
      std::lock_guard lock(c.mutex);
      c.suffixes = owned_host_suffixes(config.network);
    });
  }
}

// Each suffix is trimmed, lowercased and given a leading dot if it lacks one, so " Example.COM "
// becomes ".example.com". Entries that are blank after trimming are dropped.
std::vector<std::string> owned_host_suffixes(const NetworkConfig& network) {
  std::vector<std::string> out;
  for (const std::string& s : network.owned_suffixes) {
    std::string n = ascii_lower(trim_white_space(s));
    if (n.empty()) continue;
    if (n[0] != '.') n.insert(n.begin(), '.');
    out.push_back(std::move(n));
  }
  return out;
}

// Every cell is written and read under the one mutex; the once flags only decide who fills a
// set-once cell.
std::vector<std::string> owned_host_suffixes() {
  Cells& c = cells();
  std::lock_guard lock(c.mutex);
  return c.suffixes;
}
// Empty until install_process_settings first runs; from then on it always holds a value.
std::optional<InitiativeConfig> installed_initiative() {
  Cells& c = cells();
  std::lock_guard lock(c.mutex);
  return c.initiative;
}
std::optional<PhaseCommands> installed_lifecycle() {
  Cells& c = cells();
  std::lock_guard lock(c.mutex);
  return c.lifecycle;
}
std::optional<std::string> installed_scratch_dir() {
  Cells& c = cells();
  std::lock_guard lock(c.mutex);
  return c.scratch;
}
std::optional<std::string> installed_build_dir() {
  Cells& c = cells();
  std::lock_guard lock(c.mutex);
  return c.build;
}

}  // namespace zirm::config
