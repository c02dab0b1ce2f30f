/*
 * Tests the configuration reader by passing short TOML documents through testing::read_both and
 * checking the typed Config, the written form of each section, or the exact error. Each text is
 * read along two roads: a document road whose failures display against the source text, and an
 * optional tree road that must agree with it whenever it runs. TypedCase with check_typed covers
 * texts that must read, and runs a per-case lambda on the result. ValueCase and ErrorCase tables
 * go to check_all, which compares a section's written form or the expected message, dotted path
 * and offending snippet. Each TEST covers one group of sections: its defaults, its positional
 * array form, the keys it ignores or rejects, and its numeric ranges.
 */
#include "config/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

#include "codec/blake3_hash.h"
#include "config/internal/config_test_support.h"
#include "journal/session_config.h"
#include "journal/settings_rows.h"

namespace zirm::config {
namespace {

using testing::check_all;
using testing::ErrorCase;
using testing::kAbsent;
using testing::kNoTree;
using testing::kOk;
using testing::ValueCase;

// Shared prefix of the message expected when a TOML datetime such as 1979-05-27 stands where a
// struct or number is wanted; callers append the expected type name, for example "struct
// TuiConfig" or "usize".
constexpr const char* kDatetimeAsText = "invalid type: string \"1979-05-27\", expected ";

// A document both roads read alike, checked on the configuration read.
struct TypedCase {
  // The TOML source, also used as the SCOPED_TRACE label so a failing case shows which document it
  // came from.
  std::string text;
  // Runs only after the document road has read the text, and receives that road's Config; it
  // asserts the fields the case is about.
  std::function<void(const Config&)> check;
};

// Passes only if the document road reads the text, the check holds on its result, and the tree
// road, when it runs at all, also reads the text and yields an equal Config.
void check_typed(const TypedCase& c) {
  SCOPED_TRACE(c.text);
  // Reads the same text along both roads; r.tree is empty when the tree road does not take part,
  // so a case still passes on the document road alone.
  testing::BothRoads r = testing::read_both(c.text);
  // ASSERT returns from this helper only, so a failed read skips the check and the loop in the
  // calling test moves on to the next case.
  ASSERT_TRUE(r.file.ok()) << r.file.error().display(r.text);
  c.check(r.file.value());
  // Comparing whole Config values here means any field where the two roads differ fails the case,
  // even a field the check lambda never looks at.
  if (r.tree) {
    ASSERT_TRUE(r.tree->ok()) << r.tree->error().display();
    // The tree road's value is compared with the document road's value instead of rerunning the
    // check, because equality already implies the check would pass.
    EXPECT_EQ(r.tree->value(), r.file.value());
  }
}

// Enumerated settings accept either a bare string or a table with exactly one key whose value is
// an empty table or empty array. Names match case-sensitively and without trimming, so 'Dark' and
// ' dark' fail.
TEST(EnumeratedSettings, NameTheirValuesExactly) {
  // Spelling differs between enums and must be kept as written: memory.provider uses underscores,
  // while context.manager, shell.engine and overflow_retry use hyphens. The error table below
  // rejects the other spelling for each.
  const TypedCase typed[] = {
      {"tui.color = 'dark'", [](const Config& c) { EXPECT_EQ(c.tui->color, ColorMode::Dark); }},
      {"tui.color = {dark = {}}",
       [](const Config& c) { EXPECT_EQ(c.tui->color, ColorMode::Dark); }},
      {"tui.color = {dark = []}",
       [](const Config& c) { EXPECT_EQ(c.tui->color, ColorMode::Dark); }},
      {"[tui.color]\ndark = {}", [](const Config& c) { EXPECT_EQ(c.tui->color, ColorMode::Dark); }},
      {"tui = {footer = 'off', markdown = 'off'}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->footer, AutoOnOff::Off);
         EXPECT_EQ(c.tui->markdown, AutoOnOff::Off);
       }},
      {"memory.disclosure = 'index'",
       [](const Config& c) { EXPECT_EQ(c.memory->disclosure, MemoryDisclosure::Index); }},
      {"shell.engine = 'safe-subset'",
       [](const Config& c) { EXPECT_EQ(c.shell->engine, ShellEngine::SafeSubset); }},
      {"memory.provider = 'summarizing'",
       [](const Config& c) { EXPECT_EQ(c.memory->provider, MemoryProvider::Summarizing); }},
      {"model_tuning = [{model = 'm', overflow_retry = 'thinking-off'}]",
       [](const Config& c) {
         // model_tuning is an array of tables, so the enum sits in element 0 and the error path
         // later drops the index: "model_tuning.overflow_retry".
         EXPECT_EQ(c.model_tuning[0].overflow_retry, OverflowRetry::ThinkingOff);
       }},
      {"context.manager = 'append-only'",
       [](const Config& c) { EXPECT_EQ(c.context->manager, ContextManagerKind::AppendOnly); }},
  };
  // Each typed case runs independently; a failure in one does not stop the rest because
  // check_typed's ASSERTs only leave that call.
  for (const TypedCase& c : typed) check_typed(c);

