/*
 * Checks how the orchestration sections of the configuration are read from TOML text: lifecycle,
 * merge, initiative, permission presets, modes, profiles, loadouts, bundles, crews, crew policy
 * and plan. Each test builds ValueCases and ErrorCases and passes them to check_all. A ValueCase
 * gives an input snippet, the key to look up and the expected rendering, or kAbsent when the key
 * is not set. An ErrorCase gives the expected message, path and offending text, plus an optional
 * tree-road message and path. The two roads are a whole-file read (r.file) and an optional tree
 * read (r.tree). Expected renderings list map keys in sorted order, so input order does not
 * matter: lifecycle written with test before lint renders lint first.
 */
#include "config/orchestration.h"

#include <gtest/gtest.h>

#include "config/internal/config_test_support.h"

namespace zirm::config {
namespace {

using testing::check_all;
using testing::ErrorCase;
using testing::kAbsent;
using testing::kNoTree;
using testing::kOk;
using testing::ValueCase;

// Start of the tree road's message when a TOML date sits where a record is expected. Each case
// appends the struct name, for example "struct PhaseCommands" for lifecycle. The tree road reports
// the date as a string.
constexpr const char* kDatetimeAsText = "invalid type: string \"1979-05-27\", expected ";

// Lifecycle maps phase names to command strings. Merge holds one arrays mode that defaults to
// replace. Both sections accept either a table or a positional list.
TEST(LifecycleAndMerge, ReadOnBothRoads) {
  // A lifecycle list fills the phases in kPhases order, so ['s', 'f'] sets setup="s" and
  // format="f". Merge drops the unknown key `array`. It falls back to "replace" when its table or
  // list is empty. It also takes a one-key table such as {append = {}} as a mode.
  const ValueCase values[] = {
      {"", "lifecycle", kAbsent},
      {"[lifecycle]", "lifecycle", "{}"},
      {"lifecycle = {}", "lifecycle", "{}"},
      {"lifecycle = {test = 'cargo test', lint = ''}", "lifecycle",
       "{lint=\"\",test=\"cargo test\"}"},
      {"lifecycle = ['s', 'f']", "lifecycle", "{format=\"f\",setup=\"s\"}"},
      {"", "merge", kAbsent},
      {"merge = {}", "merge", "{arrays=\"replace\"}"},
      {"merge = {arrays = 'append', array = 'x'}", "merge", "{arrays=\"append\"}"},
      {"merge.arrays = {append = {}}", "merge", "{arrays=\"append\"}"},
      {"merge = ['append']", "merge", "{arrays=\"append\"}"},
      {"merge = []", "merge", "{arrays=\"replace\"}"},
  };
  check_all(values);
  // The six phases in order. This string ends every unknown-field message, and the same order sets
  // the slots of a positional list, which is why a seventh element is too many.
  const std::string kPhases = "expected one of `setup`, `format`, `lint`, `test`, `check`, `clean`";
  // Unlike merge, lifecycle rejects unknown keys, and names are case-sensitive (`Test` is not
  // `test`). With kOk in the second field the file road must succeed, and only the trailing
  // message and path, for the tree road, describe a failure. The file road reads a date as a table
  // with one private key, which is why it gives an unknown-field message.
  const ErrorCase errors[] = {
      {"lifecycle = {test = 't', Test = 'x'}", "unknown field `Test`, " + kPhases, "lifecycle",
       "Test"},
      {"lifecycle.build = 'b'", "unknown field `build`, " + kPhases, "lifecycle", "build"},
      {"lifecycle.test = 1", "invalid type: integer `1`, expected a string", "lifecycle.test", "1"},
      {"lifecycle.test = ['cargo', 'test']", "invalid type: sequence, expected a string",
       "lifecycle.test", "['cargo', 'test']"},
      {"lifecycle = 'make'", "invalid type: string \"make\", expected struct PhaseCommands",
       "lifecycle", "'make'"},
      {"lifecycle = ['1', '2', '3', '4', '5', '6', '7']", kOk, "", "",
       "invalid length 7, expected fewer elements in array", "lifecycle"},
      {"lifecycle = 1979-05-27", "unknown field `$__toml_private_datetime`, " + kPhases,
       "lifecycle", "1979-05-27", std::string(kDatetimeAsText) + "struct PhaseCommands"},
      {"merge.arrays = 'Append'", "unknown variant `Append`, expected `replace` or `append`",
       "merge.arrays", "'Append'"},
      {"merge.arrays = {append = 1}", "expected table, found integer", "merge.arrays", "1"},
      {"merge.arrays = {}", "wanted exactly 1 element, found 0 elements", "merge.arrays", "{}"},
      {"merge.arrays = {append = {}, replace = {}}",
       "wanted exactly 1 element, more than 1 element", "merge.arrays",
       "{append = {}, replace = {}}"},
      {"merge.arrays = true", "wanted string or table", "merge.arrays", "true",
       "invalid type: unit variant, expected string only"},
      {"merge = 'append'", "invalid type: string \"append\", expected struct MergeConfig", "merge",
       "'append'"},
      {"merge = ['append', 'replace']", kOk, "", "",
       "invalid length 2, expected fewer elements in array", "merge"},
  };
  check_all(errors);
  // The file road keeps the first element of a merge list of two.
  testing::BothRoads r = testing::read_both("merge = ['append', 'replace']");
  ASSERT_TRUE(r.file.ok());
  // Of ['append', 'replace'] only the first element is read, so arrays comes out Append and the
  // later 'replace' has no effect.
  EXPECT_EQ(r.file->merge->arrays, ArrayMergeMode::Append);
}

// Initiative always fills rounds and no_progress. The default level and the families map are
// optional. The levels are patient, measured, decisive and eager.
TEST(Initiative, ReadsLevelsFamiliesAndRounds) {
  // Rendering when nothing is set: no families, steer after 8 and stop after 12 rounds without
  // progress, and rounds of 2, 1, 3 and 12 per level in sorted-key order.
  constexpr const char* kDefaults =
      "{families={},no_progress={steer_after=8,stop_after=12},"
      "rounds={decisive=2,eager=1,measured=3,patient=12}}";
  // Unknown keys at any depth (mode, rounds.bold, no_progress.limit) are dropped without error. A
  // level may be a string or a one-key table whose value is {} or []. The empty key "" is a valid
  // family name and sorts first. A rounds list fills patient then measured, so [7, 6] gives
  // patient=7 and measured=6 and leaves the rest at their defaults. steer_after above stop_after,
  // and patient=0, are both accepted as given.
  const ValueCase values[] = {
      {"", "initiative", kAbsent},
      {"initiative = {}", "initiative", kDefaults},
      {"initiative = []", "initiative", kDefaults},
      {"initiative = {mode = {a = 1}, rounds = {bold = 1}, no_progress = {limit = []}}",
       "initiative", kDefaults},
      {"initiative.default = 'eager'", "initiative",
       "{default=\"eager\",families={},no_progress={steer_after=8,stop_after=12},rounds={decisive="
       "2,eager=1,measured=3,"
       "patient=12}}"},
      {"initiative.default = {eager = {}}", "initiative",
       "{default=\"eager\",families={},no_progress={steer_after=8,stop_after=12},rounds={decisive="
       "2,eager=1,measured=3,"
       "patient=12}}"},
      {"initiative.default = {eager = []}", "initiative",
       "{default=\"eager\",families={},no_progress={steer_after=8,stop_after=12},rounds={decisive="
       "2,eager=1,measured=3,"
       "patient=12}}"},
      {"[initiative.families]\nzeta = 'patient'\nalpha = 'eager'\n\"\" = {measured = {}}",
       "initiative",
       "{families={=\"measured\",alpha=\"eager\",zeta=\"patient\"},no_progress={steer_after=8,stop_"
       "after=12},"
       "rounds={decisive=2,eager=1,measured=3,patient=12}}"},
      {"initiative.rounds = {decisive = 5, patient = 0}", "initiative",
       "{families={},no_progress={steer_after=8,stop_after=12},rounds={decisive=5,eager=1,measured="
       "3,patient=0}}"},
      {"initiative.rounds = [7, 6]", "initiative",
       "{families={},no_progress={steer_after=8,stop_after=12},rounds={decisive=2,eager=1,measured="
       "6,patient=7}}"},
      {"initiative.no_progress = {steer_after = 20, stop_after = 5}", "initiative",
       "{families={},no_progress={steer_after=20,stop_after=5},rounds={decisive=2,eager=1,measured="
       "3,patient=12}}"},
      {"initiative = ['decisive']", "initiative",
       "{default=\"decisive\",families={},no_progress={steer_after=8,stop_after=12},rounds={"
       "decisive=2,eager=1,"
       "measured=3,patient=12}}"},
  };
  check_all(values);
  // The level order here is also the slot order of a rounds list: patient, measured, decisive,
  // eager.
  const std::string kLevels = "expected one of `patient`, `measured`, `decisive`, `eager`";
  // Round counts are usize, so -1 and 2.5 fail. 9223372036854775808, one past the largest signed
  // 64-bit value, is accepted by the file road and marked kNoTree. A rounds list of five, or an
  // initiative list of five slots, is too long only for the tree road.
  const ErrorCase errors[] = {
      {"initiative.default = 'EAGER'", "unknown variant `EAGER`, " + kLevels, "initiative.default",
       "'EAGER'"},
      {"initiative.default = 3", "wanted string or table", "initiative.default", "3",
       "invalid type: unit variant, expected string only"},
      {"initiative.default = {}", "wanted exactly 1 element, found 0 elements",
       "initiative.default", "{}"},
      {"initiative.default = {eager = {}, patient = {}}",
       "wanted exactly 1 element, more than 1 element", "initiative.default",
       "{eager = {}, patient = {}}"},
      {"initiative.families = {team = 'bold'}", "unknown variant `bold`, " + kLevels,
       "initiative.families.team", "'bold'"},
      {"initiative.families = ['x']", "invalid type: sequence, expected a map",
       "initiative.families", "['x']"},
      {"initiative.rounds.patient = -1", "invalid value: integer `-1`, expected usize",
       "initiative.rounds.patient", "-1"},
      {"initiative.rounds.patient = 2.5", "invalid type: floating point `2.5`, expected usize",
       "initiative.rounds.patient", "2.5"},
      {"initiative.rounds = [1, 2, 3, 4, 5]", kOk, "", "",
       "invalid length 5, expected fewer elements in array", "initiative.rounds"},
      {"initiative.rounds = 'x'", "invalid type: string \"x\", expected struct InitiativeRounds",
       "initiative.rounds", "'x'"},
      {"initiative.no_progress = 1", "invalid type: integer `1`, expected struct NoProgressRounds",
       "initiative.no_progress", "1"},
      {"initiative = ['eager', {}, [], [], 'x']", kOk, "", "",
       "invalid length 5, expected fewer elements in array", "initiative"},
      {"initiative = 1", "invalid type: integer `1`, expected struct InitiativeConfig",
       "initiative", "1"},
      {"initiative.rounds.eager = 9223372036854775808", kOk, "", "", kNoTree},
  };
  check_all(errors);
  // The file road reads the leading rounds of a list of five.
  testing::BothRoads r = testing::read_both("initiative.rounds = [1, 2, 3, 4, 5]");
  ASSERT_TRUE(r.file.ok());
  // From [1, 2, 3, 4, 5] the file road keeps the first four values in slot order and drops the
  // fifth.
  EXPECT_EQ(r.file->initiative->rounds, (InitiativeRounds{1, 2, 3, 4}));
}

// Named presets map a name to a record with readonly, exec_allow and deny, plus an optional
// fs_read scope and an optional max_calls.
TEST(PermissionPresets, ReadTheirScopes) {
  // fs_read takes 'all', 'none' or a list of strings. The list keeps its order and duplicates, so
  // ['b', 'a', 'b'] renders unchanged. max_calls = 0 and the unknown key x are accepted. A
  // positional list fills fs_read, readonly, exec_allow, deny and max_calls, as the ['all', true,
  // ['git'], [], 10] case shows.
  const ValueCase values[] = {
      {"", "permission_presets", kAbsent},
      {"permission_presets.p = {}", "permission_presets",
       "{p={deny=[],exec_allow=[],readonly=false}}"},
      {"permission_presets.p = {fs_read = 'all', max_calls = 0, x = {y = [1]}}",
       "permission_presets",
       "{p={deny=[],exec_allow=[],fs_read=\"all\",max_calls=0,readonly=false}}"},
      {"permission_presets.p = {fs_read = 'none'}", "permission_presets",
       "{p={deny=[],exec_allow=[],fs_read=\"none\",readonly=false}}"},
      {"permission_presets.p = {fs_read = []}", "permission_presets",
       "{p={deny=[],exec_allow=[],fs_read=[],readonly=false}}"},
      {"permission_presets.p = {fs_read = ['b', 'a', 'b']}", "permission_presets",
       "{p={deny=[],exec_allow=[],fs_read=[\"b\",\"a\",\"b\"],readonly=false}}"},
      {"[permission_presets.zeta]\n[permission_presets.alpha]\nreadonly = true",
       "permission_presets",
       "{alpha={deny=[],exec_allow=[],readonly=true},zeta={deny=[],exec_allow=[],readonly=false}}"},
      {"permission_presets.p = ['all', true, ['git'], [], 10]", "permission_presets",
       "{p={deny=[],exec_allow=[\"git\"],fs_read=\"all\",max_calls=10,readonly=true}}"},
  };
  check_all(values);
  // Every malformed fs_read gives this same message: a case variant (ALL, All), an empty string, a
  // list with a non-string item, an integer, a bool, a table or a date.
  constexpr const char* kNoMatch = "data did not match any variant of untagged enum ScopeSpec";
  const std::string p = "permission_presets.p";
  // A hex literal of 2^128 gives an overflow message instead of the scope message and is marked
  // kNoTree. max_calls is u64, so -1 and 1.0 fail. A sixth positional element is too many only on
  // the tree road. The preset collection itself must be a table, not a list.
  const ErrorCase errors[] = {
      {"permission_presets.p.fs_read = 'ALL'", kNoMatch, p + ".fs_read", "'ALL'"},
      {"permission_presets.p.fs_read = 'All'", kNoMatch, p + ".fs_read", "'All'"},
      {"permission_presets.p.fs_read = ''", kNoMatch, p + ".fs_read", "''"},
      {"permission_presets.p.fs_read = [1]", kNoMatch, p + ".fs_read", "[1]"},
      {"permission_presets.p.fs_read = 1", kNoMatch, p + ".fs_read", "1"},
      {"permission_presets.p.fs_read = true", kNoMatch, p + ".fs_read", "true"},
      {"permission_presets.p.fs_read = {all = {}}", kNoMatch, p + ".fs_read", "{all = {}}"},
      {"permission_presets.p.fs_read = 1979-05-27", kNoMatch, p + ".fs_read", "1979-05-27"},
      {"permission_presets.p.fs_read = 0x1_0000_0000_0000_0000_0000_0000_0000_0000",
       "integer number overflowed", p + ".fs_read", "0x1_0000_0000_0000_0000_0000_0000_0000_0000",
       kNoTree},
      {"permission_presets.p.readonly = 'yes'", "invalid type: string \"yes\", expected a boolean",
       p + ".readonly", "'yes'"},
      {"permission_presets.p.exec_allow = 'git'",
       "invalid type: string \"git\", expected a sequence", p + ".exec_allow", "'git'"},
      {"permission_presets.p.max_calls = -1", "invalid value: integer `-1`, expected u64",
       p + ".max_calls", "-1"},
      {"permission_presets.p.max_calls = 1.0", "invalid type: floating point `1.0`, expected u64",
       p + ".max_calls", "1.0"},
      {"permission_presets.p = ['all', true, ['git'], [], 10, 'x']", kOk, "", "",
       "invalid length 6, expected fewer elements in array", p},
      {"permission_presets.p = 'x'",
       "invalid type: string \"x\", expected struct NamedPermissionPreset", p, "'x'"},
      {"permission_presets = []", "invalid type: sequence, expected a map", "permission_presets",
       "[]"},
  };
  check_all(errors);
}

// Modes map a name to a record that may name a preset and a skill. Profiles map a name to optional
// verify_gate, retry and techniques settings.
TEST(ModesAndProfiles, ReadOnBothRoads) {
  // Unknown keys (skills, extra) are dropped. A mode list fills skill then preset, so ['s', 'p']
  // gives skill="s" and preset="p". An empty verify_gate or retry table takes its defaults:
  // surface_match exact, tier revert_retry, max_retries 2. max_retries takes the full u32 range up
  // to 4294967295, and techniques keeps duplicates.
  const ValueCase values[] = {
      {"", "modes", kAbsent},
      {"modes.m = {}", "modes", "{m={}}"},
      {"modes.m = {preset = '', skills = 1}", "modes", "{m={preset=\"\"}}"},
      {"modes = {zeta = {}, alpha = ['s', 'p']}", "modes",
       "{alpha={preset=\"p\",skill=\"s\"},zeta={}}"},
      {"", "profiles", kAbsent},
      {"profiles.p = {}", "profiles", "{p={}}"},
      {"profiles.p = {verify_gate = {}, retry = {}}", "profiles",
       "{p={retry={max_retries=2},verify_gate={surface_match=\"exact\",tier=\"revert_retry\"}}}"},
      {"profiles.p = {retry = {max_retries = 0}, verify_gate = {surface_match = 'prefix', extra = "
       "1}}",
       "profiles",
       "{p={retry={max_retries=0},verify_gate={surface_match=\"prefix\",tier=\"revert_retry\"}}}"},
      {"profiles.p.retry.max_retries = 4294967295", "profiles",
       "{p={retry={max_retries=4294967295}}}"},
      {"profiles.p.verify_gate = {tier = {advisory = {}}}", "profiles",
       "{p={verify_gate={surface_match=\"exact\",tier=\"advisory\"}}}"},
      {"profiles.p.verify_gate = ['prefix']", "profiles",
       "{p={verify_gate={surface_match=\"prefix\",tier=\"revert_retry\"}}}"},
      {"profiles = {b = {techniques = ['t', 't']}, a = {}}", "profiles",
       "{a={},b={techniques=[\"t\",\"t\"]}}"},
  };
  check_all(values);
  // A date under modes fails on both roads in different ways. The file road goes into the private
  // key and expects a ModeConfig there, while the tree road finds a string where a map belongs.
  // 4294967296 is one past u32 and fails. Variant names are case-sensitive, so 'Advisory' is
  // rejected.
  const ErrorCase errors[] = {
      {"modes.m.framing = 1", "invalid type: integer `1`, expected a string", "modes.m.framing",
       "1"},
      {"modes.m = 'x'", "invalid type: string \"x\", expected struct ModeConfig", "modes.m", "'x'"},
      {"modes = []", "invalid type: sequence, expected a map", "modes", "[]"},
      {"modes.m = ['a', 'b', 'c', 'd']", kOk, "", "",
       "invalid length 4, expected fewer elements in array", "modes.m"},
      {"modes = 1979-05-27", std::string(kDatetimeAsText) + "struct ModeConfig",
       "modes.$__toml_private_datetime", "1979-05-27",
       "invalid type: string \"1979-05-27\", expected a map", "modes"},
      {"profiles = []", "invalid type: sequence, expected a map", "profiles", "[]"},
      {"profiles.p = 1", "invalid type: integer `1`, expected struct ProfileConfig", "profiles.p",
       "1"},
      {"profiles.p.verify_gate = 'x'",
       "invalid type: string \"x\", expected struct VerifyGateKnobs", "profiles.p.verify_gate",
       "'x'"},
      {"profiles.p.retry = 'x'", "invalid type: string \"x\", expected struct RetryKnobs",
       "profiles.p.retry", "'x'"},
      {"profiles.p.techniques = 't'", "invalid type: string \"t\", expected a sequence",
       "profiles.p.techniques", "'t'"},
      {"profiles.p.techniques = [1]", "invalid type: integer `1`, expected a string",
       "profiles.p.techniques", "1"},
      {"profiles.p.verify_gate.surface_match = 'exactly'",
       "unknown variant `exactly`, expected `exact` or `prefix`",
       "profiles.p.verify_gate.surface_match", "'exactly'"},
      {"profiles.p.verify_gate.tier = 'Advisory'",
       "unknown variant `Advisory`, expected one of `off`, `advisory`, `revert_once`, "
       "`revert_retry`",
       "profiles.p.verify_gate.tier", "'Advisory'"},
      {"profiles.p.retry.max_retries = -1", "invalid value: integer `-1`, expected u32",
       "profiles.p.retry.max_retries", "-1"},
      {"profiles.p.retry.max_retries = 4294967296",
       "invalid value: integer `4294967296`, expected u32", "profiles.p.retry.max_retries",
       "4294967296"},
      {"profiles.p.retry.max_retries = '2'", "invalid type: string \"2\", expected u32",
       "profiles.p.retry.max_retries", "'2'"},
      {"profiles.p.verify_gate = ['prefix', 'off', 'x']", kOk, "", "",
       "invalid length 3, expected fewer elements in array", "profiles.p.verify_gate"},
  };
  check_all(errors);
}

// Loadouts, bundles and crews are read as sections of the main file and also as drop-in documents
// holding a single record.
TEST(LoadoutsBundlesCrews, ReadInTheFileAndAsDropIns) {
  // A loadout list fills provider, model, kit, profile, role and settings in that order. Settings
  // takes num_ctx (u32) and framing. Bundle families and applies_to keep every value, duplicates
  // included. A one-item bundle list sets about, and a crew list's first slot is planner.
  // role_timeout_secs = 0 and max_attempts at the u32 maximum are accepted.
  const ValueCase values[] = {
      {"", "loadouts", kAbsent},
      {"loadouts.l = {}", "loadouts", "{l={}}"},
      {"loadouts.l = {settings = {}, extra = {a = 1}}", "loadouts", "{l={settings={}}}"},
      {"loadouts.l = {settings = {num_ctx = 0, framing = ''}, role = ''}", "loadouts",
       "{l={role=\"\",settings={framing=\"\",num_ctx=0}}}"},
      {"loadouts.l = ['p', 'm', 'k', 'f', 'r', {num_ctx = 4294967295}]", "loadouts",
       "{l={kit=\"k\",model=\"m\",profile=\"f\",provider=\"p\",role=\"r\",settings={num_ctx="
       "4294967295}}}"},
      {"", "bundles", kAbsent},
      {"bundles.b = {}", "bundles", "{b={}}"},
      {"bundles.b = {about = '', families = {x = '', a = 'f'}, extra = {t = 1}}", "bundles",
       "{b={about=\"\",families={a=\"f\",x=\"\"}}}"},
      {"bundles.b = ['about']", "bundles", "{b={about=\"about\"}}"},
      {"bundles.b = {applies_to = ['b', 'a', 'b'], default_profile = 'p'}", "bundles",
       "{b={applies_to=[\"b\",\"a\",\"b\"],default_profile=\"p\"}}"},
      {"", "crews", kAbsent},
      {"crews.c = {planner = 'p'}", "crews", "{c={planner=\"p\"}}"},
      {"crews.c = {planner = '', budgets = {}, role_timeout_secs = 0, x = {}}", "crews",
       "{c={budgets={},planner=\"\",role_timeout_secs=0}}"},
      {"crews.c = {planner = 'p', budgets = {max_attempts = 4294967295, require_human_review_on = "
       "['a', 'a']}}",
       "crews",
       "{c={budgets={max_attempts=4294967295,require_human_review_on=[\"a\",\"a\"]},planner=\"p\"}"
       "}"},
      {"crews.c = ['p']", "crews", "{c={planner=\"p\"}}"},
  };
  check_all(values);
  // planner is required, but with budgets = 1 and no planner the budgets type error is reported
  // rather than the missing field. role_timeout_secs is u64: 18446744073709551615 reads on the
  // file road, while one more fails as an i128 that does not fit. An empty crew list fails by
  // length against 7 slots, and 8 slots fail only on the tree road. A date for a crew reaches the
  // file road as a table, so it reports the missing planner.
  const ErrorCase errors[] = {
      {"loadouts.l.settings.num_ctx = 4294967296",
       "invalid value: integer `4294967296`, expected u32", "loadouts.l.settings.num_ctx",
       "4294967296"},
      {"loadouts.l.settings.num_ctx = -1", "invalid value: integer `-1`, expected u32",
       "loadouts.l.settings.num_ctx", "-1"},
      {"loadouts.l.settings.num_ctx = '1'", "invalid type: string \"1\", expected u32",
       "loadouts.l.settings.num_ctx", "'1'"},
      {"loadouts.l.settings = 's'", "invalid type: string \"s\", expected struct LoadoutSettings",
       "loadouts.l.settings", "'s'"},
      {"loadouts.l = 's'", "invalid type: string \"s\", expected struct Loadout", "loadouts.l",
       "'s'"},
      {"loadouts.l = ['1', '2', '3', '4', '5', {}, '7']", kOk, "", "",
       "invalid length 7, expected fewer elements in array", "loadouts.l"},
      {"loadouts.l.settings = [1, 'f', 3]", kOk, "", "",
       "invalid length 3, expected fewer elements in array", "loadouts.l.settings"},
      {"bundles.b.applies_to = [1]", "invalid type: integer `1`, expected a string",
       "bundles.b.applies_to", "1"},
      {"bundles.b.families = {f = 1}", "invalid type: integer `1`, expected a string",
       "bundles.b.families.f", "1"},
      {"bundles.b.families = 'f'", "invalid type: string \"f\", expected a map",
       "bundles.b.families", "'f'"},
      {"bundles.b = ['a', [], 'p', {}, 'x']", kOk, "", "",
       "invalid length 5, expected fewer elements in array", "bundles.b"},
      {"bundles.b = 1", "invalid type: integer `1`, expected struct BundleConfig", "bundles.b",
       "1"},
      {"crews.c = {navigator = 'n'}", "missing field `planner`", "crews.c", "{navigator = 'n'}"},
      {"crews.c = {budgets = 1, navigator = 2}",
       "invalid type: integer `1`, expected struct CrewBudgets", "crews.c.budgets", "1"},
      {"crews.c = {planner = 'p', role_timeout_secs = -1}",
       "invalid value: integer `-1`, expected u64", "crews.c.role_timeout_secs", "-1"},
      {"crews.c = {planner = 'p', role_timeout_secs = '5'}",
       "invalid type: string \"5\", expected u64", "crews.c.role_timeout_secs", "'5'"},
      {"crews.c = {planner = 'p', role_timeout_secs = 18446744073709551615}", kOk, "", "", kNoTree},
      {"crews.c = {planner = 'p', role_timeout_secs = 18446744073709551616}",
       "invalid type: integer `18446744073709551616` as i128, expected u64",
       "crews.c.role_timeout_secs", "18446744073709551616", kNoTree},
      {"crews.c = {planner = 'p', budgets = {max_attempts = 4294967296}}",
       "invalid value: integer `4294967296`, expected u32", "crews.c.budgets.max_attempts",
       "4294967296"},
      {"crews.c = {planner = 'p', budgets = {require_human_review_on = 'x'}}",
       "invalid type: string \"x\", expected a sequence", "crews.c.budgets.require_human_review_on",
       "'x'"},
      {"crews.c = {planner = 'p', budgets = {require_human_review_on = [1]}}",
       "invalid type: integer `1`, expected a string", "crews.c.budgets.require_human_review_on",
       "1"},
      {"crews.c = 'p'", "invalid type: string \"p\", expected struct Crew", "crews.c", "'p'"},
      {"crews.c = []", "invalid length 0, expected struct Crew with 7 elements", "crews.c", "[]"},
      {"crews.c = ['1', '2', '3', '4', 5, '6', {}, '8']", kOk, "", "",
       "invalid length 8, expected fewer elements in array", "crews.c"},
      {"crews.c = {planner = 'p', budgets = [1, 2, 3, [], 5]}", kOk, "", "",
       "invalid length 5, expected fewer elements in array", "crews.c.budgets"},
      {"crews = []", "invalid type: sequence, expected a map", "crews", "[]"},
      {"crews.c = 1979-05-27", "missing field `planner`", "crews.c", "1979-05-27",
       std::string(kDatetimeAsText) + "struct Crew"},
  };
  check_all(errors);

  // Drop-in files: the top-level table is the record; a `name` key changes nothing.
  auto loadout =
      read_document(kLoadout, "name = 'ignored'\nmodel = 'm'\n[settings]\nframing = 'f'\n");
  ASSERT_TRUE(loadout.ok());
  // The record follows the list slot order: "m" lands in the model slot, and LoadoutSettings{{},
  // "f"} leaves num_ctx empty and sets framing.
  EXPECT_EQ(loadout.value(), (Loadout{{}, "m", {}, {}, {}, LoadoutSettings{{}, "f"}}));
  // An empty loadout drop-in gives a default Loadout, because no loadout field is required.
  EXPECT_EQ(read_document(kLoadout, "").value(), Loadout{});
  // The u32 check on num_ctx applies to drop-ins as well.
  EXPECT_FALSE(read_document(kLoadout, "[settings]\nnum_ctx = -1\n").ok());
  EXPECT_EQ(read_document(kBundleConfig, "").value(), BundleConfig{});
  // A drop-in is the record itself, so a nested [bundles.b] section is just an unknown key and
  // yields a default BundleConfig, not a bundle.
  EXPECT_EQ(read_document(kBundleConfig, "[bundles.b]\nabout = 'a'\n").value(), BundleConfig{});
  EXPECT_FALSE(read_document(kBundleConfig, "applies_to = 'x'\n").ok());
  // The name key is dropped for crews too, and only planner is kept.
  EXPECT_EQ(read_document(kCrew, "planner = 'p'\nname = 'x'\n").value(), Crew{.planner = "p"});
  auto empty_crew = read_document(kCrew, "");
  // Unlike loadouts and bundles, an empty crew drop-in fails, because planner is required.
  ASSERT_FALSE(empty_crew.ok());
  EXPECT_EQ(empty_crew.error().message, "missing field `planner`");
  // Putting the record under [crews.c] leaves no planner at the top level, so this read fails.
  EXPECT_FALSE(read_document(kCrew, "[crews.c]\nplanner = 'p'\n").ok());
  // A TOML syntax error, here an unclosed string, also makes the read fail.
  EXPECT_FALSE(read_document(kCrew, "planner = 'unterminated\n").ok());
}

// The crew policy holds one clamp, a Caveats record of six limits that are all required when the
// clamp is given. Without a clamp the policy is fully unrestricted.
TEST(CrewPolicy, ReadsTheClamp) {
  // Rendering of a clamp that allows everything. An empty crew table or list produces it, and so
  // do the explicit all-'all' forms.
  constexpr const char* kUnrestricted =
      "{clamp={exec=\"all\",fs_read=\"all\",fs_write=\"all\",max_calls=\"unlimited\",net=\"all\","
      "valid_for_generation=\"all\"}}";
  // Each limit is 'all' or a one-key table, and the all form may carry [] or {}. Unlike preset
  // scopes, only lists here are sorted and deduplicated: ['b', 'a', 'b'] becomes ["a", "b"] and
  // [3, 1, 3] becomes [1, 3]. max_calls is 'unlimited' or {at_most = n}, with 0 allowed. A
  // positional clamp fills fs_read, fs_write, exec, net, max_calls and valid_for_generation.
  const ValueCase values[] = {
      {"", "crew", kAbsent},
      {"crew = {}", "crew", kUnrestricted},
      {"crew = {other = 1}", "crew", kUnrestricted},
      {"crew = []", "crew", kUnrestricted},
      {"crew.clamp = ['all', 'all', 'all', 'all', 'unlimited', 'all']", "crew", kUnrestricted},
      {"crew.clamp = {fs_read = 'all', fs_write = {all = []}, exec = {all = {}}, net = 'all', "
       "max_calls = 'unlimited',"
       " valid_for_generation = 'all', extra = 1}",
       "crew", kUnrestricted},
      {"crew.clamp = {fs_read = {only = ['b', 'a', 'b']}, fs_write = {only = []}, exec = 'all', "
       "net = 'all',"
       " max_calls = {at_most = 0}, valid_for_generation = {only = [3, 1, 3]}}",
       "crew",
       "{clamp={exec=\"all\",fs_read={only=[\"a\",\"b\"]},fs_write={only=[]},max_calls={at_most=0},"
       "net=\"all\","
       "valid_for_generation={only=[1,3]}}}"},
  };
  check_all(values);
  // The four limits shared by the clamp cases built below.
  const std::string kAll = "fs_read = 'all', fs_write = 'all', exec = 'all', net = 'all'";
  // Adds the remaining fields, so each case built with it varies only max_calls or
  // valid_for_generation.
  auto clamp = [&](const std::string& rest) { return "crew.clamp = {" + kAll + ", " + rest + "}"; };
  // With only fs_read given, the error names fs_write even though exec and net are missing too. A
  // bare 'only' or 'at_most' fails because those variants need a value. max_calls at the u64
  // maximum reads on the file road. Five positional limits are too few on both roads, while seven
  // are too many only on the tree road. In crew = [{}, {}] the first {} is taken as the clamp, so
  // both roads report fs_read missing.
  const ErrorCase errors[] = {
      {"crew.clamp = {fs_read = 'all'}", "missing field `fs_write`", "crew.clamp",
       "{fs_read = 'all'}"},
      {"crew.clamp = {" + kAll + ", valid_for_generation = 'all'}", "missing field `max_calls`",
       "crew.clamp", "{" + kAll + ", valid_for_generation = 'all'}"},
      {clamp("max_calls = 'unlimited', valid_for_generation = {only = [-1]}"),
       "invalid value: integer `-1`, expected u64", "crew.clamp.valid_for_generation", "-1"},
      {clamp("max_calls = 'unlimited', valid_for_generation = {only = ['1']}"),
       "invalid type: string \"1\", expected u64", "crew.clamp.valid_for_generation", "'1'"},
      {clamp("max_calls = 'unlimited', valid_for_generation = {all = [1]}"), "expected empty array",
       "crew.clamp.valid_for_generation", "[1]"},
      {clamp("max_calls = 'unlimited', valid_for_generation = {only = 1}"),
       "invalid type: integer `1`, expected a sequence", "crew.clamp.valid_for_generation", "1"},
      {clamp("max_calls = 'unlimited', valid_for_generation = 'only'"),
       "invalid type: unit variant, expected newtype variant", "crew.clamp.valid_for_generation",
       "'only'"},
      {clamp("max_calls = 'unlimited', valid_for_generation = 'some'"),
       "unknown variant `some`, expected `all` or `only`", "crew.clamp.valid_for_generation",
       "'some'"},
      {"crew.clamp = {fs_read = 'all', fs_write = 'all', exec = 'all', net = {}, max_calls = "
       "'unlimited',"
       " valid_for_generation = 'all'}",
       "wanted exactly 1 element, found 0 elements", "crew.clamp.net", "{}"},
      {"crew.clamp = {fs_read = 'all', fs_write = 'all', exec = 'all', net = {all = [], only = []},"
       " max_calls = 'unlimited', valid_for_generation = 'all'}",
       "wanted exactly 1 element, more than 1 element", "crew.clamp.net", "{all = [], only = []}"},
      {"crew.clamp = {fs_read = true, fs_write = 'all', exec = 'all', net = 'all', max_calls = "
       "'unlimited',"
       " valid_for_generation = 'all'}",
       "wanted string or table", "crew.clamp.fs_read", "true",
       "invalid type: unit variant, expected string only"},
      {clamp("max_calls = 5, valid_for_generation = 'all'"), "wanted string or table",
       "crew.clamp.max_calls", "5", "invalid type: unit variant, expected string only"},
      {clamp("max_calls = 'at_most', valid_for_generation = 'all'"),
       "invalid type: unit variant, expected newtype variant", "crew.clamp.max_calls", "'at_most'"},
      {clamp("max_calls = 'none', valid_for_generation = 'all'"),
       "unknown variant `none`, expected `unlimited` or `at_most`", "crew.clamp.max_calls",
       "'none'"},
      {clamp("max_calls = {at_most = -1}, valid_for_generation = 'all'"),
       "invalid value: integer `-1`, expected u64", "crew.clamp.max_calls", "-1"},
      {clamp("max_calls = {at_most = 1.5}, valid_for_generation = 'all'"),
       "invalid type: floating point `1.5`, expected u64", "crew.clamp.max_calls", "1.5"},
      {clamp("max_calls = {at_most = 18446744073709551615}, valid_for_generation = 'all'"), kOk, "",
       "", kNoTree},
      {"crew.clamp = ['all', 'all', 'all', 'all', 'unlimited']",
       "invalid length 5, expected struct Caveats with 6 elements", "crew.clamp",
       "['all', 'all', 'all', 'all', 'unlimited']"},
      {"crew.clamp = ['all', 'all', 'all', 'all', 'unlimited', 'all', 'x']", kOk, "", "",
       "invalid length 7, expected fewer elements in array", "crew.clamp"},
      {"crew.clamp = 'all'", "invalid type: string \"all\", expected struct Caveats", "crew.clamp",
       "'all'"},
      {"crew = [{}, {}]", "missing field `fs_read`", "crew", "{}", "missing field `fs_read`",
       "crew"},
      {"crew = 'x'", "invalid type: string \"x\", expected struct CrewPolicyConfig", "crew", "'x'"},
  };
  check_all(errors);
  // A faulty `exec` is reported before a faulty `fs_read`: keys are read in byte order.
  testing::check(ErrorCase{"crew.clamp = {fs_read = 1, exec = 2}", "wanted string or table",
                           "crew.clamp.exec", "2",
                           "invalid type: unit variant, expected string only"});
  // The file road reads the first clamp of a list of two.
  testing::BothRoads r =
      testing::read_both("crew = [['all', 'all', 'all', 'all', 'unlimited', 'all'], ['x']]");
  ASSERT_TRUE(r.file.ok());
  // The first element allows everything, so the result equals a default CrewPolicyConfig, and the
  // trailing ['x'] does not make the file road fail.
  EXPECT_EQ(r.file->crew, CrewPolicyConfig{});
  ASSERT_TRUE(r.tree.has_value());
  // The tree road reads the same list and rejects it for having two elements.
  ASSERT_FALSE(r.tree->ok());
  EXPECT_EQ(r.tree->error().message, "invalid length 2, expected fewer elements in array");
}

// Plan holds one prune record: a disabled flag plus add_gate, add_inspect and remove, each a list
// of strings.
TEST(Plan, ReadsItsPruneLists) {
  // Defaults: pruning enabled and all three lists empty.
  constexpr const char* kDefaults = "{prune={add_gate=[],add_inspect=[],disabled=false,remove=[]}}";
  // The misspelt key prunes is ignored, leaving the defaults. A prune list fills disabled,
  // add_inspect, add_gate and remove in that order, so [true, ['i']] sets only the first two. plan
  // itself may be a one-element list wrapping that prune list. All lists keep duplicates.
  const ValueCase values[] = {
      {"", "plan", kAbsent},
      {"plan = {}", "plan", kDefaults},
      {"plan = {prunes = {disabled = true}}", "plan", kDefaults},
      {"plan.prune = {disabled = true, extra = 1}", "plan",
       "{prune={add_gate=[],add_inspect=[],disabled=true,remove=[]}}"},
      {"plan.prune = [true, ['i']]", "plan",
       "{prune={add_gate=[],add_inspect=[\"i\"],disabled=true,remove=[]}}"},
      {"plan = [[false, [], ['g', 'g'], ['r']]]", "plan",
       "{prune={add_gate=[\"g\",\"g\"],add_inspect=[],disabled=false,remove=[\"r\"]}}"},
  };
  check_all(values);
  // A fifth prune slot, or a second plan slot, is too many only on the tree road.
  const ErrorCase errors[] = {
      {"plan.prune.disabled = 'yes'", "invalid type: string \"yes\", expected a boolean",
       "plan.prune.disabled", "'yes'"},
      {"plan.prune.remove = 'r'", "invalid type: string \"r\", expected a sequence",
       "plan.prune.remove", "'r'"},
      {"plan.prune.remove = [1]", "invalid type: integer `1`, expected a string",
       "plan.prune.remove", "1"},
      {"plan = 'x'", "invalid type: string \"x\", expected struct PlanConfig", "plan", "'x'"},
      {"plan.prune = 1", "invalid type: integer `1`, expected struct PlanPruneConfig", "plan.prune",
       "1"},
      {"plan.prune = [true, [], [], [], 5]", kOk, "", "",
       "invalid length 5, expected fewer elements in array", "plan.prune"},
      {"plan = [{}, {}]", kOk, "", "", "invalid length 2, expected fewer elements in array",
       "plan"},
  };
  check_all(errors);
}

}  // namespace
}  // namespace zirm::config
