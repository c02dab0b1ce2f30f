/*
 * Gathers backend configurations into a BackendStaging, merges probe overlays and command-line
 * overrides into them, and picks the backend to route to. load_backend_dropins reads drop-in
 * files: operator records are staged by name through stage_backend, while valid probe records wait
 * in stage.pending until attach_probe_overlay binds each one to the single staged backend with the
 * same name and endpoint. apply_backend_overrides checks the --backend-* values, chooses a target
 * and stores the values on that entry. finish_staged_backends then applies overlay, overrides and
 * destination normalisation to every entry, in that order. stage.positions maps each name to its
 * index, or to kSeveralBackends once a name is staged twice, and every lookup refuses such shared
 * names. The process-wide overrides slot and the warning set each have their own mutex.
 */
#include "config/internal/staging.h"

#include <mutex>
#include <set>

#include "common/diagnostics.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "config/environment.h"
#include "config/internal/dropins.h"

namespace zirm::config {

namespace {

// Guards the function-local overrides slot; backend_overrides returns a copy taken under the lock,
// so callers never hold a reference into the slot.
std::mutex g_slot_mutex;
std::optional<BackendOverrides>& slot() {
  static std::optional<BackendOverrides> value;
  return value;
}

// An absent string and an empty one are treated alike.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A backend reached through a model file rather than an endpoint.
bool model_path_destination(const BackendConfig& b) {
  return b.endpoint.empty() && non_empty(b.model_path);
}

// Quotes the staged names in staging order, duplicates included; for staged a and b the result is
// ["a", "b"].
std::string names_list(const BackendStaging& stage) {
  std::string out = "[";
  for (size_t i = 0; i < stage.staged.size(); ++i) {
    out += (i ? ", \"" : "\"") + stage.staged[i].backend.name + "\"";
  }
  return out + "]";
}

}  // namespace

// Empty means equal to a default-constructed BackendOverrides, that is, no flag was given;
// apply_backend_overrides then leaves the stage untouched.
bool BackendOverrides::empty() const { return *this == BackendOverrides{}; }

void set_backend_overrides(std::optional<BackendOverrides> overrides) {
  std::lock_guard lock(g_slot_mutex);
  slot() = std::move(overrides);
}

std::optional<BackendOverrides> backend_overrides() {
  std::lock_guard lock(g_slot_mutex);
  return slot();
}

void warn_once(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> emitted;
  {
    std::lock_guard lock(mutex);
    // The insert decides under the lock whether the message is new. Emitting happens after the
    // lock is released, and a repeated message stays silent for the rest of the process.
    if (!emitted.insert(message).second) return;
  }
  emit(Diagnostic{"warn", "zirm_core::config::backend", message, {{"message", message}}});
}

// A name's first staging records its index; any later one turns the name into kSeveralBackends
// while both entries stay in staged. Staging a, b, a leaves three entries, with b at 1 and a
// marked shared.
void stage_backend(BackendStaging& stage, BackendConfig backend) {
  auto [it, fresh] =
      stage.positions.try_emplace(backend.name, static_cast<ptrdiff_t>(stage.staged.size()));
  if (!fresh) it->second = kSeveralBackends;
  stage.staged.push_back(StagedBackend{std::move(backend), std::nullopt, std::nullopt});
}

// Returns the entry's index or one of the sentinels kNoBackend and kSeveralBackends, which callers
// must test before indexing staged.
ptrdiff_t find_staged_backend(const BackendStaging& stage, const std::string& name) {
  auto it = stage.positions.find(name);
  return it == stage.positions.end() ? kNoBackend : it->second;
}

namespace {

// Stages an operator record already read from `path`.
void stage_operator_entry(BackendStaging& stage, const std::string& path, const std::string& stem,
                          BackendConfig backend) {
  // The file stem, not any name written inside the file, names the backend.
  backend.name = stem;
  const bool endpoint = !backend.endpoint.empty(), model_path = non_empty(backend.model_path);
  // Exactly one destination is required; a record with both or neither is skipped with a warning
  // and nothing is staged.
  if (endpoint && model_path) {
    warn_once(
        path + ": skipping backend drop-in: backend `" + stem +
        "` declares BOTH an endpoint and a model_path — a backend has ONE destination; remove one");
    return;
  }
  if (!endpoint && !model_path) {
    warn_once(path + ": skipping backend with neither endpoint nor model_path");
    return;
  }
  // The flag is set once the record's destination is valid, even when the merge is then refused
  // for a shared name.
  stage.operator_dropin_staged = true;
  const ptrdiff_t at = find_staged_backend(stage, stem);
  if (at == kSeveralBackends) {
    warn_once(path + ": several staged backends share this name — drop-in not merged");
  } else if (at == kNoBackend) {
    stage_backend(stage, std::move(backend));
  } else {
    // The drop-in replaces the staged backend wholesale, and the entry's overlay and overrides
    // start over as empty.
    stage.staged[static_cast<size_t>(at)] =
        StagedBackend{std::move(backend), std::nullopt, std::nullopt};
  }
}

}  // namespace

void stage_operator_backend(BackendStaging& stage, const std::string& path, const std::string& stem,
                            const toml::Document& doc) {
  // A file that does not read as a backend configuration is skipped, with the error shown against
  // the file's text.
  auto read = config::read(kBackendConfig, Node(doc.root()));
  if (!read.ok()) {
    warn_once(path + ": skipping malformed backend file: " + read.error().display(doc.text()));
    return;
  }
  stage_operator_entry(stage, path, stem, std::move(read).value());
}

void validate_probe_record(BackendStaging& stage, const std::string& path, const std::string& stem,
                           const toml::Document& doc) {
  auto read = config::read(kBackendProbeRecord, Node(doc.root()));
  std::string reason;
  // The first rule broken gives the reason: an unreadable record, an endpoint that is blank after
  // trimming, a model without instance serving, or operator-owned tiers.
  if (!read.ok()) {
    reason = "not a valid probe record: " + read.error().display(doc.text());
  } else if (trim_white_space(read->endpoint).empty()) {
    reason = "probe record has no endpoint (the association key)";
  } else if (read->model && read->serving != ServingMode::Instance) {
    reason =
        "probe record carries a model without serving = \"instance\" — only an instance's model is "
        "backend truth";
  } else if (!read->tiers.empty()) {
    reason =
        "probe record carries operator-owned field `tiers` — a probe overlay may hold only "
        "endpoint/kind/api/serving (plus an instance's model)";
  }
  if (!reason.empty()) {
    warn_once(path +
              ": invalid probe record — not overlaid (delete the file to re-probe): " + reason);
    return;
  }
  // A valid record only waits in pending, keyed by the file stem; attach_probe_overlay decides
  // later whether it names and matches a staged backend.
  BackendProbeRecord& r = read.value();
  stage.pending.push_back(ProbeOverlay{path, stem, r.endpoint, r.kind, r.api, r.serving, r.model});
}

// Files that cannot be decoded, parsed or marked are skipped, most with a warning, and loading
// goes on. Only an old-marker file whose contents cannot be attributed aborts with an error;
// earlier files stay staged and later files are not read.
CoreStatus load_backend_dropins(Os& os, BackendStaging& stage, const std::string& dir) {
  for (const std::string& path : toml_dropin_entries(os, dir)) {
    const std::string stem = dropin_stem(path);
    // Stems that are not valid UTF-8, and files that cannot be read, are skipped without a
    // warning.
    if (!is_utf8(stem)) continue;
    auto file = read_text_file(os, path, kMaxDropinFileBytes);
    if (!file.ok()) continue;
    // Parsed once; each reader reads the same document.
    auto parsed = toml::Document::parse(file.value());
    if (!parsed.ok()) {
      warn_once(path +
                ": skipping malformed backend file: " + parsed.error().display(file.value()));
      continue;
    }
    const toml::Document& doc = parsed.value();
    auto marker = read_dropin_marker(doc);
    if (!marker.ok()) {
      warn_once(path + ": skipping malformed backend file: " + marker.error().display(doc.text()));
      continue;
    }
    // An explicit record marker decides how the file is read; any other marker value falls through
    // to the legacy checks below, which first read the file as a plain backend configuration.
    if (marker.value() == ProvenanceSource::OperatorV1) {
      stage_operator_backend(stage, path, stem, doc);
      continue;
    }
    if (marker.value() == ProvenanceSource::ProbeV1) {
      validate_probe_record(stage, path, stem, doc);
      continue;
    }
    auto entry = config::read(kBackendConfig, Node(doc.root()));
    if (!entry.ok()) {
      warn_once(path + ": skipping malformed backend file: " + entry.error().display(doc.text()));
      continue;
    }
    // A file without a record marker or the old probe marker is staged as an operator record.
    if (!carries_old_probe_marker(entry.value())) {
      stage_operator_entry(stage, path, stem, std::move(entry).value());
      continue;
    }
    auto probe = config::read(kBackendProbeRecord, Node(doc.root()));
    // An old-marker file whose raw contents read as a probe record with no model and no tiers is
    // treated as a probe record; validate_probe_record reads it again and may still reject it with
    // a warning.
    if (probe.ok() && !probe->model && probe->tiers.empty()) {
      validate_probe_record(stage, path, stem, doc);
      continue;
    }
    const BackendConfig& e = entry.value();
    // Describes what conflicts with the marker; the first true test wins, so a file with both a
    // model and a card is reported as having both.
    const char* what = e.model && e.card ? "a model and a card"
                       : e.model         ? "a model"
                       : e.card          ? "a card"
                       : !probe.ok()     ? "keys outside the old probe cache's raw shape"
                                         : "operator fields beside the probe marker";
    return err(CoreError::config(
        path + ": this backend drop-in carries the old zirm-adopt probe marker but also " + what +
        " — written by an older zirm, its declarations cannot be attributed: as an operator record "
        "(A) they "
        "replace the configured backend wholesale; as a probe overlay (B) they are per-session "
        "residue that "
        "must be discarded. Refusing to guess — delete the file to re-probe, or add `record = "
        "\"operator_v1\"` to claim it as configuration."));
  }
  return Unit{};
}

void attach_probe_overlay(BackendStaging& stage) {
  // Moving pending out and then clearing it leaves stage.pending empty, so a second call attaches
  // nothing twice; a moved-from vector is only known to be valid, not empty.
  std::vector<ProbeOverlay> pending = std::move(stage.pending);
  stage.pending.clear();
  for (ProbeOverlay& o : pending) {
    const ptrdiff_t at = find_staged_backend(stage, o.name);
    if (at == kNoBackend) {
      warn_once(o.path +
                ": probe record names an unconfigured backend — ignored (delete the file)");
      continue;
    }
    if (at == kSeveralBackends) {
      warn_once(o.path + ": several staged backends share this name — probe record not attached");
      continue;
    }
    StagedBackend& entry = stage.staged[static_cast<size_t>(at)];
    // The configured endpoint must be non-empty and textually equal to the probed one, so a
    // model_path backend never takes a probe overlay. When two records attach to one backend, the
    // later one replaces the earlier.
    if (entry.backend.endpoint.empty() || entry.backend.endpoint != o.endpoint) {
      warn_once(o.path +
                ": probe record's destination does not match the configured backend (configured=" +
                entry.backend.endpoint + ", probed=" + o.endpoint + ") — not overlaid");
      continue;
    }
    entry.overlay = std::move(o);
  }
}

namespace {

// Only the overlay fields that are set replace the configuration; the probed model is taken only
// when the overlay itself says serving is instance.
void apply_overlay(const ProbeOverlay& o, BackendConfig& b) {
  if (o.kind) b.kind = o.kind;
  if (o.api) b.api = o.api;
  if (o.serving) b.serving = o.serving;
  if (o.serving == ServingMode::Instance && o.model) b.model = o.model;
}

// An endpoint rules out the embedded kind, so that kind is cleared. A backend with only a
// model_path is forced to kind embedded and serving instance, whatever the overlay or overrides
// set before.
void normalise_destination(BackendConfig& b) {
  if (!b.endpoint.empty() && b.kind == BackendKind::Embedded) b.kind.reset();
  if (model_path_destination(b)) {
    b.kind = BackendKind::Embedded;
    b.serving = ServingMode::Instance;
  }
}

// Counts a flag as present even when its string is empty; check_override_flags refuses empty ones
// before this matters.
bool gives_destination(const BackendOverrides& o) {
  return o.url.has_value() || o.model_path.has_value();
}

}  // namespace

// The backend as finish_staged_backends would produce it without overrides: configuration, then
// any attached overlay, then normalisation.
BackendConfig effective_backend(const StagedBackend& entry) {
  BackendConfig b = entry.backend;
  if (entry.overlay) apply_overlay(*entry.overlay, b);
  normalise_destination(b);
  return b;
}

void overlay_backend_fields(const BackendOverrides& o, BackendConfig& b) {
  // A destination flag replaces the destination as a whole. For example, a configured endpoint
  // with --backend-model-path p ends with no endpoint and model_path p, never with both.
  if (gives_destination(o)) {
    b.endpoint.clear();
    b.model_path.reset();
  }
  if (o.url) b.endpoint = *o.url;
  if (o.model) b.model = o.model;
  if (o.model_path) b.model_path = o.model_path;
  if (o.kind) b.kind = o.kind;
  if (o.serving) b.serving = o.serving;
  if (o.tiers) b.tiers = *o.tiers;
  if (o.api) b.api = o.api;
  if (o.api_key_file) b.api_key_file = o.api_key_file;
  if (o.api_key_env) b.api_key_env = o.api_key_env;
  if (o.host) b.host = o.host;
  if (o.card) b.card = o.card;
  if (o.managed) b.managed = o.managed;
  if (o.engine) b.engine = o.engine;
  if (o.slots) b.slots = *o.slots;
}

// Attaches the pending overlays first, then for each staged entry applies overlay, overrides and
// normalisation in that order, so override flags win over probed values.
std::vector<BackendConfig> finish_staged_backends(BackendStaging& stage) {
  attach_probe_overlay(stage);
  std::vector<BackendConfig> out;
  out.reserve(stage.staged.size());
  for (StagedBackend& entry : stage.staged) {
    BackendConfig b = entry.backend;
    const BackendOverrides* o = entry.overrides ? &*entry.overrides : nullptr;
    bool keep_overlay = true;
    // A destination override keeps the probe overlay only if it repeats the staged destination
    // exactly: --backend-url equal to the endpoint with no model_path on either side, or the same
    // model_path with an empty endpoint.
    if (o != nullptr && gives_destination(*o)) {
      const std::string url = o->url.value_or("");
      keep_overlay = url == b.endpoint && o->model_path == b.model_path;
    }
    if (entry.overlay && keep_overlay) apply_overlay(*entry.overlay, b);
    if (o != nullptr) {
      overlay_backend_fields(*o, b);
      // A backend given a destination by flag but carrying no tiers is given all tiers.
      if (gives_destination(*o) && b.tiers.empty()) b.tiers = all_tiers();
    }
    normalise_destination(b);
    out.push_back(std::move(b));
  }
  return out;
}

// Any endpoint makes a backend routable; a model_path does so only when the kind is unset or
// embedded.
bool is_routable(const BackendConfig& b) {
  if (!b.endpoint.empty()) return true;
  return non_empty(b.model_path) && (!b.kind || b.kind == BackendKind::Embedded);
}

// The selector is $ZIRM_PROVIDER when it is set, non-empty and valid UTF-8, else a non-empty
// default_backend. A selector picks the first backend of that name, routable or not, and never
// falls back. Without a selector, a lone backend is chosen if routable; otherwise the first openai
// backend with an endpoint wins, then the first routable one. For example, [embedded local, openai
// remote] selects index 1.
BackendSelection select_backend(const std::vector<BackendConfig>& backends,
                                const std::optional<std::string>& default_backend) {
  std::optional<std::string> selector;
  if (std::optional<std::string> v = config_env("ZIRM_PROVIDER"); v && !v->empty() && is_utf8(*v)) {
    selector = std::move(v);
  } else if (non_empty(default_backend)) {
    selector = default_backend;
  }
  if (selector) {
    for (size_t i = 0; i < backends.size(); ++i) {
      if (backends[i].name != *selector) continue;
      if (is_routable(backends[i])) return Selected{i};
      return SelectedUnroutable{*selector};
    }
    return UnknownName{*selector};
  }
  if (backends.size() == 1)
    return is_routable(backends[0]) ? BackendSelection(Selected{0}) : NothingRoutable{};
  for (size_t i = 0; i < backends.size(); ++i) {
    if (backends[i].kind == BackendKind::Openai && !backends[i].endpoint.empty())
      return Selected{i};
  }
  for (size_t i = 0; i < backends.size(); ++i) {
    if (is_routable(backends[i])) return Selected{i};
  }
  return NothingRoutable{};
}

namespace {

// Every refusal of the overrides is a configuration error.
Err<CoreError> refuse(std::string message) { return err(CoreError::config(std::move(message))); }

std::string shared_name(const std::string& name) {
  return "--backend-* targets `" + name + "`, which several backends share — rename one";
}

// The flags against one another, before any backend is looked at.
CoreStatus check_override_flags(const BackendOverrides& o) {
  // Checks only the flags against one another; an empty destination string or a blank model is
  // refused rather than read as clearing the field.
  const bool embedded_kind = o.kind == BackendKind::Embedded;
  if (o.url && o.url->empty())
    return refuse("--backend-url is empty — give a URL or omit the flag");
  if (o.model_path && o.model_path->empty()) {
    return refuse("--backend-model-path is empty — give a path or omit the flag");
  }
  if (o.model && trim_white_space(*o.model).empty()) {
    return refuse(
        "--backend-model is empty — give a model or omit the flag (there is no implicit clear: the "
        "flattened route "
        "would serve server-decides while the receipt fell back to the stale declared model)");
  }
  if (o.url && o.model_path) {
    return refuse(
        "--backend-url and --backend-model-path are mutually exclusive — a backend has ONE "
        "destination (an HTTP endpoint, or an embedded artifact path)");
  }
  if (o.url && embedded_kind) {
    return refuse(
        "--backend-url with --backend-kind embedded is contradictory — an embedded backend has no "
        "endpoint; use --backend-model-path");
  }
  if (o.model_path && o.kind && !embedded_kind) {
    return refuse("--backend-model-path with --backend-kind " +
                  std::string(backend_kind_display(*o.kind)) +
                  " is contradictory — a model_path destination is an embedded backend");
  }
  if (o.model_path && o.serving == ServingMode::Multiplexer) {
    return refuse(
        "--backend-model-path with --backend-serving multiplexer is contradictory — an embedded "
        "(model_path) backend serves exactly one artifact (instance)");
  }
  return Unit{};
}

// Destination mode: the backend named (else `cli`), staged or new, becomes the only one staged, at
// index 0.
CoreResult<size_t> stage_destination_target(BackendStaging& stage, const BackendOverrides& o) {
  // Destination mode discards every other staged backend and rebuilds positions with the target at
  // 0. An existing target keeps its attached overlay because the whole entry is moved, and pending
  // probe records are left for attach_probe_overlay.
  const std::string name = o.name.value_or("cli");
  const ptrdiff_t at = find_staged_backend(stage, name);
  if (at == kSeveralBackends) return refuse(shared_name(name));
  StagedBackend entry;
  if (at == kNoBackend) {
    entry.backend.name = name;
  } else {
    entry = std::move(stage.staged[static_cast<size_t>(at)]);
  }
  stage.staged.clear();
  stage.positions.clear();
  stage.positions.emplace(entry.backend.name, 0);
  stage.staged.push_back(std::move(entry));
  return size_t{0};
}

// Field-only mode edits an existing, routable backend: the one --backend-name names, else the one
// the selection designates.
CoreResult<size_t> find_field_only_target(const BackendStaging& stage,
                                          const std::vector<BackendConfig>& effective,
                                          const BackendOverrides& o,
                                          const std::optional<std::string>& default_backend) {
  // An explicit name must resolve to exactly one staged backend whose effective form is routable.
  if (o.name) {
    const ptrdiff_t at = find_staged_backend(stage, *o.name);
    if (at == kNoBackend) {
      return refuse("--backend-name `" + *o.name +
                    "` matches no configured backend (configured: " + names_list(stage) +
                    ") — a field-only --backend-* edits an existing backend; add --backend-url to "
                    "define a new one");
    }
    if (at == kSeveralBackends) return refuse(shared_name(*o.name));
    const auto target = static_cast<size_t>(at);
    if (!is_routable(effective[target])) {
      return refuse("--backend-name `" + *o.name +
                    "` names a backend with neither an endpoint nor a model_path — a field-only "
                    "--backend-* cannot "
                    "route it; give it a destination (--backend-url / --backend-model-path) or fix "
                    "the backend");
    }
    return target;
  }
  // Otherwise the target is whatever select_backend chooses over the effective backends; each
  // other outcome gets its own refusal, with NothingRoutable as the last.
  BackendSelection s = select_backend(effective, default_backend);
  if (auto* sel = std::get_if<Selected>(&s)) return sel->index;
  if (auto* un = std::get_if<SelectedUnroutable>(&s)) {
    return refuse("--backend-* targets `" + un->name +
                  "` (named by $ZIRM_PROVIDER or default_backend), which has neither an endpoint "
                  "nor a model_path — a "
                  "field-only --backend-* cannot route it; give it a destination (--backend-url / "
                  "--backend-model-path) or fix the backend");
  }
  if (auto* unknown = std::get_if<UnknownName>(&s)) {
    return refuse(
        "--backend-* would apply to the selected backend, but $ZIRM_PROVIDER/default_backend "
        "names `" +
        unknown->name +
        "`, which matches no configured backend (it may name a provider, which --backend-* "
        "cannot edit) — "
        "fix the selector or name a backend with --backend-name");
  }
  return refuse(
      "--backend-* has no backend to apply to — nothing configured is routable; name one "
      "with --backend-name or define one with --backend-url");
}

// A field-only edit keeps the target's destination, so the kind and serving it sets must suit it.
CoreStatus check_fields_suit_destination(const BackendConfig& t, const BackendOverrides& o) {
  // The kind and serving flags are judged against the target's existing destination, since
  // field-only mode cannot change it.
  const bool embedded_kind = o.kind == BackendKind::Embedded;
  const bool path_only = model_path_destination(t);
  if (embedded_kind && !t.endpoint.empty()) {
    return refuse("--backend-kind embedded on `" + t.name +
                  "` is contradictory — its destination is an HTTP endpoint; retarget with "
                  "--backend-model-path or pick "
                  "an HTTP kind");
  }
  if (o.kind && !embedded_kind && path_only) {
    return refuse("--backend-kind " + std::string(backend_kind_display(*o.kind)) + " on `" +
                  t.name +
                  "` is contradictory — its destination is an embedded model_path; retarget with "
                  "--backend-url or keep "
                  "kind embedded");
  }
  if (o.serving == ServingMode::Multiplexer && path_only) {
    return refuse("--backend-serving multiplexer on `" + t.name +
                  "` is contradictory — an embedded (model_path) backend serves exactly one "
                  "artifact (instance); "
                  "retarget with --backend-url for a multiplexer");
  }
  return Unit{};
}

// An edit of the selected backend must leave it the one selected: the selection is made again over
// the edited backends.
CoreStatus check_selection_kept(const std::vector<BackendConfig>& effective, size_t target,
                                const BackendOverrides& o,
                                const std::optional<std::string>& default_backend) {
  // Works on a copy: the flags are applied to the target and the selection is run again. For
  // example, if the target won as the first openai backend and the edit changes its kind, a later
  // openai backend would win, so the edit is refused.
  std::vector<BackendConfig> edited = effective;
  overlay_backend_fields(o, edited[target]);
  BackendSelection again = select_backend(edited, default_backend);
  auto* sel = std::get_if<Selected>(&again);
  if (sel == nullptr || sel->index != target) {
    return refuse("--backend-* would edit `" + effective[target].name +
                  "` (the currently selected backend), but the edit changes which backend the "
                  "shared precedence "
                  "selects — name the target explicitly with --backend-name");
  }
  return Unit{};
}

CoreResult<size_t> field_only_target(const BackendStaging& stage, const BackendOverrides& o,
                                     const std::optional<std::string>& default_backend) {
  std::vector<BackendConfig> effective;
  // Effective backends include any attached overlay but no overrides. The selection check is
  // skipped when --backend-name names the target explicitly.
  for (const StagedBackend& e : stage.staged) effective.push_back(effective_backend(e));
  ZIRM_ASSIGN_OR_RETURN(const size_t target,
                        find_field_only_target(stage, effective, o, default_backend));
  ZIRM_TRY(check_fields_suit_destination(effective[target], o));
  if (!o.name) ZIRM_TRY(check_selection_kept(effective, target, o, default_backend));
  return target;
}

}  // namespace

// Returns no index when no flag is given, otherwise the index of the staged entry that carries the
// overrides. The flags are checked first; then a destination flag selects destination mode, and
// its absence selects field-only mode.
CoreResult<std::optional<size_t>> apply_backend_overrides(
    BackendStaging& stage, const BackendOverrides& o,
    const std::optional<std::string>& default_backend) {
  if (o.empty()) return std::optional<size_t>();
  ZIRM_TRY(check_override_flags(o));
  size_t target = 0;
  if (gives_destination(o)) {
    ZIRM_ASSIGN_OR_RETURN(target, stage_destination_target(stage, o));
  } else {
    ZIRM_ASSIGN_OR_RETURN(target, field_only_target(stage, o, default_backend));
  }
  // Only the overrides are stored here; finish_staged_backends applies them.
  stage.staged[target].overrides = o;
  std::vector<BackendConfig> names;
  // Names are validated over the staging as it now stands, including a new backend created by
  // destination mode.
  for (const StagedBackend& e : stage.staged) names.push_back(e.backend);
  ZIRM_TRY(validate_backend_names(names));
  return std::optional<size_t>(target);
}

}  // namespace zirm::config