  // Builds the unknown-variant message from the given text and the allowed list, so each case only
  // spells out what differs. For example, unknown("On", "one of `auto`, `on`, `off`") gives
  // "unknown variant `On`, expected one of `auto`, `on`, `off`".
  auto unknown = [](const std::string& given, const std::string& list) {
    return "unknown variant `" + given + "`, expected " + list;
  };
  // Fields are the text, the expected message, the dotted path and the snippet the error points
  // at. Longer entries add a second outcome, with kOk standing for a read that succeeds.
  // Table-form rules checked here: zero or several keys give the element-count messages, an
  // unknown key reports that key as its snippet, and a payload must be an empty table or empty
  // array. Integers, booleans, arrays and datetimes produce "wanted string or table" on one road
  // and a unit-variant message on the other.
  const ErrorCase errors[] = {
      {"tui.color = 'Dark'",
       unknown("Dark",
               "one of `auto`, `always`, `never`, `minimal`, `inverted`, `dark`, `light`, `mono`"),
       "tui.color", "'Dark'"},
      {"tui.color = ' dark'",
       unknown(" dark",
               "one of `auto`, `always`, `never`, `minimal`, `inverted`, `dark`, `light`, `mono`"),
       "tui.color", "' dark'"},
      {"tui.footer = ''", unknown("", "one of `auto`, `on`, `off`"), "tui.footer", "''"},
      {"tui.markdown = 'On'", unknown("On", "one of `auto`, `on`, `off`"), "tui.markdown", "'On'"},
      {"tui.thinking = 'folded'", unknown("folded", "one of `stream`, `fold`, `off`"),
       "tui.thinking", "'folded'"},
      {"tui.edit_mode = 'Vi'", unknown("Vi", "one of `emacs`, `vi`, `nano`"), "tui.edit_mode",
       "'Vi'"},
      {"tool_exposure.profile = 'Full'", unknown("Full", "one of `full`, `auto`, `minimal`"),
       "tool_exposure.profile", "'Full'"},
      {"memory.provider = 'rolling-window'",
       unknown("rolling-window", "one of `rolling_window`, `token_budget`, `summarizing`"),
       "memory.provider", "'rolling-window'"},
      {"memory.provider = 'summarising'",
       unknown("summarising", "one of `rolling_window`, `token_budget`, `summarizing`"),
       "memory.provider", "'summarising'"},
      {"memory.disclosure = 'indexed'", unknown("indexed", "`frozen` or `index`"),
       "memory.disclosure", "'indexed'"},
      {"context.manager = 'append_only'",
       unknown("append_only", "one of `standard`, `append-only`, `progressive`, `distributed`"),
       "context.manager", "'append_only'"},
      {"context.compaction_trigger_policy = 'headroom'",
       unknown("headroom", "`headroom_aware` or `message_count`"),
       "context.compaction_trigger_policy", "'headroom'"},
      {"context.semantic.on_embed_failure = 'ignore'", unknown("ignore", "`disable` or `warn`"),
       "context.semantic.on_embed_failure", "'ignore'"},
      {"shell.engine = 'safe_subset'",
       unknown("safe_subset", "one of `safe-subset`, `host`, `brush`"), "shell.engine",
       "'safe_subset'"},
      {"model_tuning = [{model = 'm', overflow_retry = 'thinking_off'}]",
       unknown("thinking_off", "`thinking-off` or `off`"), "model_tuning.overflow_retry",
       "'thinking_off'"},
      {"tui.footer = {}", "wanted exactly 1 element, found 0 elements", "tui.footer", "{}"},
      {"tui.footer = {on = {}, off = {}}", "wanted exactly 1 element, more than 1 element",
       "tui.footer", "{on = {}, off = {}}"},
      {"tui.footer = {bogus = 1}", unknown("bogus", "one of `auto`, `on`, `off`"), "tui.footer",
       "bogus"},
      {"tui.footer = {on = 'x'}", "expected table, found string", "tui.footer", "'x'"},
      {"tui.footer = {on = true}", "expected table, found boolean", "tui.footer", "true"},
      {"tui.footer = {on = 1.5}", "expected table, found float", "tui.footer", "1.5"},
      {"tui.footer = {on = [1]}", "expected empty array", "tui.footer", "[1]"},
      {"tui.footer = {on = {a = 1}}", "expected empty table", "tui.footer", "{a = 1}"},
      {"tui.footer = 1", "wanted string or table", "tui.footer", "1",
       "invalid type: unit variant, expected string only"},
      {"tui.footer = true", "wanted string or table", "tui.footer", "true",
       "invalid type: unit variant, expected string only"},
      {"tui.footer = ['on']", "wanted string or table", "tui.footer", "['on']",
       "invalid type: unit variant, expected string only"},
      {"tui.footer = 1979-05-27", "wanted string or table", "tui.footer", "1979-05-27",
       "invalid type: unit variant, expected string only"},
  };
  // check_all goes through every entry, so all the cases above are reported even when an earlier
  // one fails.
  check_all(errors);
}

// The written form of a default ToolPermissions. It is spliced into kDefaultTui and reused by the
// tests that check tui defaults.
constexpr const char* kDefaultPermissions =
    "{mcp_net_prompt_default=\"allow_once\",preset=\"workspace_dev\",prompt=false}";

// tui is absent unless the document names it. Once named, an empty table, an empty array, or a
// table holding only unknown keys fills in every default. Misspelled or differently cased keys
// such as colour, Color or edit-mode are ignored rather than rejected.
TEST(TerminalSettings, ReadWithTheirDefaults) {
  // Written form of a defaulted TuiConfig: keys in alphabetical order, with strings quoted. Fields
  // without a default, such as gutter, num_ctx, debug and prompt, do not appear until a document
  // sets them.
  const std::string kDefaultTui =
      "{allow_bang_escape=true,allow_shell_commands=true,allow_shell_mutations=false,color="
      "\"auto\","
      "connect_timeout_secs=5,edit_mode=\"nano\",footer=\"auto\",inference_timeout_secs=120,keep_"
      "alive=\"5m\","
      "markdown=\"auto\",max_tool_rounds=40,mid_loop_trim_threshold=40,mouse_viewport=false,"
      "narration_intent_line=false,narration_nudge_cap=1,no_splash=false,permissions=" +
      std::string(kDefaultPermissions) +
      ",sanitize_mcp_server_names=true,spill_lines=3,thinking=\"fold\",time_marker_secs=300,tool_"
      "output_lines=20,"
      "workflow_grace_rounds=5}";
  // Each row gives the text, the section to write, and its expected written form; kAbsent means
  // the section is not in the Config at all.
  const ValueCase values[] = {
      {"", "tui", kAbsent},
      {"tui = {}", "tui", kDefaultTui},
      {"tui = []", "tui", kDefaultTui},
      {"[tui]\ncolour = 'dark'\nColor = 'mono'\nedit-mode = 'vi'", "tui", kDefaultTui},
      {"tui = {permissions = {}}", "tui", kDefaultTui},
      {"tui = {permissions = []}", "tui", kDefaultTui},
  };
  // The two rows with an empty permissions table or array show that an empty nested section also
  // takes its defaults and writes the same text as omitting it.
  check_all(values);
  // Range edges: gutter holds 0 through 65535 (u16), and num_ctx holds up to 4294967295 (u32). The
  // unknown key gutter_x is dropped without error.
  const TypedCase typed[] = {
      {"tui = {gutter = 65535, num_ctx = 4294967295, tool_output_lines = 0, gutter_x = 'y'}",
       [](const Config& c) {
         // 65535 is the largest u16, and the error table shows that 65536 fails. num_ctx likewise
         // stops at 4294967295, and one more is rejected as out of u32 range.
         EXPECT_EQ(c.tui->gutter, 65535);
         EXPECT_EQ(c.tui->num_ctx, 4294967295u);
         EXPECT_EQ(c.tui->tool_output_lines, 0u);
       }},
      {"tui.gutter = 0", [](const Config& c) { EXPECT_EQ(c.tui->gutter, 0); }},
      {"tui = {keep_alive = '10m', thinking = 'stream'}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->keep_alive, "10m");
         EXPECT_EQ(c.tui->thinking, ThinkingDisplay::Stream);
       }},
      {"tui.keep_alive = ''", [](const Config& c) { EXPECT_EQ(c.tui->keep_alive, ""); }},
      {"tui.keep_alive = 'forever'",
       [](const Config& c) { EXPECT_EQ(c.tui->keep_alive, "forever"); }},
      {"tui.mcp_allow_insecure_hosts = []",
       [](const Config& c) { EXPECT_EQ(*c.tui, TuiConfig{}); }},
      {"tui = {debug = false}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->debug, false);
         EXPECT_EQ(testing::written_section(c, "tui").find("debug=false") != std::string::npos,
                   true);
       }},
      {"tui = ['ready', true]",
       [](const Config& c) {
         // The positional array form fills fields in declaration order: the first slot is prompt
         // and the second is no_splash. Every other field keeps its default.
         TuiConfig t;
         t.prompt = "ready";
         t.no_splash = true;
         EXPECT_EQ(*c.tui, t);
       }},
      {"tui = {edit_mode = {vi = {}}, colour = 'dark', color = 'mono'}",
       [](const Config& c) {
         // edit_mode takes the single-key table form here. color is 'mono' because the misspelled
         // colour key is ignored, not because a later key overrides an earlier one.
         EXPECT_EQ(c.tui->edit_mode, EditMode::Vi);
         EXPECT_EQ(c.tui->color, ColorMode::Mono);
       }},
  };
  // keep_alive is stored as any string, including '' and 'forever'. The reader does no duration
  // parsing, so only a non-string value fails.
  for (const TypedCase& c : typed) check_typed(c);
  // Integers are range-checked against each field's type (u16, u32, u64, usize), and negatives are
  // rejected. Floats such as 20.0 are never converted to integers.
  const ErrorCase errors[] = {
      {"tui.gutter = 65536", "invalid value: integer `65536`, expected u16", "tui.gutter", "65536"},
      {"tui.num_ctx = 4294967296", "invalid value: integer `4294967296`, expected u32",
       "tui.num_ctx", "4294967296"},
      {"tui.num_ctx = -1", "invalid value: integer `-1`, expected u32", "tui.num_ctx", "-1"},
      {"tui.tool_output_lines = -1", "invalid value: integer `-1`, expected usize",
       "tui.tool_output_lines", "-1"},
      {"tui.time_marker_secs = -1", "invalid value: integer `-1`, expected u64",
       "tui.time_marker_secs", "-1"},
      {"tui.spill_lines = 20.0", "invalid type: floating point `20.0`, expected usize",
       "tui.spill_lines", "20.0"},
      {"tui.keep_alive = 300", "invalid type: integer `300`, expected a string", "tui.keep_alive",
       "300"},
      {"tui.keep_alive = 1979-05-27", "invalid type: map, expected a string", "tui.keep_alive",
       "1979-05-27", kOk},
      {"tui.mcp_allow_insecure_hosts = 'h'", "invalid type: string \"h\", expected a sequence",
       "tui.mcp_allow_insecure_hosts", "'h'"},
      {"tui.no_splash = 'yes'", "invalid type: string \"yes\", expected a boolean", "tui.no_splash",
       "'yes'"},
      {"tui = 7", "invalid type: integer `7`, expected struct TuiConfig", "tui", "7"},
      {"tui = 'x'", "invalid type: string \"x\", expected struct TuiConfig", "tui", "'x'"},
      {"tui = 1979-05-27", kOk, "", "", std::string(kDatetimeAsText) + "struct TuiConfig", "tui"},
      {"tui = ['p', true, false, 'nano', 'k', 1, 'auto', 'auto', 'fold', 20, 3, 300, 40, 5, 1, "
       "false, {}, false,"
       " false, 'c', 1, false, 5, 120, '5m', 'auto', 40, 1, true, [], true, true, false, "
       "'surplus']",
       kOk, "", "", "invalid length 34, expected fewer elements in array", "tui"},
  };
  // The last two cases show a disagreement between the roads. The positional tui array holds at
  // most 33 slots, so the 34th element, 'surplus', is reported only as an array-length error on
  // one road.
  check_all(errors);
}

