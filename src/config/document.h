// The whole configuration document: `Config`, its 34 top-level keys in declaration order, read on
// both roads from one declaration and written back by the same, and the built-in configuration.
//
// Reading (section_reader.h states the shared rules): a document is a table whose keys are taken
// in byte order; a key that names no member is ignored (on the file road its numbers are still
// converted); each member's reader is that of its section; an absent key gives the member's
// absent value (the struct's default below: empty lists and maps, unset optional sections, the
// discovery defaults, the default tier order, enabled agents). On the value road the document may
// also be an array of the members' values in declaration order (at most 34). The first failure
// ends the read, the top-level key first in its key path.
//
// Writing: each section by its declaration, canonical spellings only; lists that are always
// written (`backends`, `providers`, `default_tier_order`) even when empty, `mcp_servers`,
// `model_tuning` and the six maps only when not empty, optional sections only when set.
//
// Everything here is a pure function of its arguments, but builtin_config_from_environment reads
// OLLAMA_HOST.
#ifndef ZIRM_CONFIG_DOCUMENT_H_
#define ZIRM_CONFIG_DOCUMENT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "config/backends.h"
#include "config/machines.h"
#include "config/orchestration.h"
#include "config/runtime.h"
#include "config/section_reader.h"
#include "toml/document.h"
#include "toml/value.h"

namespace zirm::config {

struct Config {
  std::vector<BackendConfig> backends;
  std::optional<std::string> default_backend;
  Discovery discovery;
  NetworkConfig network;
  std::vector<ProviderConfig> providers;
  std::optional<ScratchConfig> scratch;
  std::vector<Tier> default_tier_order = all_tiers();
  std::optional<PhaseCommands> lifecycle;
  std::optional<DgxConfig> dgx;
  std::optional<TuiConfig> tui;
  std::optional<ShellConfig> shell;
  std::optional<IntakeConfig> intake;
  std::optional<SmartHarnessConfig> smart_harness;
  std::optional<ContextConfig> context;
  std::optional<ToolsConfig> tools;
  std::optional<InitiativeConfig> initiative;
  std::optional<ToolExposureConfig> tool_exposure;
  std::optional<PricingConfig> pricing;
  std::optional<MemoryConfig> memory;
  AgentsConfig agents;
  std::vector<McpServerEntry> mcp_servers;
  std::optional<LogConfig> logs;
  std::optional<SkillsConfig> skills;
  std::vector<ModelTuning> model_tuning;
  std::optional<ConversationsConfig> conversations;
  std::optional<MergeConfig> merge;
  std::map<std::string, NamedPermissionPreset> permission_presets;
  std::map<std::string, ModeConfig> modes;
  std::map<std::string, ProfileConfig> profiles;
  std::map<std::string, BundleConfig> bundles;
  std::map<std::string, Loadout> loadouts;
  std::map<std::string, Crew> crews;
  std::optional<CrewPolicyConfig> crew;
  std::optional<PlanConfig> plan;
  // The one member that no key sets: both readers carry the built-in configuration's value.
  bool unkeyed_flag = true;
  bool operator==(const Config&) const = default;
};

inline constexpr auto kPermissionPresetMap = map_of(kNamedPermissionPreset);
inline constexpr auto kModeMap = map_of(kModeConfig);
inline constexpr auto kProfileMap = map_of(kProfileConfig);
inline constexpr auto kBundleMap = map_of(kBundleConfig);
inline constexpr auto kLoadoutMap = map_of(kLoadout);
inline constexpr auto kCrewMap = map_of(kCrew);

inline constexpr Field kConfigFields[] = {
    field<&Config::backends>("backends", kBackendList),
    optional<&Config::default_backend>("default_backend", kText),
    field<&Config::discovery>("discovery", kDiscovery),
    field<&Config::network>("network", kNetworkConfig),
    field<&Config::providers>("providers", kProviderList),
    optional<&Config::scratch>("scratch", kScratchConfig),
    field<&Config::default_tier_order>("default_tier_order", kTierList),
    optional<&Config::lifecycle>("lifecycle", kPhaseCommands),
    optional<&Config::dgx>("dgx", kDgxConfig),
    optional<&Config::tui>("tui", kTuiConfig),
    optional<&Config::shell>("shell", kShellConfig),
    optional<&Config::intake>("intake", kIntakeConfig),
    optional<&Config::smart_harness>("smart_harness", kSmartHarnessConfig),
    optional<&Config::context>("context", kContextConfig),
    optional<&Config::tools>("tools", kToolsConfig),
    optional<&Config::initiative>("initiative", kInitiativeConfig),
    optional<&Config::tool_exposure>("tool_exposure", kToolExposureConfig),
    optional<&Config::pricing>("pricing", kPricingConfig),
    optional<&Config::memory>("memory", kMemoryConfig),
    field<&Config::agents>("agents", kAgentsConfig),
    field<&Config::mcp_servers>("mcp_servers", kMcpServerList).writing(Writing::WhenNotEmpty),
    optional<&Config::logs>("logs", kLogConfig),
    optional<&Config::skills>("skills", kSkillsConfig),
    field<&Config::model_tuning>("model_tuning", kModelTuningList).writing(Writing::WhenNotEmpty),
    optional<&Config::conversations>("conversations", kConversationsConfig),
    optional<&Config::merge>("merge", kMergeConfig),
    field<&Config::permission_presets>("permission_presets", kPermissionPresetMap)
        .writing(Writing::WhenNotEmpty),
    field<&Config::modes>("modes", kModeMap).writing(Writing::WhenNotEmpty),
    field<&Config::profiles>("profiles", kProfileMap).writing(Writing::WhenNotEmpty),
    field<&Config::bundles>("bundles", kBundleMap).writing(Writing::WhenNotEmpty),
    field<&Config::loadouts>("loadouts", kLoadoutMap).writing(Writing::WhenNotEmpty),
    field<&Config::crews>("crews", kCrewMap).writing(Writing::WhenNotEmpty),
    optional<&Config::crew>("crew", kCrewPolicyConfig),
    optional<&Config::plan>("plan", kPlanConfig),
};
inline constexpr auto kConfig = record<Config, kConfigFields>("struct Config");

// The file road: a parsed configuration file (errors with positions).
CoreResult<Config> read_config(const toml::Document& doc);
// The value road: a merged value tree (errors with key paths).
CoreResult<Config> read_config(const toml::Value& tree);

// The configuration as a value tree, or the write error (section_reader.h's WriteStatus: "u64
// value was too large", "path contains invalid UTF-8 characters", a check's message) of the first
// part that cannot be written. Reading the tree gives the configuration back.
CoreResult<toml::Value> write_config(const Config& config);
// The same as TOML text (toml/emit.h); the emitter's refusal is Unwritable with its message.
CoreResult<std::string> config_text(const Config& config);

// The built-in configuration: the built-in default backend entry as the only backend (endpoint
// from `ollama_host`, see default_backend_entry), every other member at its absent value.
Config builtin_config(std::optional<std::string_view> ollama_host);
// The same with the value of OLLAMA_HOST, read anew on every call: as `os` gives it, unless a
// snapshot is in force (environment.h).
Config builtin_config_from_environment(Os& os);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_DOCUMENT_H_
