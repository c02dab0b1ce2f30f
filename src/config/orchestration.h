// The orchestration side of the configuration: lifecycle commands, the merge policy, initiative,
// permission presets, modes, profiles, loadouts, bundles, crews, the crew policy with its
// capability clamp, and the plan. Each record and enumeration is declared once, beside its struct.
//
// Loadouts, bundles and crews also arrive one per drop-in file: read_document(kLoadout, text)
// (kBundleConfig, kCrew) reads one, its top-level table the record.
#ifndef ZIRM_CONFIG_ORCHESTRATION_H_
#define ZIRM_CONFIG_ORCHESTRATION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/backends.h"
#include "config/section_reader.h"

namespace zirm::config {

// --- Lifecycle: one command text per phase, no other key. ---

struct PhaseCommands {
  // Each phase is its own optional text, so an absent key leaves that phase with no command, not
  // an empty one.
  std::optional<std::string> setup;
  std::optional<std::string> format;
  std::optional<std::string> lint;
  std::optional<std::string> test;
  std::optional<std::string> check;
  std::optional<std::string> clean;
  bool operator==(const PhaseCommands&) const = default;
};
inline constexpr Field kPhaseCommandsFields[] = {
    optional<&PhaseCommands::setup>("setup", kText),
    optional<&PhaseCommands::format>("format", kText),
    optional<&PhaseCommands::lint>("lint", kText),
    optional<&PhaseCommands::test>("test", kText),
    optional<&PhaseCommands::check>("check", kText),
    optional<&PhaseCommands::clean>("clean", kText),
};
// The only record in this file given UnknownKeys::Reject, which keeps the section's "no other
// key"; every other record here takes record's own default for unknown keys.
inline constexpr auto kPhaseCommands =
    record<PhaseCommands, kPhaseCommandsFields, UnknownKeys::Reject>("struct PhaseCommands");

// --- Merge policy. ---

enum class ArrayMergeMode : uint8_t { Replace, Append };
// The names follow the enumerators' order, "replace" for Replace and "append" for Append; a mode
// added to one needs its name at the same place in the other.
inline constexpr std::string_view kArrayMergeModeNames[] = {"replace", "append"};
inline constexpr auto kArrayMergeMode = plain_enumeration<ArrayMergeMode, kArrayMergeModeNames>();

struct MergeConfig {
  ArrayMergeMode arrays = ArrayMergeMode::Replace;
  bool operator==(const MergeConfig&) const = default;
};
inline constexpr Field kMergeConfigFields[] = {
    field<&MergeConfig::arrays>("arrays", kArrayMergeMode)};
inline constexpr auto kMergeConfig = record<MergeConfig, kMergeConfigFields>("struct MergeConfig");

// --- Initiative. ---

enum class InitiativeLevel : uint8_t { Patient, Measured, Decisive, Eager };
// The names migration writes when it renames relaxed, standard, insistent and relentless; they
// follow InitiativeLevel's order, Patient first.
inline constexpr std::string_view kInitiativeLevelNames[] = {"patient", "measured", "decisive",
                                                             "eager"};
inline constexpr auto kInitiativeLevel =
    plain_enumeration<InitiativeLevel, kInitiativeLevelNames>();

// One round count per level.
struct InitiativeRounds {
  // The defaults fall as the level grows more eager: 12, 3, 2 and 1 rounds.
  size_t patient = 12;
  size_t measured = 3;
  size_t decisive = 2;
  size_t eager = 1;
  bool operator==(const InitiativeRounds&) const = default;
};
// Each count is read with kUsize, the codec matching the size_t members; codecs here follow the
// member's width throughout (kU32 for uint32_t, kU64 for uint64_t).
inline constexpr Field kInitiativeRoundsFields[] = {
    field<&InitiativeRounds::patient>("patient", kUsize),
    field<&InitiativeRounds::measured>("measured", kUsize),
    field<&InitiativeRounds::decisive>("decisive", kUsize),
    field<&InitiativeRounds::eager>("eager", kUsize),
};
inline constexpr auto kInitiativeRounds =
    record<InitiativeRounds, kInitiativeRoundsFields>("struct InitiativeRounds");

struct NoProgressRounds {
  size_t steer_after = 8;
  size_t stop_after = 12;
  bool operator==(const NoProgressRounds&) const = default;
};
inline constexpr Field kNoProgressRoundsFields[] = {
    field<&NoProgressRounds::steer_after>("steer_after", kUsize),
    field<&NoProgressRounds::stop_after>("stop_after", kUsize),
};
inline constexpr auto kNoProgressRounds =
    record<NoProgressRounds, kNoProgressRoundsFields>("struct NoProgressRounds");

struct InitiativeConfig {
  // `default` is a C++ reserved word, so the member takes another name and the field maps the key
  // to it; nullopt means no default level was written.
  std::optional<InitiativeLevel> default_level;  // key `default`
  // Family name to level; std::map keeps the names in ascending order. This table and `default`
  // are the keys migration moves out of the old `tenacity` table.
  std::map<std::string, InitiativeLevel> families;
  InitiativeRounds rounds;
  NoProgressRounds no_progress;
  bool operator==(const InitiativeConfig&) const = default;
};
// Every value of the families table is read as a level name.
inline constexpr auto kInitiativeFamilies = map_of(kInitiativeLevel);
// Only `default` is optional; families, rounds and no_progress are plain fields whose members
// start from the struct's initializers.
inline constexpr Field kInitiativeConfigFields[] = {
    optional<&InitiativeConfig::default_level>("default", kInitiativeLevel),
    field<&InitiativeConfig::families>("families", kInitiativeFamilies),
    field<&InitiativeConfig::rounds>("rounds", kInitiativeRounds),
    field<&InitiativeConfig::no_progress>("no_progress", kNoProgressRounds),
};
inline constexpr auto kInitiativeConfig =
    record<InitiativeConfig, kInitiativeConfigFields>("struct InitiativeConfig");

// --- Permission presets. ---

// The keyword form of a scope: named by a string only, never by a one-entry table.
enum class ScopeKeyword : uint8_t { All, None };
// Each spelling carries the index of the enumerator it names, "all" 0 for All and "none" 1 for
// None, and the names list keeps that same order.
inline constexpr Spelling kScopeKeywordSpellings[] = {{"all", 0}, {"none", 1}};
inline constexpr std::string_view kScopeKeywordNames[] = {"all", "none"};
inline constexpr auto kScopeKeyword =
    keyword<ScopeKeyword, kScopeKeywordSpellings, kScopeKeywordNames>();

// A file-system scope: a keyword, else a list of texts.
using ScopeSpec = std::variant<ScopeKeyword, std::vector<std::string>>;
// The forms line up with ScopeSpec's alternatives: the keyword codec for ScopeKeyword, then the
// text list for the vector.
inline constexpr const Codec* kScopeSpecForms[] = {&kScopeKeyword.c, &kTextList.c};
inline constexpr std::string_view kScopeSpecName = "ScopeSpec";
// kScopeSpecName gives the untagged variant a name, since it is a using alias and not a struct
// with a name of its own.
inline constexpr auto kScopeSpec = untagged<ScopeSpec, kScopeSpecForms, kScopeSpecName>();

struct NamedPermissionPreset {
  // nullopt means fs_read was not given, which is distinct from the keyword `none`.
  std::optional<ScopeSpec> fs_read;
  bool readonly = false;
  std::vector<std::string> exec_allow;
  std::vector<std::string> deny;
  // A plain count of calls read with kU64; nullopt when absent.
  std::optional<uint64_t> max_calls;
  bool operator==(const NamedPermissionPreset&) const = default;
};
inline constexpr Field kNamedPermissionPresetFields[] = {
    optional<&NamedPermissionPreset::fs_read>("fs_read", kScopeSpec),
    field<&NamedPermissionPreset::readonly>("readonly", kBool),
    field<&NamedPermissionPreset::exec_allow>("exec_allow", kTextList),
    field<&NamedPermissionPreset::deny>("deny", kTextList),
    optional<&NamedPermissionPreset::max_calls>("max_calls", kU64),
};
inline constexpr auto kNamedPermissionPreset =
    record<NamedPermissionPreset, kNamedPermissionPresetFields>("struct NamedPermissionPreset");

// --- Modes. ---

struct ModeConfig {
  std::optional<std::string> skill;
  std::optional<std::string> preset;
  std::optional<std::string> framing;
  bool operator==(const ModeConfig&) const = default;
};
inline constexpr Field kModeConfigFields[] = {
    optional<&ModeConfig::skill>("skill", kText),
    optional<&ModeConfig::preset>("preset", kText),
    optional<&ModeConfig::framing>("framing", kText),
};
inline constexpr auto kModeConfig = record<ModeConfig, kModeConfigFields>("struct ModeConfig");

// --- Profiles. ---

enum class SurfaceMatch : uint8_t { Exact, Prefix };
inline constexpr std::string_view kSurfaceMatchNames[] = {"exact", "prefix"};
inline constexpr auto kSurfaceMatch = plain_enumeration<SurfaceMatch, kSurfaceMatchNames>();

enum class VerificationMode : uint8_t { Off, Advisory, RevertOnce, RevertRetry };
// The names follow the enumerators' order, so "revert_once" names RevertOnce and "revert_retry"
// names RevertRetry.
inline constexpr std::string_view kVerificationModeNames[] = {"off", "advisory", "revert_once",
                                                              "revert_retry"};
inline constexpr auto kVerificationMode =
    plain_enumeration<VerificationMode, kVerificationModeNames>();

struct VerifyGateKnobs {
  SurfaceMatch surface_match = SurfaceMatch::Exact;
  // By default a gate matches surfaces exactly and takes the last tier, RevertRetry.
  VerificationMode tier = VerificationMode::RevertRetry;
  bool operator==(const VerifyGateKnobs&) const = default;
};
inline constexpr Field kVerifyGateKnobsFields[] = {
    field<&VerifyGateKnobs::surface_match>("surface_match", kSurfaceMatch),
    field<&VerifyGateKnobs::tier>("tier", kVerificationMode),
};
inline constexpr auto kVerifyGateKnobs =
    record<VerifyGateKnobs, kVerifyGateKnobsFields>("struct VerifyGateKnobs");

struct RetryKnobs {
  // Two retries when the retry table is written without this key.
  uint32_t max_retries = 2;
  bool operator==(const RetryKnobs&) const = default;
};
inline constexpr Field kRetryKnobsFields[] = {field<&RetryKnobs::max_retries>("max_retries", kU32)};
inline constexpr auto kRetryKnobs = record<RetryKnobs, kRetryKnobsFields>("struct RetryKnobs");

struct ProfileConfig {
  std::vector<std::string> techniques;
  // Both are optional, so an absent table stays distinguishable from one written with every key at
  // its default.
  std::optional<VerifyGateKnobs> verify_gate;
  std::optional<RetryKnobs> retry;
  bool operator==(const ProfileConfig&) const = default;
};
inline constexpr Field kProfileConfigFields[] = {
    field<&ProfileConfig::techniques>("techniques", kTextList).writing(Writing::WhenNotEmpty),
    optional<&ProfileConfig::verify_gate>("verify_gate", kVerifyGateKnobs),
    optional<&ProfileConfig::retry>("retry", kRetryKnobs),
};
inline constexpr auto kProfileConfig =
    record<ProfileConfig, kProfileConfigFields>("struct ProfileConfig");

// --- Loadouts. ---

struct LoadoutSettings {
  // num_ctx is read with kU32, matching its uint32_t member.
  std::optional<uint32_t> num_ctx;
  std::optional<std::string> framing;
  bool operator==(const LoadoutSettings&) const = default;
};
inline constexpr Field kLoadoutSettingsFields[] = {
    optional<&LoadoutSettings::num_ctx>("num_ctx", kU32),
    optional<&LoadoutSettings::framing>("framing", kText),
};
inline constexpr auto kLoadoutSettings =
    record<LoadoutSettings, kLoadoutSettingsFields>("struct LoadoutSettings");

struct Loadout {
  // Every loadout key is optional, so an empty table is a valid loadout.
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> kit;
  std::optional<std::string> profile;
  std::optional<std::string> role;
  std::optional<LoadoutSettings> settings;
  bool operator==(const Loadout&) const = default;
};
inline constexpr Field kLoadoutFields[] = {
    optional<&Loadout::provider>("provider", kText),
    optional<&Loadout::model>("model", kText),
    optional<&Loadout::kit>("kit", kText),
    optional<&Loadout::profile>("profile", kText),
    optional<&Loadout::role>("role", kText),
    optional<&Loadout::settings>("settings", kLoadoutSettings),
};
inline constexpr auto kLoadout = record<Loadout, kLoadoutFields>("struct Loadout");

// --- Bundles. ---

struct BundleConfig {
  std::optional<std::string> about;
  std::vector<std::string> applies_to;
  std::optional<std::string> default_profile;
  // Family name to text, ascending by name, read through kTextMap.
  std::map<std::string, std::string> families;
  bool operator==(const BundleConfig&) const = default;
};
// kTextMap is declared here at its first use.
inline constexpr auto kTextMap = map_of(kText);
inline constexpr Field kBundleConfigFields[] = {
    optional<&BundleConfig::about>("about", kText),
    field<&BundleConfig::applies_to>("applies_to", kTextList).writing(Writing::WhenNotEmpty),
    optional<&BundleConfig::default_profile>("default_profile", kText),
    field<&BundleConfig::families>("families", kTextMap).writing(Writing::WhenNotEmpty),
};
inline constexpr auto kBundleConfig =
    record<BundleConfig, kBundleConfigFields>("struct BundleConfig");

// --- Crews. ---

struct CrewBudgets {
  // The three caps are optional counts; nullopt means no cap was written.
  std::optional<uint32_t> max_attempts;
  std::optional<uint32_t> max_files_touched;
  std::optional<uint32_t> max_lines_changed;
  std::vector<std::string> require_human_review_on;
  bool operator==(const CrewBudgets&) const = default;
};
inline constexpr Field kCrewBudgetsFields[] = {
    optional<&CrewBudgets::max_attempts>("max_attempts", kU32),
    optional<&CrewBudgets::max_files_touched>("max_files_touched", kU32),
    optional<&CrewBudgets::max_lines_changed>("max_lines_changed", kU32),
    field<&CrewBudgets::require_human_review_on>("require_human_review_on", kTextList)
        .writing(Writing::WhenNotEmpty),
};
inline constexpr auto kCrewBudgets = record<CrewBudgets, kCrewBudgetsFields>("struct CrewBudgets");

struct Crew {
  // planner is the only member that is not optional and the only field marked required().
  std::string planner;
  std::optional<std::string> navigator;
  std::optional<std::string> triage;
  std::optional<std::string> loop;
  std::optional<uint64_t> role_timeout_secs;
  std::optional<std::string> test;
  std::optional<CrewBudgets> budgets;
  bool operator==(const Crew&) const = default;
};
inline constexpr Field kCrewFields[] = {
    field<&Crew::planner>("planner", kText).required(),
    optional<&Crew::navigator>("navigator", kText),
    optional<&Crew::triage>("triage", kText),
    optional<&Crew::loop>("loop", kText),
    optional<&Crew::role_timeout_secs>("role_timeout_secs", kU64),
    optional<&Crew::test>("test", kText),
    optional<&Crew::budgets>("budgets", kCrewBudgets),
};
inline constexpr auto kCrew = record<Crew, kCrewFields>("struct Crew");

// --- Crew policy: the capability clamp. ---

// `all` of a caveat scope: no restriction.
struct AnyMember {
  // An empty struct with defaulted ==, so any two `all` scopes compare equal.
  bool operator==(const AnyMember&) const = default;
};
// A caveat scope: `all`, or `only` a set of members (each once, in ascending order).
template <class T>
using CaveatScope = std::variant<AnyMember, std::set<T>>;
using TextScope = CaveatScope<std::string>;
using GenerationScope = CaveatScope<uint64_t>;
// Index 0, "all", goes with the variant's first alternative, AnyMember; index 1, "only", with its
// std::set. The names keep the same order.
inline constexpr Spelling kCaveatScopeSpellings[] = {{"all", 0}, {"only", 1}};
inline constexpr std::string_view kCaveatScopeNames[] = {"all", "only"};
inline constexpr auto kTextSet = set_of(kText);
inline constexpr auto kGenerationSet = set_of(kU64);
// Payloads are indexed like the spellings: `all` carries none (nullptr), and `only` carries a set
// of texts or of generation numbers.
inline constexpr const Codec* kTextScopePayloads[] = {nullptr, &kTextSet.c};
inline constexpr const Codec* kGenerationScopePayloads[] = {nullptr, &kGenerationSet.c};
// Both scopes share spellings and names and differ only in what `only` carries.
inline constexpr auto kTextScope =
    variant_enumeration<TextScope, kCaveatScopeSpellings, kCaveatScopeNames, kTextScopePayloads>();
inline constexpr auto kGenerationScope =
    variant_enumeration<GenerationScope, kCaveatScopeSpellings, kCaveatScopeNames,
                        kGenerationScopePayloads>();

// `unlimited`, or `at_most` a count of calls.
struct Unlimited {
  // Like AnyMember, an empty struct whose instances all compare equal.
  bool operator==(const Unlimited&) const = default;
};
using CallAllowance = std::variant<Unlimited, uint64_t>;
inline constexpr Spelling kCallAllowanceSpellings[] = {{"unlimited", 0}, {"at_most", 1}};
inline constexpr std::string_view kCallAllowanceNames[] = {"unlimited", "at_most"};
// `at_most` carries a uint64_t count read with kU64; `unlimited` carries nothing.
inline constexpr const Codec* kCallAllowancePayloads[] = {nullptr, &kU64.c};
inline constexpr auto kCallAllowance =
    variant_enumeration<CallAllowance, kCallAllowanceSpellings, kCallAllowanceNames,
                        kCallAllowancePayloads>();

// Every key is required when the clamp is written; the struct's default is the unrestricted clamp.
struct Caveats {
  // A default-constructed std::variant holds its first alternative, so Caveats{} has each scope at
  // AnyMember and max_calls at Unlimited, which is what makes the default the unrestricted clamp.
  TextScope fs_read;
  TextScope fs_write;
  TextScope exec;
  TextScope net;
  CallAllowance max_calls;
  GenerationScope valid_for_generation;
  bool operator==(const Caveats&) const = default;
};
// All six fields are required, so a written clamp states every caveat and none falls back to the
// default.
inline constexpr Field kCaveatsFields[] = {
    field<&Caveats::fs_read>("fs_read", kTextScope).required(),
    field<&Caveats::fs_write>("fs_write", kTextScope).required(),
    field<&Caveats::exec>("exec", kTextScope).required(),
    field<&Caveats::net>("net", kTextScope).required(),
    field<&Caveats::max_calls>("max_calls", kCallAllowance).required(),
    field<&Caveats::valid_for_generation>("valid_for_generation", kGenerationScope).required(),
};
inline constexpr auto kCaveats = record<Caveats, kCaveatsFields>("struct Caveats");

struct CrewPolicyConfig {
  Caveats clamp;  // absent: the unrestricted clamp
  bool operator==(const CrewPolicyConfig&) const = default;
};
// A plain field and not optional: an absent clamp leaves the default Caveats in place.
inline constexpr Field kCrewPolicyConfigFields[] = {
    field<&CrewPolicyConfig::clamp>("clamp", kCaveats)};
inline constexpr auto kCrewPolicyConfig =
    record<CrewPolicyConfig, kCrewPolicyConfigFields>("struct CrewPolicyConfig");

// --- Plan. ---

struct PlanPruneConfig {
  // Pruning is on unless disabled is set; the three lists start empty.
  bool disabled = false;
  std::vector<std::string> add_inspect;
  std::vector<std::string> add_gate;
  std::vector<std::string> remove;
  bool operator==(const PlanPruneConfig&) const = default;
};
inline constexpr Field kPlanPruneConfigFields[] = {
    field<&PlanPruneConfig::disabled>("disabled", kBool),
    field<&PlanPruneConfig::add_inspect>("add_inspect", kTextList),
    field<&PlanPruneConfig::add_gate>("add_gate", kTextList),
    field<&PlanPruneConfig::remove>("remove", kTextList),
};
inline constexpr auto kPlanPruneConfig =
    record<PlanPruneConfig, kPlanPruneConfigFields>("struct PlanPruneConfig");

struct PlanConfig {
  PlanPruneConfig prune;
  bool operator==(const PlanConfig&) const = default;
};
// The plan holds only its prune settings.
inline constexpr Field kPlanConfigFields[] = {field<&PlanConfig::prune>("prune", kPlanPruneConfig)};
inline constexpr auto kPlanConfig = record<PlanConfig, kPlanConfigFields>("struct PlanConfig");

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_ORCHESTRATION_H_