// prompt_default accepts only allow_once or deny. mcp_net_prompt_default accepts any decision
// except back and exit. Decision names are lowercase snake_case and the table form works here as
// well.
TEST(ToolPermissions, CheckTheirDecisions) {
  // Each case sets one permission field and leaves the rest at their defaults.
  const TypedCase typed[] = {
      {"tui.permissions = {prompt_default = 'deny'}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->permissions.prompt_default, PermissionDecision::Deny);
       }},
      {"tui.permissions = {prompt_default = 'allow_once'}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->permissions.prompt_default, PermissionDecision::AllowOnce);
       }},
      {"tui.permissions = {prompt_default = {deny = {}}}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->permissions.prompt_default, PermissionDecision::Deny);
       }},
      {"tui.permissions = {mcp_net_prompt_default = 'deny_permanent'}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->permissions.mcp_net_prompt_default, PermissionDecision::DenyPermanent);
       }},
      {"tui.permissions = {mcp_net_prompt_default = 'allow_session'}",
       [](const Config& c) {
         EXPECT_EQ(c.tui->permissions.mcp_net_prompt_default, PermissionDecision::AllowSession);
       }},
      {"tui.permissions = ['custom', ['git', 'git']]",
       [](const Config& c) {
         ToolPermissions p;
         p.preset = PermissionPreset::Custom;
         p.extra_exec = {"git", "git"};
         EXPECT_EQ(c.tui->permissions, p);
       }},
      {"tui.permissions = {prompt-default = 'back', net = ['', 'h']}",
       [](const Config& c) {
         // prompt-default with a hyphen is not the field name, so it is ignored and prompt_default
         // stays unset (nullopt). net keeps the empty string and its order as given.
         EXPECT_EQ(c.tui->permissions.prompt_default, std::nullopt);
         EXPECT_EQ(c.tui->permissions.net, (std::vector<std::string>{"", "h"}));
       }},
  };
  // Duplicates such as ['git', 'git'] in extra_exec are kept as listed; the reader does not
  // deduplicate lists.
  for (const TypedCase& c : typed) check_typed(c);
  // Shared message for any decision outside allow_once and deny given to prompt_default, whether
  // it comes from a string or from the table form.
  constexpr const char* kPrompt = "prompt_default must be allow_once or deny";
  // Shared message for back or exit given to mcp_net_prompt_default, including through the
  // positional array, where that field is the sixth slot.
  constexpr const char* kMcp =
      "mcp_net_prompt_default must name a permission decision, not back or exit";
  const std::string kDecisions =
      "unknown variant `Deny`, expected one of `allow_once`, `allow_session`, `allow_permanent`, "
      "`deny`, "
      "`deny_always`, `deny_permanent`, `back`, `exit`";
  // A name that is not a decision at all, such as 'Deny', fails with the unknown-variant message
  // before the narrower allow_once/deny rule is applied. The positional ToolPermissions array
  // takes six slots, so a seventh element fails on length.
  const ErrorCase errors[] = {
      {"tui.permissions = {prompt_default = 'allow_session'}", kPrompt,
       "tui.permissions.prompt_default", "'allow_session'"},
      {"tui.permissions = {prompt_default = 'deny_always'}", kPrompt,
       "tui.permissions.prompt_default", "'deny_always'"},
      {"tui.permissions = {prompt_default = 'back'}", kPrompt, "tui.permissions.prompt_default",
       "'back'"},
      {"tui.permissions = {prompt_default = {exit = []}}", kPrompt,
       "tui.permissions.prompt_default", "{exit = []}"},
      {"tui.permissions = {mcp_net_prompt_default = 'back'}", kMcp,
       "tui.permissions.mcp_net_prompt_default", "'back'"},
      {"tui.permissions = {mcp_net_prompt_default = 'exit'}", kMcp,
       "tui.permissions.mcp_net_prompt_default", "'exit'"},
      {"tui.permissions = {prompt_default = 'Deny'}", kDecisions, "tui.permissions.prompt_default",
       "'Deny'"},
      {"tui.permissions = ['read_only', [], [], false, 'deny', 'exit']", kMcp, "tui.permissions",
       "'exit'"},
      {"tui.permissions = {preset = 'admin'}",
       "unknown variant `admin`, expected one of `read_only`, `workspace_edit`, `workspace_dev`, "
       "`workspace_full_access`, `full_access`, `custom`",
       "tui.permissions.preset", "'admin'"},
      {"tui.permissions = {extra_exec = 'git'}",
       "invalid type: string \"git\", expected a sequence", "tui.permissions.extra_exec", "'git'"},
      {"tui.permissions = {prompt = 'yes'}", "invalid type: string \"yes\", expected a boolean",
       "tui.permissions.prompt", "'yes'"},
      {"tui.permissions = 'x'", "invalid type: string \"x\", expected struct ToolPermissions",
       "tui.permissions", "'x'"},
      {"tui.permissions = ['read_only', [], [], false, 'deny', 'deny', 'x']", kOk, "", "",
       "invalid length 7, expected fewer elements in array", "tui.permissions"},
      {"tui.permissions = {net = [1979-05-27]}", "invalid type: map, expected a string",
       "tui.permissions.net", "1979-05-27", kOk},
      {"tui.permissions = 1979-05-27", kOk, "", "",
       std::string(kDatetimeAsText) + "struct ToolPermissions", "tui.permissions"},
  };
  // Every error row is checked before the two name lookups below run.
  check_all(errors);
  // permission_answer_as_str maps a decision to the same lowercase name the reader accepts, so
  // written values can be read back.
  EXPECT_EQ(permission_answer_as_str(PermissionDecision::AllowOnce), "allow_once");
  EXPECT_EQ(permission_answer_as_str(PermissionDecision::Exit), "exit");
}

// --- The built-in adjudication protocol. ---

TEST(AdjudicationProtocol, IsEmbeddedByteForByte) {
  // Pins the embedded protocol text by length, newline count, trailing newline and digest. Any
  // edit to the text therefore fails here, and every expected value in this test must be updated
  // with it.
  EXPECT_EQ(kAdjudicationProtocolText.size(), 2590u);
  // The text has 32 line breaks, the last one being the final byte, as the ends_with check
  // confirms.
  EXPECT_EQ(std::count(kAdjudicationProtocolText.begin(), kAdjudicationProtocolText.end(), '\n'),
            32);
  // ends_with(char) is the C++20 std::string_view/std::string member.
  EXPECT_TRUE(kAdjudicationProtocolText.ends_with('\n'));
  // BLAKE3 of the 2,590 bytes.
  const codec::Digest32 digest = codec::blake3_256(kAdjudicationProtocolText);
  // The expected 32-byte BLAKE3 digest of the whole text; memcmp compares it byte by byte with the
  // computed digest.
  static constexpr uint8_t kDigest[32] = {0x51, 0x8d, 0x9d, 0xdf, 0x2b, 0x83, 0x17, 0xdd,
                                          0xb9, 0x30, 0x70, 0x70, 0xba, 0x52, 0xcb, 0x0b,
                                          0xf4, 0x78, 0x39, 0x5f, 0xa0, 0x4b, 0x50, 0x95,
                                          0x62, 0xc1, 0x4f, 0xcb, 0xf0, 0x9a, 0x09, 0xb0};
  // memcmp returns 0 only when all 32 bytes match.
  EXPECT_EQ(std::memcmp(digest.data(), kDigest, 32), 0);

  // Parses the embedded text into AdjudicationSettings; the ASSERT stops the test if that parse
  // fails, since the field checks would be meaningless.
  auto a = bundled_adjudication_protocol();
  ASSERT_TRUE(a.ok()) << a.error().display();
  // Copied out of the result, so the later mutation through a.value() leaves s unchanged.
  const AdjudicationSettings s = a.value();
  EXPECT_FALSE(s.composition_enabled);
  EXPECT_EQ(s.composition_max_bytes, 262144u);
  EXPECT_EQ(s.timeout_ms, 30000u);
  EXPECT_EQ(s.max_calls, 64u);
  EXPECT_EQ(s.total_timeout_ms, 60000u);
  EXPECT_EQ(s.max_input_bytes, 65536u);
  EXPECT_EQ(s.max_output_bytes, 8192u);
  EXPECT_EQ(s.max_output_tokens, 4096u);
  EXPECT_EQ(s.initial_tool_bytes, 512u);
  // The empty system_instruction is the built-in value; the harness tests below compare against it
  // unchanged.
  EXPECT_EQ(s.system_instruction, "");
  // The lengths pin each instruction string separately from the whole-text digest. Their sum, 771
  // + 1236 + 360 = 2367, is less than 2590 because the rest of the text holds keys and numbers.
  EXPECT_EQ(s.navigation_instruction.size(), 771u);
  EXPECT_EQ(s.instruction.size(), 1236u);
  EXPECT_EQ(s.nudge.size(), 360u);
  EXPECT_TRUE(s.navigation_instruction.starts_with("Choose relevant source material"));
  EXPECT_TRUE(s.navigation_instruction.ends_with("Never invent a CID.\n"));
  EXPECT_TRUE(
      s.instruction.starts_with("Classify the recorded model reply as one exact JSON string: "
                                "\"answer\", \"narration\", or \"question\".\n"));
  EXPECT_TRUE(s.instruction.ends_with("not overall task success.\n"));
  EXPECT_EQ(std::count(s.instruction.begin(), s.instruction.end(), '\n'), 13);
  EXPECT_EQ(std::count(s.navigation_instruction.begin(), s.navigation_instruction.end(), '\n'), 7);
  EXPECT_TRUE(s.nudge.starts_with("The requested work is still unfinished."));
  // The nudge is the only one of the three strings without a trailing newline, so code that joins
  // these strings must not assume a line ending.
  EXPECT_FALSE(s.nudge.ends_with('\n'));
  // Each call builds an equal, independent value.
  a.value().nudge = "changed";
  // A fresh call after the mutation still gives the 360-byte nudge, which shows the parse result
  // is not shared state.
  auto b = bundled_adjudication_protocol();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().nudge.size(), 360u);
  // Two independent calls must compare equal, so the parse is deterministic.
  EXPECT_EQ(b.value(), bundled_adjudication_protocol().value());
}

