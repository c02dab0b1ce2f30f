// The runtime side of the configuration: the terminal with its tool permissions, the smart harness
// with its adjudication settings (whose defaults the built-in adjudication protocol gives), context
// management, the shell, intake, tool output and exposure, memory, skills, agents, logs,
// conversations and per-model tuning. Each record and enumeration is declared once, beside its
// struct; integer kinds are named "u16", "u32", "u64" and "usize" (an unsigned size) in messages.
#ifndef ZIRM_CONFIG_RUNTIME_H_
#define ZIRM_CONFIG_RUNTIME_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/backends.h"
#include "config/section_reader.h"

namespace zirm::config {

// --- Enumerated settings: plain enumerations, one spelling per value, no aliases. ---

enum class ColorMode : uint8_t { Auto, Always, Never, Minimal, Inverted, Dark, Light, Mono };
// Each list in the ZIRM_CONFIG_ENUM lines below holds the spellings in the same order as these
// enumerators, so an enumerator's underlying value is its position: AutoOnOff::Off is 2 and is
// spelled "off".
enum class AutoOnOff : uint8_t { Auto, On, Off };
enum class ThinkingDisplay : uint8_t { Stream, Fold, Off };
enum class EditMode : uint8_t { Emacs, Vi, Nano };
// Full comes first and is the default of ToolExposureConfig::profile.
enum class ToolExposureProfile : uint8_t { Full, Auto, Minimal };
enum class MemoryProvider : uint8_t { RollingWindow, TokenBudget, Summarizing };
enum class MemoryDisclosure : uint8_t { Frozen, Index };
// Standard is the default of ContextConfig::manager.
enum class ContextManagerKind : uint8_t { Standard, AppendOnly, Progressive, Distributed };
enum class CompactionTriggerPolicy : uint8_t { HeadroomAware, MessageCount };
enum class OnEmbedFailure : uint8_t { Disable, Warn };
enum class ShellEngine : uint8_t { SafeSubset, Host, Brush };
enum class OverflowRetry : uint8_t { ThinkingOff, Off };
// WorkspaceDev, at position 2, is the default of ToolPermissions::preset and is spelled
// "workspace_dev".
enum class PermissionPreset : uint8_t {
  ReadOnly,
  WorkspaceEdit,
  WorkspaceDev,
  WorkspaceFullAccess,
  FullAccess,
  Custom
};
// The order fixes each decision's text, because permission_answer_as_str indexes the names by the
// underlying value: Deny is 3 and reads "deny". Back and Exit come last;
// check_mcp_net_prompt_default refuses those two, and check_prompt_default accepts only AllowOnce
// and Deny.
enum class PermissionDecision : uint8_t {
  AllowOnce,
  AllowSession,
  AllowPermanent,
  Deny,
  DenyAlways,
  DenyPermanent,
  Back,
  Exit
};

// One line per enumeration: its names in declaration order.
#define ZIRM_CONFIG_ENUM(Type, codec, ...)                            \
  inline constexpr std::string_view k##Type##Names[] = {__VA_ARGS__}; \
  inline constexpr auto codec = plain_enumeration<Type, k##Type##Names>()

// Expands to kColorModeNames, the array of eight spellings, and to kColorMode, the codec
// plain_enumeration builds over that array. Each line keeps its enumeration's declaration order
// and count.
ZIRM_CONFIG_ENUM(ColorMode, kColorMode, "auto", "always", "never", "minimal", "inverted", "dark",
                 "light", "mono");
ZIRM_CONFIG_ENUM(AutoOnOff, kAutoOnOff, "auto", "on", "off");
ZIRM_CONFIG_ENUM(ThinkingDisplay, kThinkingDisplay, "stream", "fold", "off");
ZIRM_CONFIG_ENUM(EditMode, kEditMode, "emacs", "vi", "nano");
ZIRM_CONFIG_ENUM(ToolExposureProfile, kToolExposureProfile, "full", "auto", "minimal");
ZIRM_CONFIG_ENUM(MemoryProvider, kMemoryProvider, "rolling_window", "token_budget", "summarizing");
ZIRM_CONFIG_ENUM(MemoryDisclosure, kMemoryDisclosure, "frozen", "index");
// Spellings are matched as written. "append-only", "safe-subset" and "thinking-off" use hyphens,
// while most others use underscores.
ZIRM_CONFIG_ENUM(ContextManagerKind, kContextManagerKind, "standard", "append-only", "progressive",
                 "distributed");
ZIRM_CONFIG_ENUM(CompactionTriggerPolicy, kCompactionTriggerPolicy, "headroom_aware",
                 "message_count");
ZIRM_CONFIG_ENUM(OnEmbedFailure, kOnEmbedFailure, "disable", "warn");
ZIRM_CONFIG_ENUM(ShellEngine, kShellEngine, "safe-subset", "host", "brush");
ZIRM_CONFIG_ENUM(OverflowRetry, kOverflowRetry, "thinking-off", "off");
ZIRM_CONFIG_ENUM(PermissionPreset, kPermissionPreset, "read_only", "workspace_edit",
                 "workspace_dev", "workspace_full_access", "full_access", "custom");
// Eight names for eight decisions, which permission_answer_as_str relies on when it indexes by
// value.
ZIRM_CONFIG_ENUM(PermissionDecision, kPermissionDecision, "allow_once", "allow_session",
                 "allow_permanent", "deny", "deny_always", "deny_permanent", "back", "exit");

#undef ZIRM_CONFIG_ENUM

// The text of a decision, as the writer writes it.
inline std::string_view permission_answer_as_str(PermissionDecision d) {
  // Precondition: d is one of the eight declared enumerators, because the value is used directly
  // as the array index.
  return kPermissionDecisionNames[static_cast<size_t>(d)];
}

// --- Terminal. ---

// `prompt_default`: "prompt_default must be allow_once or deny" for any other decision.
Status<std::string> check_prompt_default(const PermissionDecision& d);
// `mcp_net_prompt_default`: "mcp_net_prompt_default must name a permission decision, not back or
// exit" for those two.
Status<std::string> check_mcp_net_prompt_default(const PermissionDecision& d);

// The terminal's tool permissions, read from the table that kToolPermissions describes. The preset
// defaults to WorkspaceDev, and the two list fields start empty.
struct ToolPermissions {
  PermissionPreset preset = PermissionPreset::WorkspaceDev;
  std::vector<std::string> extra_exec;
  std::vector<std::string> net;
  bool prompt = false;
  // Absent unless given. When read, its check limits it to allow_once or deny.
  std::optional<PermissionDecision> prompt_default;
  // The default AllowOnce passes this field's own check.
  PermissionDecision mcp_net_prompt_default = PermissionDecision::AllowOnce;
  bool operator==(const ToolPermissions&) const = default;
};
// One row per member, in member order. An empty `extra_exec` or `net` is left out when written,
// and the two decision rows carry their checks.
inline constexpr Field kToolPermissionsFields[] = {
    field<&ToolPermissions::preset>("preset", kPermissionPreset),
    field<&ToolPermissions::extra_exec>("extra_exec", kTextList).writing(Writing::WhenNotEmpty),
    field<&ToolPermissions::net>("net", kTextList).writing(Writing::WhenNotEmpty),
    field<&ToolPermissions::prompt>("prompt", kBool),
    optional<&ToolPermissions::prompt_default>("prompt_default", kPermissionDecision)
        .check<&check_prompt_default>(),
    field<&ToolPermissions::mcp_net_prompt_default>("mcp_net_prompt_default", kPermissionDecision)
        .check<&check_mcp_net_prompt_default>(),
};
inline constexpr auto kToolPermissions =
    record<ToolPermissions, kToolPermissionsFields>("struct ToolPermissions");

// "5m", the default of `tui.keep_alive`.
inline std::string default_five_minutes() { return "5m"; }

// The terminal settings. The std::optional members tell an unset key apart from any value it could
// hold, while the plain members start from the defaults written here.
struct TuiConfig {
  std::optional<std::string> prompt;
  bool no_splash = false;
  bool mouse_viewport = false;
  EditMode edit_mode = EditMode::Nano;
  std::optional<std::string> prefix_key;
  // Read as a u16, so only 0 to 65535 fits.
  std::optional<uint16_t> gutter;
  AutoOnOff footer = AutoOnOff::Auto;
  ColorMode color = ColorMode::Auto;
  ThinkingDisplay thinking = ThinkingDisplay::Fold;
  size_t tool_output_lines = 20;
  size_t spill_lines = 3;
  uint64_t time_marker_secs = 300;
  size_t max_tool_rounds = 40;
  size_t workflow_grace_rounds = 5;
  size_t narration_nudge_cap = 1;
  bool narration_intent_line = false;
  // A nested table, read and written through kToolPermissions.
  ToolPermissions permissions;
  std::optional<bool> debug;
  std::optional<bool> trace;
  std::optional<std::string> build_check_cmd;
  std::optional<uint32_t> num_ctx;
  std::optional<bool> real_context_discovery;
  uint64_t connect_timeout_secs = 5;
  uint64_t inference_timeout_secs = 120;
  // Stored as text, "5m" by default; nothing in this file reads a duration from it.
  std::string keep_alive = default_five_minutes();
  AutoOnOff markdown = AutoOnOff::Auto;
  size_t mid_loop_trim_threshold = 40;
  std::optional<size_t> mid_loop_trim_tokens;
  bool sanitize_mcp_server_names = true;
  std::vector<std::string> mcp_allow_insecure_hosts;
  bool allow_bang_escape = true;
  bool allow_shell_commands = true;
  bool allow_shell_mutations = false;
  bool operator==(const TuiConfig&) const = default;
};
// One row per member in declaration order. `permissions` is read as a nested record, and an empty
// `mcp_allow_insecure_hosts` is not written.
inline constexpr Field kTuiConfigFields[] = {
    optional<&TuiConfig::prompt>("prompt", kText),
    field<&TuiConfig::no_splash>("no_splash", kBool),
    field<&TuiConfig::mouse_viewport>("mouse_viewport", kBool),
    field<&TuiConfig::edit_mode>("edit_mode", kEditMode),
    optional<&TuiConfig::prefix_key>("prefix_key", kText),
    optional<&TuiConfig::gutter>("gutter", kU16),
    field<&TuiConfig::footer>("footer", kAutoOnOff),
    field<&TuiConfig::color>("color", kColorMode),
    field<&TuiConfig::thinking>("thinking", kThinkingDisplay),
    field<&TuiConfig::tool_output_lines>("tool_output_lines", kUsize),
    field<&TuiConfig::spill_lines>("spill_lines", kUsize),
    field<&TuiConfig::time_marker_secs>("time_marker_secs", kU64),
    field<&TuiConfig::max_tool_rounds>("max_tool_rounds", kUsize),
    field<&TuiConfig::workflow_grace_rounds>("workflow_grace_rounds", kUsize),
    field<&TuiConfig::narration_nudge_cap>("narration_nudge_cap", kUsize),
    field<&TuiConfig::narration_intent_line>("narration_intent_line", kBool),
    field<&TuiConfig::permissions>("permissions", kToolPermissions),
    optional<&TuiConfig::debug>("debug", kBool),
    optional<&TuiConfig::trace>("trace", kBool),
    optional<&TuiConfig::build_check_cmd>("build_check_cmd", kText),
    optional<&TuiConfig::num_ctx>("num_ctx", kU32),
    optional<&TuiConfig::real_context_discovery>("real_context_discovery", kBool),
    field<&TuiConfig::connect_timeout_secs>("connect_timeout_secs", kU64),
    field<&TuiConfig::inference_timeout_secs>("inference_timeout_secs", kU64),
    field<&TuiConfig::keep_alive>("keep_alive", kText),
    field<&TuiConfig::markdown>("markdown", kAutoOnOff),
    field<&TuiConfig::mid_loop_trim_threshold>("mid_loop_trim_threshold", kUsize),
    optional<&TuiConfig::mid_loop_trim_tokens>("mid_loop_trim_tokens", kUsize),
    field<&TuiConfig::sanitize_mcp_server_names>("sanitize_mcp_server_names", kBool),
    field<&TuiConfig::mcp_allow_insecure_hosts>("mcp_allow_insecure_hosts", kTextList)
        .writing(Writing::WhenNotEmpty),
    field<&TuiConfig::allow_bang_escape>("allow_bang_escape", kBool),
    field<&TuiConfig::allow_shell_commands>("allow_shell_commands", kBool),
    field<&TuiConfig::allow_shell_mutations>("allow_shell_mutations", kBool),
};
inline constexpr auto kTuiConfig = record<TuiConfig, kTuiConfigFields>("struct TuiConfig");

// --- Smart harness and adjudication. ---

// The built-in adjudication protocol: a TOML text of 2,590 bytes whose values are the defaults of
// the adjudication settings.
extern const std::string_view kAdjudicationProtocolText;

// Keys not given take the built-in protocol's values (bundled_adjudication_protocol), each on its
// own; a record built in code starts from the two values that are the record's own.
struct AdjudicationSettings {
  // A default-built record has zero limits and empty texts. Only a record read through
  // kAdjudicationSettings starts from the protocol's values (timeout_ms 30000, max_calls 64, and
  // so on). The two composition members are the only ones with their own non-zero or meaningful
  // defaults.
  bool composition_enabled = false;
  // 262144 bytes is 256 KiB. The protocol text does not set this key, so the value survives every
  // read that does not give it.
  size_t composition_max_bytes = 262144;
  uint64_t timeout_ms = 0;
  size_t max_calls = 0;
  uint64_t total_timeout_ms = 0;
  size_t max_input_bytes = 0;
  size_t max_output_bytes = 0;
  uint32_t max_output_tokens = 0;
  size_t initial_tool_bytes = 0;
  // The embedded protocol has no `system_instruction`, so it stays empty unless a file gives it.
  std::string system_instruction;
  std::string instruction;
  std::string navigation_instruction;
  std::string nudge;
  bool operator==(const AdjudicationSettings&) const = default;
};

// The built-in adjudication settings: the protocol text parsed and read anew on every call, with
// `composition_enabled` false and `composition_max_bytes` 262144. Fails only if the embedded text
// were changed into one that does not read: Check, with "bundled adjudication protocol is valid
// TOML: " and the reader's message.
CoreResult<AdjudicationSettings> bundled_adjudication_protocol();
// The start of every adjudication record read: the built-in settings.
CoreStatus start_adjudication_settings(void* record);

// Thirteen rows, in member order; the first two are the composition keys, which protocol_rows
// leaves out.
inline constexpr Field kAdjudicationSettingsFields[] = {
    field<&AdjudicationSettings::composition_enabled>("composition_enabled", kBool),
    field<&AdjudicationSettings::composition_max_bytes>("composition_max_bytes", kUsize),
    field<&AdjudicationSettings::timeout_ms>("timeout_ms", kU64),
    field<&AdjudicationSettings::max_calls>("max_calls", kUsize),
    field<&AdjudicationSettings::total_timeout_ms>("total_timeout_ms", kU64),
    field<&AdjudicationSettings::max_input_bytes>("max_input_bytes", kUsize),
    field<&AdjudicationSettings::max_output_bytes>("max_output_bytes", kUsize),
    field<&AdjudicationSettings::max_output_tokens>("max_output_tokens", kU32),
    field<&AdjudicationSettings::initial_tool_bytes>("initial_tool_bytes", kUsize),
    field<&AdjudicationSettings::system_instruction>("system_instruction", kText),
    field<&AdjudicationSettings::instruction>("instruction", kText),
    field<&AdjudicationSettings::navigation_instruction>("navigation_instruction", kText),
    field<&AdjudicationSettings::nudge>("nudge", kText),
};
// The built-in protocol document's rows: the settings' own but the two composition keys, which
// the document leaves to the record's defaults; each required but `system_instruction`.
template <size_t N>
constexpr std::array<Field, N - 2> protocol_rows(const Field (&settings)[N]) {
  // The result holds N - 2 rows, which assumes exactly two names starting with "composition_". For
  // the thirteen settings rows that leaves eleven.
  std::array<Field, N - 2> rows{};
  size_t n = 0;
  for (const Field& f : settings) {
    // Skipping a row does not advance n, so the kept rows stay packed in their original order.
    if (f.name.starts_with("composition_")) continue;
    rows[n] = f;
    // `system_instruction` stays as it is, because the embedded text does not contain it; making
    // it required would make the built-in protocol fail to read.
    if (f.name != "system_instruction") rows[n].absent = fields::Absent::Required;
    ++n;
  }
  return rows;
}
// Eleven rows: the nine limits and three texts that the protocol must give, plus the optional
// system instruction.
inline constexpr auto kAdjudicationProtocolFields = protocol_rows(kAdjudicationSettingsFields);
inline constexpr auto kAdjudicationProtocol =
    record<AdjudicationSettings, kAdjudicationProtocolFields>("struct AdjudicationProtocol");

// Unknown keys are refused. The start hook fills the record with the built-in settings before any
// key is read, so each key given replaces only its own field. For example, a table giving only
// max_calls = 8 keeps timeout_ms 30000 from the protocol.
inline constexpr auto kAdjudicationSettings =
    record<AdjudicationSettings, kAdjudicationSettingsFields, UnknownKeys::Reject, nullptr,
           &start_adjudication_settings>("struct AdjudicationSettings");

// The nine limits (kSmartHarnessBudgetFields) bear the names and defaults of the harness
// session's hard budgets.
struct SmartHarnessConfig {
  // Off unless a file enables it. The optional members are absent unless given.
  bool enabled = false;
  std::optional<std::string> frame_dir;
  // A backend reference is among what a working-directory layer may not set, so only the user's
  // own files can supply it.
  std::optional<BackendRef> backend;
  std::optional<std::string> device;
  std::optional<std::string> model;
  std::optional<std::string> model_path;
  AdjudicationSettings adjudication;  // read: the built-in settings unless given
  size_t max_catalog_entries = 64;
  // 4194304 bytes is 4 MiB.
  size_t max_fetched_bytes = 4194304;
  size_t max_dereferences = 32;
  size_t max_navigation_calls = 8;
  size_t max_retries = 2;
  uint64_t max_elapsed_ms = 30000;
  size_t max_history_nodes = 100000;
  // 67108864 bytes is 64 MiB; max_slice_bytes below is 16 KiB.
  size_t max_record_bytes = 67108864;
  size_t max_slice_bytes = 16384;
  bool operator==(const SmartHarnessConfig&) const = default;
};
// The start of every smart-harness record read: its adjudication the built-in settings.
CoreStatus start_smart_harness(void* record);

// The budgets, one row each: read, written and listed from here.
inline constexpr Field kSmartHarnessBudgetFields[] = {
    field<&SmartHarnessConfig::max_catalog_entries>("max_catalog_entries", kUsize),
    field<&SmartHarnessConfig::max_fetched_bytes>("max_fetched_bytes", kUsize),
    field<&SmartHarnessConfig::max_dereferences>("max_dereferences", kUsize),
    field<&SmartHarnessConfig::max_navigation_calls>("max_navigation_calls", kUsize),
    field<&SmartHarnessConfig::max_retries>("max_retries", kUsize),
    field<&SmartHarnessConfig::max_elapsed_ms>("max_elapsed_ms", kU64),
    field<&SmartHarnessConfig::max_history_nodes>("max_history_nodes", kUsize),
    field<&SmartHarnessConfig::max_record_bytes>("max_record_bytes", kUsize),
    field<&SmartHarnessConfig::max_slice_bytes>("max_slice_bytes", kUsize),
};
// Seven rows. The last reads `adjudication` through kAdjudicationSettings, whose own start hook
// fills any given table from the built-in settings.
inline constexpr Field kSmartHarnessSettingFields[] = {
    field<&SmartHarnessConfig::enabled>("enabled", kBool),
    optional<&SmartHarnessConfig::frame_dir>("frame_dir", kPath),
    optional<&SmartHarnessConfig::backend>("backend", kBackendRef),
    optional<&SmartHarnessConfig::device>("device", kText),
    optional<&SmartHarnessConfig::model>("model", kText),
    optional<&SmartHarnessConfig::model_path>("model_path", kPath),
    field<&SmartHarnessConfig::adjudication>("adjudication", kAdjudicationSettings),
};
// Key order (and the order of an array's values): the settings, then the budgets.
inline constexpr auto kSmartHarnessConfigFields =
    fields::joined_rows(kSmartHarnessSettingFields, kSmartHarnessBudgetFields);
// Unknown keys are refused. The start hook covers the case the nested record cannot: with no
// adjudication table at all, the member still holds the built-in settings and not zeros.
inline constexpr auto kSmartHarnessConfig =
    record<SmartHarnessConfig, kSmartHarnessConfigFields, UnknownKeys::Reject, nullptr,
           &start_smart_harness>("struct SmartHarnessConfig");

// --- Context. ---

// Six flags of three states each: unset, true, false.
struct ContextFeatures {
  // Each flag is absent unless given, so an explicit false stays distinct from leaving the choice
  // to defaults elsewhere.
  std::optional<bool> tool_offload;
  std::optional<bool> scratchpad;
  std::optional<bool> semantic;
  std::optional<bool> provenance;
  std::optional<bool> experiential;
  std::optional<bool> scheduled;
  bool operator==(const ContextFeatures&) const = default;
};
// All six rows are optional booleans, so no key here is required.
inline constexpr Field kContextFeaturesFields[] = {
    optional<&ContextFeatures::tool_offload>("tool_offload", kBool),
    optional<&ContextFeatures::scratchpad>("scratchpad", kBool),
    optional<&ContextFeatures::semantic>("semantic", kBool),
    optional<&ContextFeatures::provenance>("provenance", kBool),
    optional<&ContextFeatures::experiential>("experiential", kBool),
    optional<&ContextFeatures::scheduled>("scheduled", kBool),
};
inline constexpr auto kContextFeatures =
    record<ContextFeatures, kContextFeaturesFields>("struct ContextFeatures");

// The semantic context settings. `embedding_model` has a default name, while the path, endpoint
// and API kind are absent unless given.
struct SemanticConfig {
  std::string embedding_model = "nomic-embed-text";
  std::optional<std::string> embedding_model_path;
  uint64_t top_k = 5;
  // Removed from working-directory layers, so only the user's own files set it.
  std::optional<std::string> embeddings_endpoint;
  std::optional<BackendKind> embeddings_api;
  OnEmbedFailure on_embed_failure = OnEmbedFailure::Disable;
  bool operator==(const SemanticConfig&) const = default;
};
inline constexpr Field kSemanticConfigFields[] = {
    field<&SemanticConfig::embedding_model>("embedding_model", kText),
    optional<&SemanticConfig::embedding_model_path>("embedding_model_path", kText),
    field<&SemanticConfig::top_k>("top_k", kU64),
    optional<&SemanticConfig::embeddings_endpoint>("embeddings_endpoint", kText),
    optional<&SemanticConfig::embeddings_api>("embeddings_api", kBackendKind),
    field<&SemanticConfig::on_embed_failure>("on_embed_failure", kOnEmbedFailure),
};
inline constexpr auto kSemanticConfig =
    record<SemanticConfig, kSemanticConfigFields>("struct SemanticConfig");

// A single default: 4 characters per token.
struct TokenEstimation {
  uint64_t chars_per_token = 4;
  bool operator==(const TokenEstimation&) const = default;
};
inline constexpr Field kTokenEstimationFields[] = {
    field<&TokenEstimation::chars_per_token>("chars_per_token", kU64),
};
inline constexpr auto kTokenEstimation =
    record<TokenEstimation, kTokenEstimationFields>("struct TokenEstimation");

// Both keys are required, so an entry missing either one fails to read.
struct SymbolRule {
  std::string pattern;
  std::string kind;
  bool operator==(const SymbolRule&) const = default;
};
inline constexpr Field kSymbolRuleFields[] = {
    field<&SymbolRule::pattern>("pattern", kText).required(),
    field<&SymbolRule::kind>("kind", kText).required(),
};
inline constexpr auto kSymbolRule = record<SymbolRule, kSymbolRuleFields>("struct SymbolRule");
inline constexpr auto kSymbolRuleList = list_of(kSymbolRule);

// `name`, `extensions` and `symbols` are required; `aliases` and `entry_points` default to empty
// lists.
struct LanguagePack {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> extensions;
  std::vector<std::string> entry_points;
  std::vector<SymbolRule> symbols;
  bool operator==(const LanguagePack&) const = default;
};
inline constexpr Field kLanguagePackFields[] = {
    field<&LanguagePack::name>("name", kText).required(),
    field<&LanguagePack::aliases>("aliases", kTextList),
    field<&LanguagePack::extensions>("extensions", kTextList).required(),
    field<&LanguagePack::entry_points>("entry_points", kTextList),
    field<&LanguagePack::symbols>("symbols", kSymbolRuleList).required(),
};
inline constexpr auto kLanguagePack =
    record<LanguagePack, kLanguagePackFields>("struct LanguagePack");
inline constexpr auto kLanguagePackList = list_of(kLanguagePack);

// `max_block_chars` is absent unless given, while the other four numbers carry the defaults
// written here.
struct ApiSurfaceConfig {
  std::vector<LanguagePack> language_packs;
  std::optional<uint64_t> max_block_chars;
  uint64_t floor_chars = 2000;
  uint64_t pct_of_budget = 5;
  uint64_t ceiling_chars = 24000;
  uint64_t max_symbols_per_file = 12;
  bool operator==(const ApiSurfaceConfig&) const = default;
};
inline constexpr Field kApiSurfaceConfigFields[] = {
    field<&ApiSurfaceConfig::language_packs>("language_packs", kLanguagePackList),
    optional<&ApiSurfaceConfig::max_block_chars>("max_block_chars", kU64),
    field<&ApiSurfaceConfig::floor_chars>("floor_chars", kU64),
    field<&ApiSurfaceConfig::pct_of_budget>("pct_of_budget", kU64),
    field<&ApiSurfaceConfig::ceiling_chars>("ceiling_chars", kU64),
    field<&ApiSurfaceConfig::max_symbols_per_file>("max_symbols_per_file", kU64),
};
inline constexpr auto kApiSurfaceConfig =
    record<ApiSurfaceConfig, kApiSurfaceConfigFields>("struct ApiSurfaceConfig");

// The context settings: three nested records, the API-surface settings and four numbers.
// `input_ceiling_pct` is held in range by clamp_input_ceiling.
struct ContextConfig {
  ContextManagerKind manager = ContextManagerKind::Standard;
  CompactionTriggerPolicy compaction_trigger_policy = CompactionTriggerPolicy::HeadroomAware;
  ContextFeatures features;
  SemanticConfig semantic;
  TokenEstimation estimation;
  uint64_t summary_input_cap_floor_chars = 8192;
  ApiSurfaceConfig api_surface;
  uint32_t input_ceiling_pct = 80;  // from 1 to 99; a value read outside that range becomes 80
  uint64_t low_budget_pct = 15;
  bool operator==(const ContextConfig&) const = default;
};
// After the keys are read: an input ceiling outside 1 to 99 falls back to 80, without a message.
CoreStatus clamp_input_ceiling(void* record);

// Nine rows, in member order; `features`, `semantic`, `estimation` and `api_surface` are nested
// records.
inline constexpr Field kContextConfigFields[] = {
    field<&ContextConfig::manager>("manager", kContextManagerKind),
    field<&ContextConfig::compaction_trigger_policy>("compaction_trigger_policy",
                                                     kCompactionTriggerPolicy),
    field<&ContextConfig::features>("features", kContextFeatures),
    field<&ContextConfig::semantic>("semantic", kSemanticConfig),
    field<&ContextConfig::estimation>("estimation", kTokenEstimation),
    field<&ContextConfig::summary_input_cap_floor_chars>("summary_input_cap_floor_chars", kU64),
    field<&ContextConfig::api_surface>("api_surface", kApiSurfaceConfig),
    field<&ContextConfig::input_ceiling_pct>("input_ceiling_pct", kU32),
    field<&ContextConfig::low_budget_pct>("low_budget_pct", kU64),
};
// Unlike the adjudication and smart-harness records, unknown keys are ignored here. After the keys
// are read, clamp_input_ceiling pulls an out-of-range ceiling back to 80.
inline constexpr auto kContextConfig =
    record<ContextConfig, kContextConfigFields, UnknownKeys::Ignore, &clamp_input_ceiling>(
        "struct ContextConfig");

// --- Shell and intake: every key optional, nothing filled in. ---

struct ShellConfig {
  // All three members are optional, so a file that leaves the section out reads as three absent
  // values.
  std::optional<bool> windows_cmd;
  std::optional<ShellEngine> engine;
  // An absent list stays distinct from an empty one.
  std::optional<std::vector<std::string>> env_passthrough;
  bool operator==(const ShellConfig&) const = default;
};
inline constexpr Field kShellConfigFields[] = {
    optional<&ShellConfig::windows_cmd>("windows_cmd", kBool),
    optional<&ShellConfig::engine>("engine", kShellEngine),
    optional<&ShellConfig::env_passthrough>("env_passthrough", kTextList),
};
inline constexpr auto kShellConfig = record<ShellConfig, kShellConfigFields>("struct ShellConfig");

// Every member is optional. `adjudicator` is removed from working-directory layers; as the
// resolver test shows, removing it can leave an empty [intake] table behind.
struct IntakeConfig {
  std::optional<std::vector<std::string>> action;
  std::optional<std::vector<std::string>> research;
  std::optional<std::vector<std::string>> explain;
  std::optional<std::vector<std::string>> collaborative;
  std::optional<std::vector<std::string>> direct_verbs;
  std::optional<std::string> question_mark_disposition;
  std::optional<bool> adjudicate_decisions;
  std::optional<BackendRef> adjudicator;
  bool operator==(const IntakeConfig&) const = default;
};
inline constexpr Field kIntakeConfigFields[] = {
    optional<&IntakeConfig::action>("action", kTextList),
    optional<&IntakeConfig::research>("research", kTextList),
    optional<&IntakeConfig::explain>("explain", kTextList),
    optional<&IntakeConfig::collaborative>("collaborative", kTextList),
    optional<&IntakeConfig::direct_verbs>("direct_verbs", kTextList),
    optional<&IntakeConfig::question_mark_disposition>("question_mark_disposition", kText),
    optional<&IntakeConfig::adjudicate_decisions>("adjudicate_decisions", kBool),
    optional<&IntakeConfig::adjudicator>("adjudicator", kBackendRef),
};
inline constexpr auto kIntakeConfig =
    record<IntakeConfig, kIntakeConfigFields>("struct IntakeConfig");

// --- Tools. ---

struct ToolsConfig {
  // The defaults: 10000 output tokens, 1500 head tokens and 3 characters per token.
  size_t max_output_tokens = 10000;
  size_t output_head_tokens = 1500;
  size_t output_cap_chars_per_token = 3;
  bool operator==(const ToolsConfig&) const = default;
};
inline constexpr Field kToolsConfigFields[] = {
    field<&ToolsConfig::max_output_tokens>("max_output_tokens", kUsize),
    field<&ToolsConfig::output_head_tokens>("output_head_tokens", kUsize),
    field<&ToolsConfig::output_cap_chars_per_token>("output_cap_chars_per_token", kUsize),
};
inline constexpr auto kToolsConfig = record<ToolsConfig, kToolsConfigFields>("struct ToolsConfig");

struct ToolExposureConfig {
  ToolExposureProfile profile = ToolExposureProfile::Full;
  // Read as a u16 with a default of 15; max_initial_tools defaults to 0.
  uint16_t schema_budget_pct = 15;
  size_t max_initial_tools = 0;
  bool supports_dynamic_catalog = true;
  bool operator==(const ToolExposureConfig&) const = default;
};
inline constexpr Field kToolExposureConfigFields[] = {
    field<&ToolExposureConfig::profile>("profile", kToolExposureProfile),
    field<&ToolExposureConfig::schema_budget_pct>("schema_budget_pct", kU16),
    field<&ToolExposureConfig::max_initial_tools>("max_initial_tools", kUsize),
    field<&ToolExposureConfig::supports_dynamic_catalog>("supports_dynamic_catalog", kBool),
};
inline constexpr auto kToolExposureConfig =
    record<ToolExposureConfig, kToolExposureConfigFields>("struct ToolExposureConfig");

// --- Memory, skills, agents. ---

struct MemoryConfig {
  // Rolling window by default, with a window of 20. `context_tokens` and `soul_file` are absent
  // unless given.
  MemoryProvider provider = MemoryProvider::RollingWindow;
  size_t window = 20;
  std::optional<uint32_t> context_tokens;
  std::optional<std::string> soul_file;
  size_t note_nudge_interval = 10;
  bool extract_notes_on_close = false;
  MemoryDisclosure disclosure = MemoryDisclosure::Frozen;
  bool operator==(const MemoryConfig&) const = default;
};
inline constexpr Field kMemoryConfigFields[] = {
    field<&MemoryConfig::provider>("provider", kMemoryProvider),
    field<&MemoryConfig::window>("window", kUsize),
    optional<&MemoryConfig::context_tokens>("context_tokens", kU32),
    optional<&MemoryConfig::soul_file>("soul_file", kText),
    field<&MemoryConfig::note_nudge_interval>("note_nudge_interval", kUsize),
    field<&MemoryConfig::extract_notes_on_close>("extract_notes_on_close", kBool),
    field<&MemoryConfig::disclosure>("disclosure", kMemoryDisclosure),
};
inline constexpr auto kMemoryConfig =
    record<MemoryConfig, kMemoryConfigFields>("struct MemoryConfig");

// An empty `bundled_dir` is the same as an absent one.
struct SkillsConfig {
  // Both members are left out when written empty, and an empty `bundled_dir` counts as absent.
  std::vector<std::string> search;
  std::string bundled_dir;
  bool operator==(const SkillsConfig&) const = default;
};
inline constexpr Field kSkillsConfigFields[] = {
    field<&SkillsConfig::search>("search", kTextList).writing(Writing::WhenNotEmpty),
    field<&SkillsConfig::bundled_dir>("bundled_dir", kText).writing(Writing::WhenNotEmpty),
};
inline constexpr auto kSkillsConfig =
    record<SkillsConfig, kSkillsConfigFields>("struct SkillsConfig");

struct AgentsConfig {
  // Enabled by default; `path` is absent unless given.
  bool enabled = true;
  std::optional<std::string> path;
  bool operator==(const AgentsConfig&) const = default;
};
inline constexpr Field kAgentsConfigFields[] = {
    field<&AgentsConfig::enabled>("enabled", kBool),
    optional<&AgentsConfig::path>("path", kText),
};
inline constexpr auto kAgentsConfig =
    record<AgentsConfig, kAgentsConfigFields>("struct AgentsConfig");

// --- Logs and conversations. ---

struct LogConfig {
  // Defaults of 7 sessions and 3 rotated logs; the size and age limits default to 0.
  size_t max_sessions = 7;
  uint64_t max_size_mb = 0;
  uint64_t max_age_days = 0;
  size_t keep_rotated = 3;
  bool operator==(const LogConfig&) const = default;
};
inline constexpr Field kLogConfigFields[] = {
    field<&LogConfig::max_sessions>("max_sessions", kUsize),
    field<&LogConfig::max_size_mb>("max_size_mb", kU64),
    field<&LogConfig::max_age_days>("max_age_days", kU64),
    field<&LogConfig::keep_rotated>("keep_rotated", kUsize),
};
inline constexpr auto kLogConfig = record<LogConfig, kLogConfigFields>("struct LogConfig");

// Defaults of 100 per workspace, and no resume.
struct ConversationsConfig {
  size_t max_per_workspace = 100;
  bool resume = false;
  bool operator==(const ConversationsConfig&) const = default;
};
inline constexpr Field kConversationsConfigFields[] = {
    field<&ConversationsConfig::max_per_workspace>("max_per_workspace", kUsize),
    field<&ConversationsConfig::resume>("resume", kBool),
};
inline constexpr auto kConversationsConfig =
    record<ConversationsConfig, kConversationsConfigFields>("struct ConversationsConfig");

// --- Per-model tuning: only `model` is required; nothing else has a default. ---

struct ModelTuning {
  // Only `model` must be given. Several optional members share their names with TuiConfig members,
  // and each is absent unless a file gives it.
  std::string model;
  std::optional<uint32_t> num_ctx;
  std::optional<uint32_t> context_window;
  std::optional<bool> real_context_discovery;
  std::optional<size_t> mid_loop_trim_threshold;
  std::optional<size_t> mid_loop_trim_tokens;
  std::optional<size_t> max_tool_rounds;
  std::optional<size_t> workflow_grace_rounds;
  std::optional<size_t> narration_nudge_cap;
  std::optional<uint32_t> output_allowance;
  std::optional<OverflowRetry> overflow_retry;
  std::optional<uint32_t> run_allowance;
  bool operator==(const ModelTuning&) const = default;
};
// Twelve rows; only the `model` row is marked required.
inline constexpr Field kModelTuningFields[] = {
    field<&ModelTuning::model>("model", kText).required(),
    optional<&ModelTuning::num_ctx>("num_ctx", kU32),
    optional<&ModelTuning::context_window>("context_window", kU32),
    optional<&ModelTuning::real_context_discovery>("real_context_discovery", kBool),
    optional<&ModelTuning::mid_loop_trim_threshold>("mid_loop_trim_threshold", kUsize),
    optional<&ModelTuning::mid_loop_trim_tokens>("mid_loop_trim_tokens", kUsize),
    optional<&ModelTuning::max_tool_rounds>("max_tool_rounds", kUsize),
    optional<&ModelTuning::workflow_grace_rounds>("workflow_grace_rounds", kUsize),
    optional<&ModelTuning::narration_nudge_cap>("narration_nudge_cap", kUsize),
    optional<&ModelTuning::output_allowance>("output_allowance", kU32),
    optional<&ModelTuning::overflow_retry>("overflow_retry", kOverflowRetry),
    optional<&ModelTuning::run_allowance>("run_allowance", kU32),
};
inline constexpr auto kModelTuning = record<ModelTuning, kModelTuningFields>("struct ModelTuning");
// A list of these records, so that several models can be tuned in one document.
inline constexpr auto kModelTuningList = list_of(kModelTuning);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_RUNTIME_H_
