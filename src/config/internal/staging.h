// The backend list of a resolution, assembled in a stage: the configured backends, the backend
// drop-in files (operator records that add or replace a backend, probe records whose facts are
// overlaid onto the backend they name), the built-in default backend when nothing is configured,
// and the command-line backend overrides; then the selection rule that names the backend the
// shared precedence designates.
//
// A stage lives for one resolution on the calling thread. The override slot and the set of
// backend messages already emitted are the only state shared in the process, each under its
// mutex. Messages about skipped files are diagnostics (target "zirm_core::config::backend"), each
// text at most once per process.
#ifndef ZIRM_CONFIG_INTERNAL_STAGING_H_
#define ZIRM_CONFIG_INTERNAL_STAGING_H_

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/os.h"
#include "common/result.h"
#include "config/backends.h"
#include "config/core_error.h"
#include "toml/document.h"

namespace zirm::config {

// Optional backend field values given on the command line (flags --backend-name, --backend-url,
// --backend-model, --backend-model-path, --backend-kind, --backend-serving, and further fields).
struct BackendOverrides {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> model;
  std::optional<std::string> model_path;
  std::optional<BackendKind> kind;
  std::optional<ServingMode> serving;
  std::optional<std::vector<Tier>> tiers;
  std::optional<OpenAiApi> api;
  std::optional<std::string> api_key_file;
  std::optional<std::string> api_key_env;
  std::optional<std::string> host;
  std::optional<std::string> card;
  std::optional<ManagementMode> managed;
  std::optional<ServingEngine> engine;
  std::optional<uint64_t> slots;
  bool empty() const;
  bool operator==(const BackendOverrides&) const = default;
};

// The process-wide override slot: empty unless a host fills it. A resolution copies it once.
void set_backend_overrides(std::optional<BackendOverrides> overrides);
std::optional<BackendOverrides> backend_overrides();

// A probe's facts about a configured backend, named by the file's stem.
struct ProbeOverlay {
  std::string path;
  std::string name;
  std::string endpoint;
  std::optional<BackendKind> kind;
  std::optional<OpenAiApi> api;
  std::optional<ServingMode> serving;
  std::optional<std::string> model;  // only with serving instance
};

struct StagedBackend {
  BackendConfig backend;
  std::optional<ProbeOverlay> overlay;
  std::optional<BackendOverrides> overrides;
};

inline constexpr ptrdiff_t kNoBackend = -1, kSeveralBackends = -2;

// Entries join `staged` through stage_backend only, so that `positions` (name -> the one index,
// or kSeveralBackends) stays the index of their names and a lookup costs no pass over the stage.
struct BackendStaging {
  std::vector<StagedBackend> staged;
  std::vector<ProbeOverlay> pending;
  bool operator_dropin_staged = false;
  std::unordered_map<std::string, ptrdiff_t> positions;
};

// Emits `message` (target zirm_core::config::backend, field `message`) unless this process
// already emitted the same text.
void warn_once(const std::string& message);

void stage_backend(BackendStaging& stage, BackendConfig backend);
// Reads the `backends` drop-in directory `dir` (sorted by name). Fails only for a file carrying
// the old probe marker beside what a probe cannot have: "{path}: this backend drop-in carries the
// old zirm-adopt probe marker but also {what} — ..." (a Config error).
CoreStatus load_backend_dropins(Os& os, BackendStaging& stage, const std::string& dir);
// Stage one operator record, or queue one probe record, read from the drop-in file `path`.
void stage_operator_backend(BackendStaging& stage, const std::string& path, const std::string& stem,
                            const toml::Document& doc);
void validate_probe_record(BackendStaging& stage, const std::string& path, const std::string& stem,
                           const toml::Document& doc);
void attach_probe_overlay(BackendStaging& stage);
std::vector<BackendConfig> finish_staged_backends(BackendStaging& stage);

// None, the index of the one staged backend of that name, or several (-2).
ptrdiff_t find_staged_backend(const BackendStaging& stage, const std::string& name);
BackendConfig effective_backend(const StagedBackend& entry);
void overlay_backend_fields(const BackendOverrides& overrides, BackendConfig& backend);

// The destination and routability of a backend.
bool is_routable(const BackendConfig& backend);

struct Selected {
  size_t index;
};
struct SelectedUnroutable {
  std::string name;
};
struct UnknownName {
  std::string name;
};
struct NothingRoutable {};
using BackendSelection = std::variant<Selected, SelectedUnroutable, UnknownName, NothingRoutable>;
// The backend that ZIRM_PROVIDER, else `default_backend`, else the built-in preference designates.
BackendSelection select_backend(const std::vector<BackendConfig>& backends,
                                const std::optional<std::string>& default_backend);

// The command-line override step over the stage: nothing when `overrides` is empty, the index of
// the backend it targets, or the refusal (a Config error with its message).
CoreResult<std::optional<size_t>> apply_backend_overrides(
    BackendStaging& stage, const BackendOverrides& overrides,
    const std::optional<std::string>& default_backend);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_INTERNAL_STAGING_H_