// smart_harness defaults to the nine session budgets plus the built-in adjudication protocol.
// Partial adjudication tables override only the keys they name. Unlike tui, this section and its
// adjudication table reject unknown keys.
TEST(SmartHarnessSettings, ReadOverTheBuiltInProtocol) {
  // value() is taken without checking ok(); the test above already asserts that this parse
  // succeeds.
  const AdjudicationSettings builtin = bundled_adjudication_protocol().value();
  SmartHarnessConfig defaults;
  defaults.adjudication = builtin;
  // The nine limits are the harness session's own budgets: same names, same defaults.
  const journal::SessionConfig session;
  // Fixes the number of budget fields at nine, so adding or removing one forces this test and the
  // matching session settings to change together.
  ASSERT_EQ(std::size(kSmartHarnessBudgetFields), 9u);
  for (const Field& budget : kSmartHarnessBudgetFields) {
    SCOPED_TRACE(budget.name);
    // For each budget field, the journal settings row with the same name must exist, and its
    // default in a default SessionConfig must equal the harness default.
    const auto& rows = journal::kSettingsRows;
    // A plain linear search by name; the end iterator means no row has that name, which the ASSERT
    // below turns into a failure.
    const auto* setting = std::find_if(std::begin(rows), std::end(rows),
                                       [&](const auto& r) { return r.name == budget.name; });
    ASSERT_NE(setting, std::end(rows));
    // Both getters return untyped pointers read as uint64_t, so each of the nine fields must
    // really be a uint64_t on both sides or this comparison reads the wrong bytes.
    EXPECT_EQ(*static_cast<const uint64_t*>(budget.get(&defaults)),
              *static_cast<const uint64_t*>(setting->get(&session)));
  }

  // No smart_harness key leaves the optional empty. An empty table or array, including an empty
  // adjudication table or array, gives exactly the defaults built above.
  const TypedCase typed[] = {
      {"", [](const Config& c) { EXPECT_FALSE(c.smart_harness.has_value()); }},
      {"smart_harness = {}", [&](const Config& c) { EXPECT_EQ(*c.smart_harness, defaults); }},
      {"smart_harness = []", [&](const Config& c) { EXPECT_EQ(*c.smart_harness, defaults); }},
      {"smart_harness = {adjudication = {}}",
       [&](const Config& c) { EXPECT_EQ(*c.smart_harness, defaults); }},
      {"smart_harness = {adjudication = []}",
       [&](const Config& c) { EXPECT_EQ(*c.smart_harness, defaults); }},
      {"smart_harness = [true]",
       [&](const Config& c) {
         // The positional form's first slot is enabled; every other field keeps its default.
         SmartHarnessConfig s = defaults;
         s.enabled = true;
         EXPECT_EQ(*c.smart_harness, s);
       }},
      {"smart_harness = {max_retries = 0, frame_dir = 'f', model_path = 'm', device = 'd', model = "
       "''}",
       [&](const Config& c) {
         SmartHarnessConfig s = defaults;
         s.max_retries = 0;
         s.frame_dir = "f";
         s.model_path = "m";
         s.device = "d";
         s.model = "";
         EXPECT_EQ(*c.smart_harness, s);
       }},
      {"smart_harness.adjudication = {max_calls = 3}",
       [&](const Config& c) {
         // Only max_calls changes; every other adjudication field still equals the built-in value.
         AdjudicationSettings a = builtin;
         a.max_calls = 3;
         EXPECT_EQ(c.smart_harness->adjudication, a);
       }},
      {"smart_harness.adjudication = {instruction = ''}",
       [&](const Config& c) {
         // An explicit empty instruction is stored as empty rather than falling back to the
         // built-in text.
         AdjudicationSettings a = builtin;
         a.instruction = "";
         EXPECT_EQ(c.smart_harness->adjudication, a);
       }},
      {"smart_harness.adjudication = {nudge = 'n'}",
       [&](const Config& c) {
         // Setting only nudge leaves both instruction strings at the built-in text.
         EXPECT_EQ(c.smart_harness->adjudication.instruction, builtin.instruction);
         EXPECT_EQ(c.smart_harness->adjudication.navigation_instruction,
                   builtin.navigation_instruction);
         EXPECT_EQ(c.smart_harness->adjudication.nudge, "n");
       }},
      {"smart_harness.adjudication = {instruction = 'i', navigation_instruction = 'n'}",
       [&](const Config& c) { EXPECT_EQ(c.smart_harness->adjudication.nudge, builtin.nudge); }},
      {"smart_harness.adjudication = [true]",
       [&](const Config& c) {
         // The first positional slot of AdjudicationSettings is composition_enabled.
         AdjudicationSettings a = builtin;
         a.composition_enabled = true;
         EXPECT_EQ(c.smart_harness->adjudication, a);
       }},
      {"smart_harness.adjudication = {composition_enabled = true, max_output_tokens = 4294967295}",
       [&](const Config& c) {
         // Enabling composition does not change composition_max_bytes, which stays at its built-in
         // 262144. max_output_tokens is a u32, so 4294967295 is its largest accepted value.
         EXPECT_EQ(c.smart_harness->adjudication.composition_max_bytes, 262144u);
         EXPECT_EQ(c.smart_harness->adjudication.max_output_tokens, 4294967295u);
       }},
  };
  // Each typed case runs on its own, as in the earlier tests.
  for (const TypedCase& c : typed) check_typed(c);
  // Allowed smart_harness keys, in the order the unknown-field message lists them. Keys are
  // case-sensitive, so Enabled is rejected.
  const std::string kHarnessKeys =
      "expected one of `enabled`, `frame_dir`, `backend`, `device`, `model`, `model_path`, "
      "`adjudication`, "
      "`max_catalog_entries`, `max_fetched_bytes`, `max_dereferences`, `max_navigation_calls`, "
      "`max_retries`, "
      "`max_elapsed_ms`, `max_history_nodes`, `max_record_bytes`, `max_slice_bytes`";
  const std::string kAdjudicationKeys =
      "expected one of `composition_enabled`, `composition_max_bytes`, `timeout_ms`, `max_calls`, "
      "`total_timeout_ms`, `max_input_bytes`, `max_output_bytes`, `max_output_tokens`, "
      "`initial_tool_bytes`, "
      "`system_instruction`, `instruction`, `navigation_instruction`, `nudge`";
  // The positional harness array takes 16 slots and the adjudication array 13, so the 17th and
  // 14th elements fail on length. A datetime assigned to the whole section surfaces through the
  // unknown-field check on one road and as a type error on the other. backend and
  // intake.adjudicator share the same list of allowed keys.
  const ErrorCase errors[] = {
      {"smart_harness = [false, 'f', {}, 'd', 'm', 'p', {}, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'surplus']",
       kOk, "", "", "invalid length 17, expected fewer elements in array", "smart_harness"},
      {"smart_harness.max_retries = -1", "invalid value: integer `-1`, expected usize",
       "smart_harness.max_retries", "-1"},
      {"smart_harness.max_elapsed_ms = -1", "invalid value: integer `-1`, expected u64",
       "smart_harness.max_elapsed_ms", "-1"},
      {"smart_harness.max_slice_bytes = 1.5", "invalid type: floating point `1.5`, expected usize",
       "smart_harness.max_slice_bytes", "1.5"},
      {"smart_harness.enabled = 'yes'", "invalid type: string \"yes\", expected a boolean",
       "smart_harness.enabled", "'yes'"},
      {"smart_harness.Enabled = true", "unknown field `Enabled`, " + kHarnessKeys, "smart_harness",
       "Enabled"},
      {"smart_harness.max_retry = 1", "unknown field `max_retry`, " + kHarnessKeys, "smart_harness",
       "max_retry"},
      {"smart_harness = 'x'", "invalid type: string \"x\", expected struct SmartHarnessConfig",
       "smart_harness", "'x'"},
      {"smart_harness.frame_dir = 1", "invalid type: integer `1`, expected path string",
       "smart_harness.frame_dir", "1"},
      {"smart_harness.device = 1979-05-27", "invalid type: map, expected a string",
       "smart_harness.device", "1979-05-27", kOk},
      {"smart_harness.model_path = 1979-05-27", "invalid type: map, expected path string",
       "smart_harness.model_path", "1979-05-27", kOk},
      {"smart_harness.max_retries = 1979-05-27", "invalid type: map, expected usize",
       "smart_harness.max_retries", "1979-05-27", std::string(kDatetimeAsText) + "usize"},
      {"smart_harness = 1979-05-27", "unknown field `$__toml_private_datetime`, " + kHarnessKeys,
       "smart_harness", "1979-05-27", std::string(kDatetimeAsText) + "struct SmartHarnessConfig"},
      {"smart_harness.adjudication = [false, 1, 2, 3, 4, 5, 6, 7, 8, '', '', '', '', 'surplus']",
       kOk, "", "", "invalid length 14, expected fewer elements in array",
       "smart_harness.adjudication"},
      {"smart_harness.adjudication.max_output_tokens = 4294967296",
       "invalid value: integer `4294967296`, expected u32",
       "smart_harness.adjudication.max_output_tokens", "4294967296"},
      {"smart_harness.adjudication.timeout_ms = -5", "invalid value: integer `-5`, expected u64",
       "smart_harness.adjudication.timeout_ms", "-5"},
      {"smart_harness.adjudication.max_calls = -1", "invalid value: integer `-1`, expected usize",
       "smart_harness.adjudication.max_calls", "-1"},
      {"smart_harness.adjudication.timeout = 1", "unknown field `timeout`, " + kAdjudicationKeys,
       "smart_harness.adjudication", "timeout"},
      {"smart_harness.adjudication = 'x'",
       "invalid type: string \"x\", expected struct AdjudicationSettings",
       "smart_harness.adjudication", "'x'"},
      {"smart_harness.adjudication.nudge = 1979-05-27", "invalid type: map, expected a string",
       "smart_harness.adjudication.nudge", "1979-05-27", kOk},
      {"smart_harness.backend = {host = 'h'}",
       "unknown field `host`, expected one of `endpoint`, `model`, `kind`, `api_key_env`, "
       "`api_key_file`",
       "smart_harness.backend", "host"},
  };
  // All error rows are reported together, so one failing expectation does not hide the others.
  check_all(errors);
}

