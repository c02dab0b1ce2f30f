// The backends side of the configuration, part one: tiers, the enumerations of a backend, its
// capability block and reasoning-effort ladder, references to an endpoint, provenance, backend
// and provider entries, the backend drop-in records, the backend name checks and the built-in
// default backend entry.
//
// Each record and enumeration is declared once, beside its struct, and read and written by the
// section kernel (section_reader.h) from that declaration. Everything here is a constant or a pure
// function of its arguments; only default_backend_entry_from_environment reads the environment.
#ifndef ZIRM_CONFIG_BACKENDS_H_
#define ZIRM_CONFIG_BACKENDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section_reader.h"

namespace zirm::config {

// --- Tiers. ---

// The routing class of a model request.
enum class Tier : uint8_t { Fast, Standard, Complex, Review };
inline constexpr std::string_view kTierNames[] = {"FAST", "STANDARD", "COMPLEX", "REVIEW"};
inline constexpr auto kTier = plain_enumeration<Tier, kTierNames>();
// A tier list keeps order, repeats and emptiness as written.
inline constexpr auto kTierList = list_of(kTier);
// FAST, STANDARD, COMPLEX, REVIEW: the default tier order and the built-in backend's tiers.
std::vector<Tier> all_tiers();

// --- Enumerations of a backend. ---

enum class BackendKind : uint8_t { Ollama, Openai, Embedded, Anthropic };
inline constexpr Spelling kBackendKindSpellings[] = {
    {"ollama", 0},    {"openai", 1}, {"openai-compatible", 1}, {"vllm", 1}, {"embedded", 2},
    {"anthropic", 3}, {"claude", 3}};
inline constexpr std::string_view kBackendKindNames[] = {"ollama", "openai", "embedded",
                                                         "anthropic"};
inline constexpr auto kBackendKind =
    enumeration<BackendKind, kBackendKindSpellings, kBackendKindNames>();
// How the loader's messages show a kind: "Ollama", "Openai", "Embedded", "Anthropic".
std::string_view backend_kind_display(BackendKind kind);

enum class OpenAiApi : uint8_t { ChatCompletions, Responses };
inline constexpr Spelling kOpenAiApiSpellings[] = {
    {"chat", 0}, {"chat_completions", 0}, {"completions", 0}, {"responses", 1}};
inline constexpr std::string_view kOpenAiApiNames[] = {"chat_completions", "responses"};
inline constexpr auto kOpenAiApi = enumeration<OpenAiApi, kOpenAiApiSpellings, kOpenAiApiNames>();

enum class ServingMode : uint8_t { Multiplexer, Instance };
inline constexpr std::string_view kServingModeNames[] = {"multiplexer", "instance"};
inline constexpr auto kServingMode = plain_enumeration<ServingMode, kServingModeNames>();

enum class ManagementMode : uint8_t { Shared, Dedicated };
inline constexpr std::string_view kManagementModeNames[] = {"shared", "dedicated"};
inline constexpr auto kManagementMode = plain_enumeration<ManagementMode, kManagementModeNames>();

enum class ServingEngine : uint8_t { Ollama, Llamacpp, Vllm };
inline constexpr Spelling kServingEngineSpellings[] = {
    {"ollama", 0}, {"llama-cpp", 1}, {"llama.cpp", 1}, {"llamacpp", 1}, {"vllm", 2}};
inline constexpr std::string_view kServingEngineNames[] = {"ollama", "llamacpp", "vllm"};
inline constexpr auto kServingEngine =
    enumeration<ServingEngine, kServingEngineSpellings, kServingEngineNames>();

// --- Capabilities. ---

enum class ReasoningReplayScope : uint8_t { Never, CurrentUserTurn, FullHistory };
inline constexpr std::string_view kReasoningReplayScopeNames[] = {"never", "current_user_turn",
                                                                  "full_history"};
inline constexpr auto kReasoningReplayScope =
    plain_enumeration<ReasoningReplayScope, kReasoningReplayScopeNames>();

// Declared in semantic order: a ladder climbs it.
enum class ReasoningEffort : uint8_t { Minimal, Low, Medium, High };
inline constexpr std::string_view kReasoningEffortNames[] = {"minimal", "low", "medium", "high"};
inline constexpr auto kReasoningEffort =
    plain_enumeration<ReasoningEffort, kReasoningEffortNames>();
inline constexpr auto kReasoningEffortList = list_of(kReasoningEffort);

struct ChatCompletionsCapability {
  std::optional<bool> cognition;
  std::optional<bool> chat_template_kwargs;
  std::optional<bool> parallel_tool_calls;
  std::optional<bool> bounded_reasoning_continuation;
  bool operator==(const ChatCompletionsCapability&) const = default;
};
inline constexpr Field kChatCompletionsCapabilityFields[] = {
    optional<&ChatCompletionsCapability::cognition>("cognition", kBool),
    optional<&ChatCompletionsCapability::chat_template_kwargs>("chat_template_kwargs", kBool),
    optional<&ChatCompletionsCapability::parallel_tool_calls>("parallel_tool_calls", kBool),
    optional<&ChatCompletionsCapability::bounded_reasoning_continuation>(
        "bounded_reasoning_continuation", kBool),
};
inline constexpr auto kChatCompletionsCapability =
    record<ChatCompletionsCapability, kChatCompletionsCapabilityFields, UnknownKeys::Reject>(
        "struct ChatCompletionsCapability");

// A present ladder is non-empty and strictly increasing; every other list is refused with
// "reasoning_effort must be nonempty, unique, and in increasing semantic order".
Status<std::string> check_reasoning_ladder(const std::vector<ReasoningEffort>& ladder);

struct ResponsesCapability {
  std::optional<std::vector<ReasoningEffort>> reasoning_effort;
  bool operator==(const ResponsesCapability&) const = default;
};
inline constexpr Field kResponsesCapabilityFields[] = {
    optional<&ResponsesCapability::reasoning_effort>("reasoning_effort", kReasoningEffortList)
        .check<&check_reasoning_ladder>(),
};
inline constexpr auto kResponsesCapability =
    record<ResponsesCapability, kResponsesCapabilityFields, UnknownKeys::Reject>(
        "struct ResponsesCapability");

struct Capability {
  std::optional<bool> emits_leading_reasoning;
  std::optional<bool> thinking_default;
  std::optional<std::string> reasoning_content_field;
  std::optional<ReasoningReplayScope> reasoning_replay_scope;
  std::optional<ChatCompletionsCapability> chat_completions;
  std::optional<ResponsesCapability> responses;
  bool operator==(const Capability&) const = default;
};
inline constexpr Field kCapabilityFields[] = {
    optional<&Capability::emits_leading_reasoning>("emits_leading_reasoning", kBool),
    optional<&Capability::thinking_default>("thinking_default", kBool),
    optional<&Capability::reasoning_content_field>("reasoning_content_field", kText),
    optional<&Capability::reasoning_replay_scope>("reasoning_replay_scope", kReasoningReplayScope),
    optional<&Capability::chat_completions>("chat_completions", kChatCompletionsCapability),
    optional<&Capability::responses>("responses", kResponsesCapability),
};
inline constexpr auto kCapability =
    record<Capability, kCapabilityFields, UnknownKeys::Reject>("struct Capability");

// --- References to an endpoint. ---

// A model endpoint named directly (the smart harness's `backend`, intake's `adjudicator`).
struct BackendRef {
  std::optional<std::string> endpoint;
  std::optional<std::string> model;
  std::optional<BackendKind> kind;
  std::optional<std::string> api_key_env;
  std::optional<std::string> api_key_file;
  bool operator==(const BackendRef&) const = default;
};
inline constexpr Field kBackendRefFields[] = {
    optional<&BackendRef::endpoint>("endpoint", kText),
    optional<&BackendRef::model>("model", kText),
    optional<&BackendRef::kind>("kind", kBackendKind),
    optional<&BackendRef::api_key_env>("api_key_env", kText),
    optional<&BackendRef::api_key_file>("api_key_file", kText),
};
inline constexpr auto kBackendRef =
    record<BackendRef, kBackendRefFields, UnknownKeys::Reject>("struct BackendRef");

// --- Provenance. ---

// Where a backend entry came from. An entry written by the older probe tool carries a `source`
// "zirm adopt v{version} (probed; delete this file to reset)" (carries_old_probe_marker).
struct BackendProvenance {
  std::optional<std::string> source;
  std::optional<std::string> probed;
  std::optional<bool> derived_serving;
  bool operator==(const BackendProvenance&) const = default;
};
inline constexpr Field kBackendProvenanceFields[] = {
    optional<&BackendProvenance::source>("source", kText),
    optional<&BackendProvenance::probed>("probed", kText),
    optional<&BackendProvenance::derived_serving>("derived_serving", kBool),
};
inline constexpr auto kBackendProvenance =
    record<BackendProvenance, kBackendProvenanceFields>("struct BackendProvenance");

// The provenance of a backend probe record: the same keys, none other accepted.
struct ProbeProvenanceV1 {
  std::optional<std::string> source;
  std::optional<std::string> probed;
  std::optional<bool> derived_serving;
  bool operator==(const ProbeProvenanceV1&) const = default;
};
inline constexpr Field kProbeProvenanceV1Fields[] = {
    optional<&ProbeProvenanceV1::source>("source", kText),
    optional<&ProbeProvenanceV1::probed>("probed", kText),
    optional<&ProbeProvenanceV1::derived_serving>("derived_serving", kBool),
};
inline constexpr auto kProbeProvenanceV1 =
    record<ProbeProvenanceV1, kProbeProvenanceV1Fields, UnknownKeys::Reject>(
        "struct ProbeProvenanceV1");

// The marker `record` of a backend drop-in file.
enum class ProvenanceSource : uint8_t { OperatorV1, ProbeV1 };
inline constexpr std::string_view kProvenanceSourceNames[] = {"operator_v1", "probe_v1"};
inline constexpr auto kProvenanceSource =
    plain_enumeration<ProvenanceSource, kProvenanceSourceNames>();

// --- Backend entries. ---

// `slots`: an unsigned size that is never zero ("a nonzero usize").
inline constexpr IntegerRange kSlotsRange{false, 1, UINT64_MAX, 8};
inline constexpr TypedCodec<uint64_t> kSlots{
    Codec{read_integer, write_integer, &kSlotsRange, "a nonzero usize"}};

struct BackendConfig {
  std::string name;
  std::string endpoint;
  uint64_t slots = 1;
  std::optional<std::string> model;
  std::optional<std::string> model_path;
  std::vector<Tier> tiers;
  std::optional<BackendKind> kind;
  std::optional<OpenAiApi> api;
  std::optional<std::string> api_key_file;
  std::optional<std::string> api_key_env;
  std::optional<ServingMode> serving;
  std::optional<ManagementMode> managed;
  std::optional<ServingEngine> engine;
  std::optional<std::string> host;
  std::optional<bool> coexist;
  std::optional<double> ram_gib;  // an integer reads as its nearest double
  std::optional<std::string> card;
  std::optional<Capability> capability;
  std::optional<BackendProvenance> provenance;
  bool operator==(const BackendConfig&) const = default;
};
inline constexpr Field kBackendConfigFields[] = {
    field<&BackendConfig::name>("name", kText),
    field<&BackendConfig::endpoint>("endpoint", kText),
    field<&BackendConfig::slots>("slots", kSlots).writing(Writing::WhenNotDefault),
    optional<&BackendConfig::model>("model", kText),
    optional<&BackendConfig::model_path>("model_path", kText),
    field<&BackendConfig::tiers>("tiers", kTierList),
    optional<&BackendConfig::kind>("kind", kBackendKind),
    optional<&BackendConfig::api>("api", kOpenAiApi),
    optional<&BackendConfig::api_key_file>("api_key_file", kText),
    optional<&BackendConfig::api_key_env>("api_key_env", kText),
    optional<&BackendConfig::serving>("serving", kServingMode),
    optional<&BackendConfig::managed>("managed", kManagementMode),
    optional<&BackendConfig::engine>("engine", kServingEngine),
    optional<&BackendConfig::host>("host", kText),
    optional<&BackendConfig::coexist>("coexist", kBool),
    optional<&BackendConfig::ram_gib>("ram_gib", kF64),
    optional<&BackendConfig::card>("card", kText),
    optional<&BackendConfig::capability>("capability", kCapability),
    optional<&BackendConfig::provenance>("provenance", kBackendProvenance),
};
inline constexpr auto kBackendConfig =
    record<BackendConfig, kBackendConfigFields>("struct BackendConfig");
inline constexpr auto kBackendList = list_of(kBackendConfig);

// Every entry has a non-blank name (trimmed of Unicode white space) and no two share a name
// (compared untrimmed, byte for byte); the first entry in list order that fails either test gives
// the refusal, a Config error: "backend #{position} has no name — ..." or "two backends share the
// name `{name}` — ...".
CoreStatus validate_backend_names(const std::vector<BackendConfig>& backends);

// The built-in default backend entry: "ollama", model "llama3.1:8b", every tier, kind ollama, at
// `ollama_host` when it is given, valid UTF-8 and not empty, else at the local Ollama port.
BackendConfig default_backend_entry(std::optional<std::string_view> ollama_host);
// The same with the value of OLLAMA_HOST in the environment in force (config_env).
BackendConfig default_backend_entry_from_environment();
// The plain-HTTP base URL of the local host's Ollama port.
inline constexpr std::string_view kLocalOllamaUrl = "http://127.0.0.1:11434";

// --- Providers. ---

struct ProviderConfig {
  std::string name;
  std::string command;
  std::optional<std::string> model;
  std::vector<std::string> env_pass;
  std::vector<Tier> tiers;
  bool operator==(const ProviderConfig&) const = default;
};
inline constexpr auto kTextList = list_of(kText);
inline constexpr Field kProviderConfigFields[] = {
    field<&ProviderConfig::name>("name", kText).required(),
    field<&ProviderConfig::command>("command", kText).required(),
    optional<&ProviderConfig::model>("model", kText),
    field<&ProviderConfig::env_pass>("env_pass", kTextList),
    field<&ProviderConfig::tiers>("tiers", kTierList).required(),
};
inline constexpr auto kProviderConfig =
    record<ProviderConfig, kProviderConfigFields>("struct ProviderConfig");
inline constexpr auto kProviderList = list_of(kProviderConfig);

// --- Backend drop-in files. ---

// What a probe of a running server found about a configured backend.
struct BackendProbeRecord {
  std::optional<std::string> name;
  std::string endpoint;
  std::optional<BackendKind> kind;
  std::optional<OpenAiApi> api;
  std::optional<ServingMode> serving;
  std::optional<std::string> model;
  std::vector<Tier> tiers;
  std::optional<ProvenanceSource> record;
  std::optional<ProbeProvenanceV1> provenance;
  bool operator==(const BackendProbeRecord&) const = default;
};
inline constexpr Field kBackendProbeRecordFields[] = {
    optional<&BackendProbeRecord::name>("name", kText),
    field<&BackendProbeRecord::endpoint>("endpoint", kText),
    optional<&BackendProbeRecord::kind>("kind", kBackendKind),
    optional<&BackendProbeRecord::api>("api", kOpenAiApi),
    optional<&BackendProbeRecord::serving>("serving", kServingMode),
    optional<&BackendProbeRecord::model>("model", kText),
    field<&BackendProbeRecord::tiers>("tiers", kTierList).writing(Writing::WhenNotEmpty),
    optional<&BackendProbeRecord::record>("record", kProvenanceSource),
    optional<&BackendProbeRecord::provenance>("provenance", kProbeProvenanceV1),
};
inline constexpr auto kBackendProbeRecord =
    record<BackendProbeRecord, kBackendProbeRecordFields, UnknownKeys::Reject>(
        "struct BackendProbeRecord");

// The two readers of a backend drop-in file's text: its top-level table as a backend entry
// (unknown keys, `record` among them, ignored) or as a probe record (unknown keys refused). A text
// that is not TOML fails with the parser's error. Display an error against the text.
CoreResult<BackendConfig> parse_operator_record(std::string text);
CoreResult<BackendProbeRecord> parse_probe_record(std::string text);

// The drop-in file's marker `record` alone, read before its reader is chosen: unset when the
// file has no key `record`; the file's other keys are not looked at.
CoreResult<std::optional<ProvenanceSource>> read_dropin_marker(const toml::Document& doc);

// Whether an entry read from a drop-in file without `record` is the cache of the older probe
// tool: its provenance `source` is "zirm adopt v", at least one character, then
// " (probed; delete this file to reset)".
bool carries_old_probe_marker(const BackendConfig& entry);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_BACKENDS_H_
