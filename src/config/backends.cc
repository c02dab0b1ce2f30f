/*
 * Backend configuration helpers: the fixed tier list, display names of backend kinds, validation
 * of a reasoning ladder and of backend names, the default Ollama entry (optionally taking its
 * endpoint from OLLAMA_HOST), parsing of operator and probe records, and recognition of a drop-in
 * marker and an older probe marker in an entry's provenance.
 */
#include "config/backends.h"

#include <set>

#include "common/text.h"
#include "common/utf8.h"
#include "config/environment.h"

namespace zirm::config {

std::vector<Tier> all_tiers() { return {Tier::Fast, Tier::Standard, Tier::Complex, Tier::Review}; }

std::string_view backend_kind_display(BackendKind kind) {
  static constexpr std::string_view kDisplay[] = {"Ollama", "Openai", "Embedded", "Anthropic"};
  // Indexed by the enumerator's value, so the table's order must follow BackendKind's.
  return kDisplay[static_cast<size_t>(kind)];
}

Status<std::string> check_reasoning_ladder(const std::vector<ReasoningEffort>& ladder) {
  bool ok = !ladder.empty();
  // A strict < rejects both repeated and decreasing steps. A single-step ladder passes; an empty
  // one fails.
  for (size_t i = 1; ok && i < ladder.size(); ++i) ok = ladder[i - 1] < ladder[i];
  if (!ok)
    return err(
        std::string("reasoning_effort must be nonempty, unique, and in increasing semantic order"));
  return Unit{};
}

CoreStatus validate_backend_names(const std::vector<BackendConfig>& backends) {
  std::set<std::string_view> seen;
  // Positions in the message count from 1.
  uint64_t position = 1;
  for (const BackendConfig& b : backends) {
    if (trim_white_space(b.name).empty()) {
      return err(CoreError::config(
          "backend #" + u64_text(position) +
          " has no name — every [[backends]] entry needs a unique `name` (selection, "
          "overrides, and card bindings are name-based)"));
    }
    // Names are compared exactly. `seen` holds views into `backends`, which outlive the call.
    if (!seen.insert(b.name).second) {
      return err(CoreError::config(
          "two backends share the name `" + b.name +
          "` — backend selection is name-based everywhere (default_backend, $ZIRM_PROVIDER, "
          "--backend-*, card bindings), so a duplicate can activate the wrong card; rename one"));
    }
    ++position;
  }
  return Unit{};
}

BackendConfig default_backend_entry(std::optional<std::string_view> ollama_host) {
  BackendConfig b;
  b.name = "ollama";
  // An absent, empty or non-UTF-8 host falls back to kLocalOllamaUrl.
  const bool usable = ollama_host && !ollama_host->empty() && is_utf8(*ollama_host);
  b.endpoint = usable ? std::string(*ollama_host) : std::string(kLocalOllamaUrl);
  b.model = "llama3.1:8b";
  b.tiers = all_tiers();
  b.kind = BackendKind::Ollama;
  return b;
}

BackendConfig default_backend_entry_from_environment() {
  const std::optional<std::string> host = config_env("OLLAMA_HOST");
  return default_backend_entry(host ? std::optional<std::string_view>(*host) : std::nullopt);
}

CoreResult<BackendConfig> parse_operator_record(std::string text) {
  return read_document(kBackendConfig, std::move(text));
}

CoreResult<BackendProbeRecord> parse_probe_record(std::string text) {
  return read_document(kBackendProbeRecord, std::move(text));
}

CoreResult<std::optional<ProvenanceSource>> read_dropin_marker(const toml::Document& doc) {
  std::optional<toml::Item> item = doc.root().find("record");
  // A document without a "record" key gives no marker and no error.
  if (!item) return std::optional<ProvenanceSource>();
  auto source = read(kProvenanceSource, Node(*item));
  if (!source.ok()) {
    CoreError e = std::move(source).error();
    // The read error is prefixed with "record" so that it names the key it came from.
    e.prefix("record");
    return err(std::move(e));
  }
  return std::optional<ProvenanceSource>(source.value());
}

bool carries_old_probe_marker(const BackendConfig& entry) {
  static constexpr std::string_view kHead = "zirm adopt v";
  static constexpr std::string_view kTail = " (probed; delete this file to reset)";
  if (!entry.provenance || !entry.provenance->source) return false;
  const std::string_view s = *entry.provenance->source;
  // Requires the text to be strictly longer than head plus tail, so at least one character lies
  // between them.
  return s.size() > kHead.size() + kTail.size() && s.starts_with(kHead) && s.ends_with(kTail);
}

}  // namespace zirm::config