// context defaults to the values in kDefaultContext. input_ceiling_pct keeps only values 1 through
// 99 and reads anything else as 80. Other percentages, such as low_budget_pct, are stored
// unchecked.
TEST(ContextSettings, ReadWithTheirDefaultsAndTheCeilingFallback) {
  // Written form of a defaulted ContextConfig. Nested sections are written with their own
  // defaults, and features is written as {} because none of its fields is set.
  const std::string kDefaultContext =
      "{api_surface={ceiling_chars=24000,floor_chars=2000,language_packs=[],max_symbols_per_file="
      "12,pct_of_budget=5},"
      "compaction_trigger_policy=\"headroom_aware\",estimation={chars_per_token=4},features={},"
      "input_ceiling_pct=80,"
      "low_budget_pct=15,manager=\"standard\",semantic={embedding_model=\"nomic-embed-text\","
      "on_embed_failure=\"disable\",top_k=5},summary_input_cap_floor_chars=8192}";
  // Empty nested tables and the unknown low_budget_percent key leave every default in place.
  const ValueCase values[] = {
      {"", "context", kAbsent},
      {"context = {}", "context", kDefaultContext},
      {"context = []", "context", kDefaultContext},
      {"context = {low_budget_percent = 5, semantic = {}, estimation = {}, api_surface = {}, "
       "features = {}}",
       "context", kDefaultContext},
  };
  check_all(values);
  // Each row gives an input_ceiling_pct and the value read back. For example, 0, 100, 250 and
  // 4294967295 all read as 80, while 1 and 99 are kept.
  struct Ceiling {
    const char* given;
    uint32_t read;
  } ceilings[] = {{"1", 1}, {"99", 99}, {"0", 80}, {"100", 80}, {"250", 80}, {"4294967295", 80}};
  // Each ceiling is tried in both the table form and the positional form, and both roads are
  // expected to give the same result.
  for (const Ceiling& c : ceilings) {
    const std::string table = std::string("context.input_ceiling_pct = ") + c.given;
    // In the positional ContextConfig array, the eighth slot is input_ceiling_pct; the seven
    // before it are filled with their default values.
    const std::string list =
        std::string("context = ['standard', 'headroom_aware', {}, {}, {}, 8192, {}, ") + c.given +
        "]";
    // The braced list builds std::string temporaries that live for the whole loop, so the
    // references stay valid.
    for (const std::string& text : {table, list}) {
      // The lambda captures c by reference, which is valid because check_typed calls it before
      // this loop iteration ends.
      check_typed({text, [&](const Config& config) {
                     EXPECT_EQ(config.context->input_ceiling_pct, c.read);
                   }});
    }
  }
  // Zero and 150 are stored as given for the other percent and size fields; only input_ceiling_pct
  // falls back to a default.
  const TypedCase typed[] = {
      {"context = {low_budget_pct = 0, summary_input_cap_floor_chars = 0}",
       [](const Config& c) {
         EXPECT_EQ(c.context->low_budget_pct, 0u);
         EXPECT_EQ(c.context->summary_input_cap_floor_chars, 0u);
       }},
      {"context.low_budget_pct = 150",
       [](const Config& c) { EXPECT_EQ(c.context->low_budget_pct, 150u); }},
      {"context.features = {tool_offload = false, bogus = 1}",
       [](const Config& c) {
         // The unknown features key bogus is dropped. Only tool_offload is set, and the other five
         // fields stay unset.
         EXPECT_EQ(c.context->features, (ContextFeatures{false, {}, {}, {}, {}, {}}));
       }},
      {"context.features.semantic = true",
       [](const Config& c) {
         // Turning on the semantic feature flag leaves the separate semantic section at its
         // defaults.
         EXPECT_EQ(c.context->features.semantic, true);
         EXPECT_EQ(c.context->semantic, SemanticConfig{});
       }},
      {"context = ['progressive']",
       [](const Config& c) {
         ContextConfig x;
         x.manager = ContextManagerKind::Progressive;
         EXPECT_EQ(*c.context, x);
       }},
      {"context = ['standard', 'message_count', [true, false]]",
       [](const Config& c) {
         ContextConfig x;
         x.compaction_trigger_policy = CompactionTriggerPolicy::MessageCount;
         x.features.tool_offload = true;
         x.features.scratchpad = false;
         EXPECT_EQ(*c.context, x);
       }},
      // Semantic retrieval and token estimation.
      {"context.semantic = {embedding_model = '', embeddings_endpoint = '', top_k = 0, top-k = 10}",
       [](const Config& c) {
         SemanticConfig s;
         s.embedding_model = "";
         s.embeddings_endpoint = "";
         s.top_k = 0;
         EXPECT_EQ(c.context->semantic, s);
       }},
      {"context.semantic = ['local-embedder']",
       [](const Config& c) { EXPECT_EQ(c.context->semantic.embedding_model, "local-embedder"); }},
      {"context.semantic = ['m', 'p', 8, 'http://e', 'ollama', 'warn']",
       [](const Config& c) {
         // The positional SemanticConfig order is embedding_model, a second string, top_k,
         // embeddings_endpoint, embeddings_api and on_embed_failure.
         EXPECT_EQ(
             c.context->semantic,
             (SemanticConfig{"m", "p", 8, "http://e", BackendKind::Ollama, OnEmbedFailure::Warn}));
       }},
      {"context.semantic.embeddings_api = 'vllm'",
       [](const Config& c) { EXPECT_EQ(c.context->semantic.embeddings_api, BackendKind::Openai); }},
      {"context.semantic.embeddings_api = 'openai-compatible'",
       [](const Config& c) { EXPECT_EQ(c.context->semantic.embeddings_api, BackendKind::Openai); }},
      {"context.semantic.embeddings_api = 'claude'",
       [](const Config& c) {
         EXPECT_EQ(c.context->semantic.embeddings_api, BackendKind::Anthropic);
       }},
      {"context.estimation.chars_per_token = 0",
       [](const Config& c) { EXPECT_EQ(c.context->estimation.chars_per_token, 0u); }},
      // API surface.
      {"context.api_surface = {floor_char = 10, pct_of_budget = 150, max_block_chars = 0, "
       "ceiling_chars = 100}",
       [](const Config& c) {
         // floor_char is not a field name and is ignored, so floor_chars keeps its default.
         // pct_of_budget 150 and max_block_chars 0 are stored without bounds checks.
         ApiSurfaceConfig a;
         a.pct_of_budget = 150;
         a.max_block_chars = 0;
         a.ceiling_chars = 100;
         EXPECT_EQ(c.context->api_surface, a);
       }},
      {"context.api_surface = [[], 4000]",
       [](const Config& c) {
         // In the positional ApiSurfaceConfig array, the first slot is language_packs and the
         // second is max_block_chars.
         ApiSurfaceConfig a;
         a.max_block_chars = 4000;
         EXPECT_EQ(c.context->api_surface, a);
       }},
  };
  for (const TypedCase& c : typed) check_typed(c);
  // Most positional arrays fail only on the road that checks length. For example, ContextConfig
  // takes nine slots, so the tenth element fails, and SemanticConfig takes six. embeddings_api
  // accepts the aliases listed in the remote message.
  const ErrorCase errors[] = {
      {"context.input_ceiling_pct = -5", "invalid value: integer `-5`, expected u32",
       "context.input_ceiling_pct", "-5"},
      {"context.input_ceiling_pct = 4294967296",
       "invalid value: integer `4294967296`, expected u32", "context.input_ceiling_pct",
       "4294967296"},
      {"context.low_budget_pct = -1", "invalid value: integer `-1`, expected u64",
       "context.low_budget_pct", "-1"},
      {"context.summary_input_cap_floor_chars = 0.5",
       "invalid type: floating point `0.5`, expected u64", "context.summary_input_cap_floor_chars",
       "0.5"},
      {"context.features.tool_offload = 'yes'", "invalid type: string \"yes\", expected a boolean",
       "context.features.tool_offload", "'yes'"},
      {"context.features = 5", "invalid type: integer `5`, expected struct ContextFeatures",
       "context.features", "5"},
      {"context = ['standard', 'headroom_aware', {}, {}, {}, 8192, {}, 80, 15, 'surplus']", kOk, "",
       "", "invalid length 10, expected fewer elements in array", "context"},
      {"context = 1979-05-27", kOk, "", "", std::string(kDatetimeAsText) + "struct ContextConfig",
       "context"},
      {"context = 'standard'", "invalid type: string \"standard\", expected struct ContextConfig",
       "context", "'standard'"},
      {"context.semantic.top_k = -3", "invalid value: integer `-3`, expected u64",
       "context.semantic.top_k", "-3"},
      {"context.semantic.top_k = 2.5", "invalid type: floating point `2.5`, expected u64",
       "context.semantic.top_k", "2.5"},
      {"context.semantic.embeddings_api = 'remote'",
       "unknown variant `remote`, expected one of `ollama`, `openai`, `openai-compatible`, `vllm`, "
       "`embedded`, "
       "`anthropic`, `claude`",
       "context.semantic.embeddings_api", "'remote'"},
      {"context.semantic.embedding_model = 5", "invalid type: integer `5`, expected a string",
       "context.semantic.embedding_model", "5"},
      {"context.semantic.embedding_model = 1979-05-27", "invalid type: map, expected a string",
       "context.semantic.embedding_model", "1979-05-27", kOk},
      {"context.semantic = 1979-05-27", kOk, "", "",
       std::string(kDatetimeAsText) + "struct SemanticConfig", "context.semantic"},
      {"context.semantic = true", "invalid type: boolean `true`, expected struct SemanticConfig",
       "context.semantic", "true"},
      {"context.semantic = ['m', 'p', 8, 'e', 'ollama', 'warn', 'x']", kOk, "", "",
       "invalid length 7, expected fewer elements in array", "context.semantic"},
      {"context.estimation = [1, 2]", kOk, "", "",
       "invalid length 2, expected fewer elements in array", "context.estimation"},
      {"context.estimation = 5", "invalid type: integer `5`, expected struct TokenEstimation",
       "context.estimation", "5"},
      {"context.api_surface.pct_of_budget = 5.5",
       "invalid type: floating point `5.5`, expected u64", "context.api_surface.pct_of_budget",
       "5.5"},
      {"context.api_surface.floor_chars = -1", "invalid value: integer `-1`, expected u64",
       "context.api_surface.floor_chars", "-1"},
      {"context.api_surface = [[], 1, 2, 3, 4, 5, 6]", kOk, "", "",
       "invalid length 7, expected fewer elements in array", "context.api_surface"},
      {"context.api_surface = 'x'", "invalid type: string \"x\", expected struct ApiSurfaceConfig",
       "context.api_surface", "'x'"},
  };
  // The estimation case [1, 2] above expects a length error on one road. The check that follows
  // shows the document road accepts a two-element list instead.
  check_all(errors);
  // The document road keeps the first value of an estimation list of two.
  testing::BothRoads r = testing::read_both("context.estimation = [7, 'anything']");
  // This text reads on the document road even though the second element is not a number.
  ASSERT_TRUE(r.file.ok());
  // Only the first element is read; 'anything' is never examined.
  EXPECT_EQ(r.file->context->estimation.chars_per_token, 7u);
}

