// The resolution of one user's configuration in one working directory: the global file and the
// project layer composed as value trees, with what a working directory may not set removed from
// the layers it controls; the backend checks and stage (staging.h); the drop-in directories; the
// command-line overrides; and, after success, the process-wide settings.
//
// Trust. A layer the working directory controls (the project file, and a "./zirm.toml" found by
// the search) may not set the machine sections, nor anything holding an endpoint, a key or a
// secret reference (the smart harness's `backend`, intake's `adjudicator`, the semantic context's
// `embeddings_endpoint`, secret references of MCP servers), nor the crew clamp; its permission
// presets may only narrow presets the user's own files define. A notice names what was ignored.
// The project's `.zirm` supplies bundle drop-ins only: backends, DGX nodes, crews and loadouts
// come from the configuration directory alone.
//
// Runs on the calling thread; reads the environment and the file system afresh on every call.
#ifndef ZIRM_CONFIG_RESOLVER_H_
#define ZIRM_CONFIG_RESOLVER_H_

#include <string>
#include <vector>

#include "common/os.h"
#include "config/core_error.h"
#include "config/document.h"
#include "config/migrate.h"
#include "toml/value.h"

namespace zirm::config {

// The twelve top-level keys that concern the machine.
inline constexpr std::string_view kMachineSections[] = {
    "providers", "lifecycle", "shell",   "backends", "default_backend", "discovery",
    "dgx",       "scratch",   "network", "crews",    "loadouts",        "tui"};

// Removes the machine sections from a layer table.
void strip_machine_sections(toml::Value& layer);
// Removes from a layer the working directory controls what it may not set, beyond the machine
// sections (permission presets are narrowed later, by narrow_permission_presets). Returns the
// dotted names of what was removed, in order, machine sections first.
std::vector<std::string> strip_untrusted(toml::Value& layer);
// Replaces the presets `merged` holds under the names `project` gives by their narrowing: a
// preset the trusted layers do not define is dropped; otherwise `readonly` can only be set, `deny`
// only grows, `exec_allow` only loses entries, `fs_read` only narrows and `max_calls` only falls.
// Returns the names of presets whose project value was not kept as written.
std::vector<std::string> narrow_permission_presets(toml::Value& merged,
                                                   const toml::Value& project_presets);

// Merges `overlay` into `base`: tables key by key at every depth, arrays appended in append mode,
// every other value replaced.
void merge_toml_tables(toml::Value& base, toml::Value overlay, bool append);

// The resolver, without installing the process-wide settings.
CoreResult<Config> resolve_with_overrides(Os& os, Notices& notices);
// The resolver, then install_process_settings on success.
CoreResult<Config> resolve_config(Os& os, Notices& notices);

// Publishes the process-wide settings of a resolved configuration: initiative (replaced every
// time), lifecycle commands, scratch and build directories and owned host suffixes (each set by
// the first resolution that offers a value).
void install_process_settings(const Config& config);
// The owned host suffixes `network` offers as endpoint locality takes them: each trimmed of white
// space and ASCII lower-cased, with "." put in front where it has none; blank ones are left out.
std::vector<std::string> owned_host_suffixes(const NetworkConfig& network);
// The suffixes the first resolution that offered any installed (owned_host_suffixes above).
std::vector<std::string> owned_host_suffixes();
std::optional<InitiativeConfig> installed_initiative();
std::optional<PhaseCommands> installed_lifecycle();
std::optional<std::string> installed_scratch_dir();
std::optional<std::string> installed_build_dir();

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_RESOLVER_H_