// A language pack requires name, extensions and symbols, and each symbol rule requires pattern and
// kind. Other keys are optional or ignored. Lists keep their order, case and duplicates.
TEST(LanguagePacksAndSymbolRules, ReadWithTheirRequiredKeys) {
  // Prefixes each list literal with the language_packs key so the cases only show the list itself.
  auto packs = [](const std::string& list) {
    return "context.api_surface.language_packs = " + list;
  };
  // Every case places its list under context.api_surface.language_packs through the packs helper.
  const TypedCase typed[] = {
      {packs("[{name = 'rust', extensions = ['.rs', 'RS'], symbols = [], comment = 'x'}]"),
       [](const Config& c) {
         // The unknown comment key is dropped, aliases stays empty, and '.rs' and 'RS' are stored
         // as written without normalizing case or dots.
         EXPECT_EQ(c.context->api_surface.language_packs,
                   (std::vector<LanguagePack>{{"rust", {}, {".rs", "RS"}, {}, {}}}));
       }},
      {packs("[{name = '', extensions = [], symbols = [{pattern = '(', kind = '', x = 1}, ['p', "
             "'k'], ['p', 'k']]},"
             " {name = '', extensions = ['.rs'], symbols = []}]"),
       [](const Config& c) {
         // Table and positional symbol rules can be mixed in one list, and identical rules are all
         // kept.
         const auto& p = c.context->api_surface.language_packs;
         ASSERT_EQ(p.size(), 2u);
         EXPECT_EQ(p[0].symbols, (std::vector<SymbolRule>{{"(", ""}, {"p", "k"}, {"p", "k"}}));
         EXPECT_EQ(p[1].extensions, std::vector<std::string>{".rs"});
       }},
      {packs("[['py', ['python'], ['.py'], ['main.py'], [['def', 'function']]]]"),
       [](const Config& c) {
         EXPECT_EQ(c.context->api_surface.language_packs,
                   (std::vector<LanguagePack>{
                       {"py", {"python"}, {".py"}, {"main.py"}, {{"def", "function"}}}}));
       }},
      {packs("[]"),
       [](const Config& c) { EXPECT_TRUE(c.context->api_surface.language_packs.empty()); }},
  };
  for (const TypedCase& c : typed) check_typed(c);
  // Error paths for list elements carry no index. For example, a bad extensions value in the third
  // pack is reported at language_packs.extensions.
  const std::string p = "context.api_surface.language_packs";
  // The same index-free path convention applies to symbol rules inside any pack.
  const std::string s = p + ".symbols";
  // LanguagePack arrays need exactly five elements and SymbolRule arrays exactly two. Shorter
  // arrays report the element count expected, while longer ones fail with the "fewer elements"
  // message on one road.
  const ErrorCase errors[] = {
      {packs("[{name = 'r', symbols = []}]"), "missing field `extensions`", p,
       "{name = 'r', symbols = []}"},
      {packs("[{symbols = []}]"), "missing field `name`", p, "{symbols = []}"},
      {packs("[{name = 'r', extensions = []}]"), "missing field `symbols`", p,
       "{name = 'r', extensions = []}"},
      {packs("[{name = 5}]"), "invalid type: integer `5`, expected a string", p + ".name", "5"},
      {packs("[{name = 'r', aliases = 1, symbols = 1, extensions = []}]"),
       "invalid type: integer `1`, expected a sequence", p + ".aliases", "1"},
      {packs("[{name = 'r', extensions = 'txt', symbols = []}]"),
       "invalid type: string \"txt\", expected a sequence", p + ".extensions", "'txt'"},
      {packs("[{name = 'r', aliases = ['md', 3], extensions = [], symbols = []}]"),
       "invalid type: integer `3`, expected a string", p + ".aliases", "3"},
      {packs("[['r', [], [], []]]"),
       "invalid length 4, expected struct LanguagePack with 5 elements", p, "['r', [], [], []]"},
      {packs("[['r']]"), "invalid length 2, expected struct LanguagePack with 5 elements", p,
       "['r']"},
      {packs("[[]]"), "invalid length 0, expected struct LanguagePack with 5 elements", p, "[]"},
      {packs("[['r', [], [], [], [], 'x']]"), kOk, "", "",
       "invalid length 6, expected fewer elements in array", p},
      {packs("{}"), "invalid type: map, expected a sequence", p, "{}"},
      {packs("['r']"), "invalid type: string \"r\", expected struct LanguagePack", p, "'r'"},
      {packs("[{name = 'a', extensions = [], symbols = []}, {name = 'b', extensions = [], symbols "
             "= []},"
             " {name = 'c', extensions = 1, symbols = []}]"),
       "invalid type: integer `1`, expected a sequence", p + ".extensions", "1"},
      // Symbol rules.
      {packs("[{name = 'r', extensions = [], symbols = [{}]}]"), "missing field `pattern`", s,
       "{}"},
      {packs("[{name = 'r', extensions = [], symbols = [{pattern = 'p'}]}]"),
       "missing field `kind`", s, "{pattern = 'p'}"},
      {packs("[{name = 'r', extensions = [], symbols = [['p']]}]"),
       "invalid length 1, expected struct SymbolRule with 2 elements", s, "['p']"},
      {packs("[{name = 'r', extensions = [], symbols = [[]]}]"),
       "invalid length 0, expected struct SymbolRule with 2 elements", s, "[]"},
      {packs("[{name = 'r', extensions = [], symbols = [['p', 'k', 'x']]}]"), kOk, "", "",
       "invalid length 3, expected fewer elements in array", s},
      {packs("[{name = 'r', extensions = [], symbols = [{pattern = 5, kind = 'k'}]}]"),
       "invalid type: integer `5`, expected a string", s + ".pattern", "5"},
      {packs("[{name = 'r', extensions = [], symbols = [{pattern = 5, kind = 6}]}]"),
       "invalid type: integer `6`, expected a string", s + ".kind", "6"},
      {packs("[{name = 'r', extensions = [], symbols = {}}]"),
       "invalid type: map, expected a sequence", s, "{}"},
      {packs("[{name = 'r', extensions = [], symbols = [5]}]"),
       "invalid type: integer `5`, expected struct SymbolRule", s, "5"},
  };
  // Checks every language pack and symbol rule error listed above.
  check_all(errors);
}

// shell and intake have no defaults. An empty table writes as {}, and only keys that were set
// appear in the written form. Unknown keys such as engines and direct_verb are dropped, and
// duplicate list entries are kept.
TEST(ShellAndIntake, FillNothingIn) {
  // The positional shell order is windows_cmd, engine and then env_passthrough. For intake, the
  // first two slots are action and research.
  const ValueCase values[] = {
      {"", "shell", kAbsent},
      {"shell = {}", "shell", "{}"},
      {"shell = {windows_cmd = false, env_passthrough = [], engines = 'host'}", "shell",
       "{env_passthrough=[],windows_cmd=false}"},
      {"shell = {env_passthrough = ['PATH', 'HOME', 'PATH'], engine = 'brush'}", "shell",
       "{engine=\"brush\",env_passthrough=[\"PATH\",\"HOME\",\"PATH\"]}"},
      {"shell = [true, 'brush']", "shell", "{engine=\"brush\",windows_cmd=true}"},
      {"", "intake", kAbsent},
      {"intake = {}", "intake", "{}"},
      {"intake = {action = [], adjudicate_decisions = false, question_mark_disposition = '', "
       "direct_verb = ['run']}",
       "intake", "{action=[],adjudicate_decisions=false,question_mark_disposition=\"\"}"},
      {"intake = {direct_verbs = ['fix', 'Fix', 'fix'], action = ['fix']}", "intake",
       "{action=[\"fix\"],direct_verbs=[\"fix\",\"Fix\",\"fix\"]}"},
      {"intake.adjudicator = {model = 'm'}", "intake", "{adjudicator={model=\"m\"}}"},
      {"intake = [['a'], ['r']]", "intake", "{action=[\"a\"],research=[\"r\"]}"},
  };
  // Each row is checked against the section's written form, so fields that were never set must
  // stay out of it.
  check_all(values);
  // The positional shell array takes three slots and intake eight, so the fourth and ninth
  // elements fail on length. intake.adjudicator rejects unknown keys such as host.
  const ErrorCase errors[] = {
      {"shell.engine = 'Host'",
       "unknown variant `Host`, expected one of `safe-subset`, `host`, `brush`", "shell.engine",
       "'Host'"},
      {"shell.windows_cmd = 1", "invalid type: integer `1`, expected a boolean",
       "shell.windows_cmd", "1"},
      {"shell.env_passthrough = 'PATH'", "invalid type: string \"PATH\", expected a sequence",
       "shell.env_passthrough", "'PATH'"},
      {"shell.env_passthrough = ['PATH', 1]", "invalid type: integer `1`, expected a string",
       "shell.env_passthrough", "1"},
      {"shell = 'sh'", "invalid type: string \"sh\", expected struct ShellConfig", "shell", "'sh'"},
      {"shell = 5", "invalid type: integer `5`, expected struct ShellConfig", "shell", "5"},
      {"shell = [true, 'brush', [], 'x']", kOk, "", "",
       "invalid length 4, expected fewer elements in array", "shell"},
      {"shell = 1979-05-27", kOk, "", "", std::string(kDatetimeAsText) + "struct ShellConfig",
       "shell"},
      {"shell.env_passthrough = [1979-05-27]", "invalid type: map, expected a string",
       "shell.env_passthrough", "1979-05-27", kOk},
      {"intake.adjudicate_decisions = 1", "invalid type: integer `1`, expected a boolean",
       "intake.adjudicate_decisions", "1"},
      {"intake.research = ['look', 2]", "invalid type: integer `2`, expected a string",
       "intake.research", "2"},
      {"intake.question_mark_disposition = []", "invalid type: sequence, expected a string",
       "intake.question_mark_disposition", "[]"},
      {"intake.adjudicator = {model = 'm', host = 'h'}",
       "unknown field `host`, expected one of `endpoint`, `model`, `kind`, `api_key_env`, "
       "`api_key_file`",
       "intake.adjudicator", "host"},
      {"intake = 5", "invalid type: integer `5`, expected struct IntakeConfig", "intake", "5"},
      {"intake = [[], [], [], [], [], '', false, {}, 'x']", kOk, "", "",
       "invalid length 9, expected fewer elements in array", "intake"},
      {"intake.action = [1979-05-27]", "invalid type: map, expected a string", "intake.action",
       "1979-05-27", kOk},
      {"intake = 1979-05-27", kOk, "", "", std::string(kDatetimeAsText) + "struct IntakeConfig",
       "intake"},
  };
  // Checks all the shell and intake error rows above.
  check_all(errors);
}

// Defaults for the tools, tool_exposure, memory, skills, agents, logs and conversations sections.
// agents is the one section present even when the document is empty, and it defaults to
// enabled=true.
TEST(ToolsMemorySkillsAgentsLogsConversations, ReadWithTheirDefaults) {
  // Positional orders: tools starts with max_output_tokens. tool_exposure is profile,
  // schema_budget_pct, max_initial_tools, supports_dynamic_catalog. memory starts with provider
  // and then window. logs starts with max_sessions. conversations is max_per_workspace and then
  // resume. skills drops an empty bundled_dir, and misspelled keys (profiles, soulfile, max_size)
  // are ignored.
  const ValueCase values[] = {
      {"", "tools", kAbsent},
      {"tools = {}", "tools",
       "{max_output_tokens=10000,output_cap_chars_per_token=3,output_head_tokens=1500}"},
      {"tools = [20000]", "tools",
       "{max_output_tokens=20000,output_cap_chars_per_token=3,output_head_tokens=1500}"},
      {"tools = {output_cap_chars_per_token = 0}", "tools",
       "{max_output_tokens=10000,output_cap_chars_per_token=0,output_head_tokens=1500}"},
      {"tool_exposure = {}", "tool_exposure",
       "{max_initial_tools=0,profile=\"full\",schema_budget_pct=15,supports_dynamic_catalog=true}"},
      {"tool_exposure = {schema_budget_pct = 65535, supports_dynamic_catalog = false, profiles = "
       "'auto'}",
       "tool_exposure",
       "{max_initial_tools=0,profile=\"full\",schema_budget_pct=65535,supports_dynamic_catalog="
       "false}"},
      {"tool_exposure = ['minimal', 10, 8, false]", "tool_exposure",
       "{max_initial_tools=8,profile=\"minimal\",schema_budget_pct=10,supports_dynamic_catalog="
       "false}"},
      {"memory = {}", "memory",
       "{disclosure=\"frozen\",extract_notes_on_close=false,note_nudge_interval=10,provider="
       "\"rolling_window\","
       "window=20}"},
      {"memory = {context_tokens = 0, soul_file = '', window = 0, note_nudge_interval = 0, "
       "soulfile = 1}",
       "memory",
       "{context_tokens=0,disclosure=\"frozen\",extract_notes_on_close=false,note_nudge_interval=0,"
       "provider=\"rolling_window\",soul_file=\"\",window=0}"},
      {"memory = ['summarizing', 50]", "memory",
       "{disclosure=\"frozen\",extract_notes_on_close=false,note_nudge_interval=10,provider="
       "\"summarizing\","
       "window=50}"},
      {"memory.context_tokens = 4294967295", "memory",
       "{context_tokens=4294967295,disclosure=\"frozen\",extract_notes_on_close=false,note_nudge_"
       "interval=10,"
       "provider=\"rolling_window\",window=20}"},
      {"skills = {}", "skills", "{}"},
      {"skills = {bundled_dir = ''}", "skills", "{}"},
      {"skills = {search = ['a', 'b', 'a'], bundled_dir = 'd'}", "skills",
       "{bundled_dir=\"d\",search=[\"a\",\"b\",\"a\"]}"},
      {"", "agents", "{enabled=true}"},
      {"agents = {}", "agents", "{enabled=true}"},
      {"agents = [true, 'team']", "agents", "{enabled=true,path=\"team\"}"},
      {"agents = [false]", "agents", "{enabled=false}"},
      {"logs = {}", "logs", "{keep_rotated=3,max_age_days=0,max_sessions=7,max_size_mb=0}"},
      {"logs = {max_size_mb = 0, keep_rotated = 0, max_size = 10}", "logs",
       "{keep_rotated=0,max_age_days=0,max_sessions=7,max_size_mb=0}"},
      {"logs = [10]", "logs", "{keep_rotated=3,max_age_days=0,max_sessions=10,max_size_mb=0}"},
      {"conversations = {}", "conversations", "{max_per_workspace=100,resume=false}"},
      {"conversations = [20, true]", "conversations", "{max_per_workspace=20,resume=true}"},
  };
  // Zero and the top of each integer range are accepted here; the error table holds the values one
  // past each range.
  check_all(values);
  // Slot limits shown by these cases: tools takes three, agents two and logs four, so the next
  // element fails on length. A datetime in a string field is rejected on one road only.
  const ErrorCase errors[] = {
      {"tools.output_cap_chars_per_token = 3.5",
       "invalid type: floating point `3.5`, expected usize", "tools.output_cap_chars_per_token",
       "3.5"},
      {"tools.max_output_tokens = -1", "invalid value: integer `-1`, expected usize",
       "tools.max_output_tokens", "-1"},
      {"tools = [1, 2, 3, 4]", kOk, "", "", "invalid length 4, expected fewer elements in array",
       "tools"},
      {"tools = 'x'", "invalid type: string \"x\", expected struct ToolsConfig", "tools", "'x'"},
      {"tool_exposure.schema_budget_pct = 65536", "invalid value: integer `65536`, expected u16",
       "tool_exposure.schema_budget_pct", "65536"},
      {"tool_exposure.supports_dynamic_catalog = 'false'",
       "invalid type: string \"false\", expected a boolean",
       "tool_exposure.supports_dynamic_catalog", "'false'"},
      {"tool_exposure = 1979-05-27", kOk, "", "",
       std::string(kDatetimeAsText) + "struct ToolExposureConfig", "tool_exposure"},
      {"memory.context_tokens = 4294967296", "invalid value: integer `4294967296`, expected u32",
       "memory.context_tokens", "4294967296"},
      {"memory.window = -3", "invalid value: integer `-3`, expected usize", "memory.window", "-3"},
      {"memory.soul_file = 1979-05-27", "invalid type: map, expected a string", "memory.soul_file",
       "1979-05-27", kOk},
      {"memory = 5", "invalid type: integer `5`, expected struct MemoryConfig", "memory", "5"},
      {"skills.search = 'a'", "invalid type: string \"a\", expected a sequence", "skills.search",
       "'a'"},
      {"skills.search = ['a', 1]", "invalid type: integer `1`, expected a string", "skills.search",
       "1"},
      {"agents.enabled = 'yes'", "invalid type: string \"yes\", expected a boolean",
       "agents.enabled", "'yes'"},
      {"agents = [true, 'team', 'x']", kOk, "", "",
       "invalid length 3, expected fewer elements in array", "agents"},
      {"logs.max_sessions = -1", "invalid value: integer `-1`, expected usize", "logs.max_sessions",
       "-1"},
      {"logs.max_age_days = 1.5", "invalid type: floating point `1.5`, expected u64",
       "logs.max_age_days", "1.5"},
      {"logs = [1, 2, 3, 4, 5]", kOk, "", "", "invalid length 5, expected fewer elements in array",
       "logs"},
      {"logs = 3", "invalid type: integer `3`, expected struct LogConfig", "logs", "3"},
      {"logs = 1979-05-27", kOk, "", "", std::string(kDatetimeAsText) + "struct LogConfig", "logs"},
      {"conversations.resume = 1", "invalid type: integer `1`, expected a boolean",
       "conversations.resume", "1"},
      {"conversations = true", "invalid type: boolean `true`, expected struct ConversationsConfig",
       "conversations", "true"},
  };
  // Checks every error row for these sections.
  check_all(errors);
}

// model_tuning entries require model; no other field is defaulted or written until set.
TEST(ModelTuning, RequiresItsModelAndDefaultsNothingElse) {
  // An empty list reads as absent. Entries with the same model are both kept, in order.
  // num_context is not a field name and is dropped. The positional form is model and then num_ctx.
  const ValueCase values[] = {
      {"", "model_tuning", kAbsent},
      {"model_tuning = []", "model_tuning", kAbsent},
      {"[[model_tuning]]\nmodel = 'm1'\nnum_context = 1", "model_tuning", "[{model=\"m1\"}]"},
      {"model_tuning = [{model = 'm1', max_tool_rounds = 0}, {model = 'm1', overflow_retry = "
       "'off'}]",
       "model_tuning", "[{max_tool_rounds=0,model=\"m1\"},{model=\"m1\",overflow_retry=\"off\"}]"},
      {"model_tuning = [['m1', 8192]]", "model_tuning", "[{model=\"m1\",num_ctx=8192}]"},
      {"model_tuning = [{model = 'm', num_ctx = 4294967295}]", "model_tuning",
       "[{model=\"m\",num_ctx=4294967295}]"},
  };
  // Checks each model_tuning row against its written form.
  check_all(values);
  // A single [model_tuning] table is rejected because the key must be a list. Positional entries
  // take twelve slots. A datetime element fails as a missing model on one road and a type error on
  // the other.
  const ErrorCase errors[] = {
      {"model_tuning = [{num_ctx = 8192}]", "missing field `model`", "model_tuning",
       "{num_ctx = 8192}"},
      {"model_tuning = [{model = 'm', num_ctx = 4294967296}]",
       "invalid value: integer `4294967296`, expected u32", "model_tuning.num_ctx", "4294967296"},
      {"model_tuning = [{model = 'm', output_allowance = -1}]",
       "invalid value: integer `-1`, expected u32", "model_tuning.output_allowance", "-1"},
      {"model_tuning = [{model = 'm', max_tool_rounds = 1.0}]",
       "invalid type: floating point `1.0`, expected usize", "model_tuning.max_tool_rounds", "1.0"},
      {"[model_tuning]\nmodel = 'm'", "invalid type: map, expected a sequence", "model_tuning",
       "[model_tuning]"},
      {"model_tuning = ['m1']", "invalid type: string \"m1\", expected struct ModelTuning",
       "model_tuning", "'m1'"},
      {"model_tuning = [{model = 'm'}, 'm2']",
       "invalid type: string \"m2\", expected struct ModelTuning", "model_tuning", "'m2'"},
      {"model_tuning = [[]]", "invalid length 0, expected struct ModelTuning with 12 elements",
       "model_tuning", "[]"},
      {"model_tuning = [['m', 1, 2, true, 4, 5, 6, 7, 8, 9, 'off', 11, 'surplus']]", kOk, "", "",
       "invalid length 13, expected fewer elements in array", "model_tuning"},
      {"model_tuning = [{model = 1979-05-27}]", "invalid type: map, expected a string",
       "model_tuning.model", "1979-05-27", kOk},
      {"model_tuning = [1979-05-27]", "missing field `model`", "model_tuning", "1979-05-27",
       std::string(kDatetimeAsText) + "struct ModelTuning"},
      {"model_tuning = [{model = 'm', real_context_discovery = 1}]",
       "invalid type: integer `1`, expected a boolean", "model_tuning.real_context_discovery", "1"},
  };
  // Checks every model_tuning error row listed above.
  check_all(errors);
}

}  // namespace
}  // namespace zirm::config
