/*
 * Checks the configuration document on two roads: a TOML text parsed and read as a file, and the
 * same content read as a value tree. The shared helpers read_both, check_all and compact do the
 * common work, while defaults_row and round_trip_row build one closure per record and each table
 * of closures is run in a loop. Round trips write a value, read the tree back, emit it as text and
 * parse that again. In this way each record in the rows passes through both readers and the
 * emitter.
 */
#include "config/document.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/internal/config_test_support.h"
#include "toml/emit.h"

namespace zirm::config {
namespace {

using testing::check_all;
using testing::compact;
using testing::ErrorCase;
using testing::kAbsent;
using testing::kNoTree;
using testing::kOk;
using testing::ValueCase;

// A document with every section present and most values away from their defaults.
constexpr const char* kFullDocument = R"toml(
default_backend = "gpu"
default_tier_order = ["REVIEW", "FAST", "REVIEW"]

[[backends]]
name = "gpu"
endpoint = "http://gpu:8000"
slots = 4
model = "qwen"
tiers = ["FAST", "COMPLEX"]
kind = "vllm"
api = "chat"
api_key_env = "KEY"
serving = "instance"
managed = "dedicated"
engine = "llama.cpp"
host = "gpu"
coexist = false
ram_gib = 96
card = "a100"
capability = { emits_leading_reasoning = true, reasoning_content_field = "", reasoning_replay_scope = "current_user_turn", chat_completions = { cognition = false }, responses = { reasoning_effort = ["low", "high"] } }
provenance = { source = "zirm adopt v2 (probed; delete this file to reset)", derived_serving = true }

[[backends]]
name = "embedded"
model_path = "/models/m.gguf"
kind = { embedded = {} }

[discovery]
hosts = ["a", "b"]
ollama_ports = [1, 65535]
vllm_ports = []

[network]
owned_suffixes = [".lan", "Office "]

[[providers]]
name = "p1"
command = "run p1 --fast"
model = "m1"
env_pass = ["HOME", "HOME"]
tiers = []

[scratch]
dir = "/tmp/s"

[lifecycle]
test = "cargo test"
lint = ""

[dgx]
active_node = "spark"
active_endpoint = "in_cluster"
[[dgx.nodes]]
name = "spark"
vllm = "http://spark:8000"
ssh_user = ""
[[dgx.formations]]
name = "f"
model = "m"
endpoint = "ollama_lb"

[tui]
prompt = "> "
edit_mode = "vi"
gutter = 0
color = "inverted"
thinking = "off"
tool_output_lines = 0
time_marker_secs = 9223372036854775807
debug = false
num_ctx = 4294967295
keep_alive = ""
markdown = "on"
mid_loop_trim_tokens = 10
mcp_allow_insecure_hosts = ["h", "h"]
allow_shell_mutations = true
[tui.permissions]
preset = "custom"
extra_exec = ["git"]
prompt = true
prompt_default = "deny"
mcp_net_prompt_default = "deny_permanent"

[shell]
engine = "host"
env_passthrough = []

[intake]
action = ["do"]
question_mark_disposition = "ask"
adjudicate_decisions = false
adjudicator = { model = "judge", kind = "claude" }

[smart_harness]
enabled = true
frame_dir = "/f"
backend = { endpoint = "http://e", api_key_file = "/k" }
max_retries = 0
max_elapsed_ms = 1
[smart_harness.adjudication]
max_calls = 3
instruction = ""
system_instruction = "sys\nline"

[context]
manager = "distributed"
compaction_trigger_policy = "message_count"
input_ceiling_pct = 99
low_budget_pct = 150
features = { tool_offload = false, scheduled = true }
semantic = { embedding_model = "", embeddings_endpoint = "", embeddings_api = "openai-compatible", on_embed_failure = "warn", top_k = 0 }
estimation = { chars_per_token = 0 }
[context.api_surface]
max_block_chars = 0
pct_of_budget = 101
[[context.api_surface.language_packs]]
name = "rust"
aliases = ["rs"]
extensions = [".rs"]
entry_points = []
symbols = [{ pattern = "fn (\\w+)", kind = "function" }, ["(", ""]]

[tools]
output_cap_chars_per_token = 0

[initiative]
default = "measured"
families = { zeta = "patient", alpha = { eager = {} } }
rounds = { decisive = 5 }
no_progress = [20, 5]

[tool_exposure]
profile = "minimal"
schema_budget_pct = 65535

[pricing.overrides]
"m-1" = { input_usd_per_1k = 0.5, output_usd_per_1k = -1 }
M1 = [3, inf]

[memory]
provider = "token_budget"
context_tokens = 0
soul_file = ""
disclosure = "index"

[agents]
enabled = false
path = "team"

[[mcp_servers]]
name = "files"
command = "mcp-files"
args = ["--root", "."]
env = { TOKEN = "literal", OTHER = { env = "HOME" }, EMPTY = {} }
requestTimeoutSecs = 9223372036854775807

[[mcp_servers]]
name = "web"
enabled = false
type = { http = [] }
url = "http://web"
headers = { Auth = ["E", "F", "C"] }
login_argv = ["login", "now"]

[logs]
max_size_mb = 10

[skills]
search = ["a", "a"]

[[model_tuning]]
model = "m1"
overflow_retry = "thinking-off"
max_tool_rounds = 0

[[model_tuning]]
model = "m1"

[conversations]
resume = true

[merge]
arrays = "append"

[permission_presets.zeta]
fs_read = "none"
[permission_presets.alpha]
fs_read = ["b", "a"]
readonly = true
deny = ["rm"]
max_calls = 0

[modes]
review = { skill = "s", framing = "" }

[profiles.fast]
techniques = ["t"]
verify_gate = { tier = "advisory" }
retry = { max_retries = 4294967295 }

[bundles.b]
about = ""
applies_to = ["x"]
families = { f = "" }

[loadouts.coder]
provider = "p1"
settings = { num_ctx = 8192 }

[crews.review]
planner = "p"
role_timeout_secs = 0
budgets = { max_lines_changed = 4294967295, require_human_review_on = ["secrets"] }

[crew.clamp]
fs_read = { only = ["b", "a", "b"] }
fs_write = { only = [] }
exec = "all"
net = { all = [] }
max_calls = { at_most = 5 }
valid_for_generation = { only = [9223372036854775807, 0] }

[plan.prune]
disabled = true
remove = ["r"]

[unknown_section]
anything = [1, { x = 2 }]
)toml";

// The written form of `config`, read again on the value road and, through its text, on the file
// road: both give `config` back.
void expect_round_trip(const Config& config) {
  // Writes first, since a refused write leaves nothing to read. Each ASSERT returns from this
  // helper only and the calling test goes on, so the EXPECT_EQ lines are what report a value that
  // changed on the way.
  auto tree = write_config(config);
  ASSERT_TRUE(tree.ok()) << tree.error().display();
  // The value road: the tree is read straight back with no text in between, so a mismatch here
  // lies between the writer and the tree reader, not in the emitter.
  auto again = read_config(tree.value());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again.value(), config);
  // The file road: the emitted text is parsed and read again. Errors are displayed against that
  // text so they show positions, and a final mismatch prints the whole text.
  auto text = toml::emit(tree.value());
  ASSERT_TRUE(text.ok()) << text.error().message;
  auto doc = toml::Document::parse(text.value());
  ASSERT_TRUE(doc.ok()) << doc.error().display(text.value());
  auto from_text = read_config(doc.value());
  ASSERT_TRUE(from_text.ok()) << from_text.error().display(text.value());
  EXPECT_EQ(from_text.value(), config) << text.value();
}

// Reads one document that sets every section, checks that both roads agree and that nothing kept
// its absent value, then round-trips the result.
TEST(ConfigDocument, ReadsEverySectionOnBothRoadsAlikeAndWritesItBack) {
  // read_both reads the text on the file road and, when a value tree can be built from it, on the
  // value road too; r.tree is optional, and this document must fill it.
  testing::BothRoads r = testing::read_both(kFullDocument);
  ASSERT_TRUE(r.file.ok()) << r.file.error().display(r.text);
  ASSERT_TRUE(r.tree.has_value());
  ASSERT_TRUE(r.tree->ok()) << r.tree->error().display();
  // Both roads must give the same Config here, so any section whose two readers drift apart fails
  // before the member checks below.
  EXPECT_EQ(r.tree->value(), r.file.value());
  const Config& c = r.file.value();
  // Every member read from the document, none at its absent value.
  Config absent;
  EXPECT_NE(c.backends, absent.backends);
  EXPECT_NE(c.default_backend, absent.default_backend);
  EXPECT_NE(c.discovery, absent.discovery);
  EXPECT_NE(c.network, absent.network);
  EXPECT_NE(c.providers, absent.providers);
  EXPECT_NE(c.default_tier_order, absent.default_tier_order);
  EXPECT_NE(c.agents, absent.agents);
  EXPECT_NE(c.mcp_servers, absent.mcp_servers);
  EXPECT_NE(c.model_tuning, absent.model_tuning);
  EXPECT_TRUE(c.scratch && c.lifecycle && c.dgx && c.tui && c.shell && c.intake &&
              c.smart_harness && c.context && c.tools && c.initiative && c.tool_exposure &&
              c.pricing && c.memory && c.logs && c.skills && c.conversations && c.merge && c.crew &&
              c.plan);
  // Two presets, zeta and alpha. The five named maps hold one entry each, so their sizes add up to
  // 5.
  EXPECT_EQ(c.permission_presets.size(), 2u);
  EXPECT_EQ(
      c.modes.size() + c.profiles.size() + c.bundles.size() + c.loadouts.size() + c.crews.size(),
      5u);
  // A few values that only an exact reading gives.
  EXPECT_EQ(c.backends[0].kind, BackendKind::Openai);
  EXPECT_EQ(c.backends[0].engine, ServingEngine::Llamacpp);
  // ram_gib is written as the integer 96 and must read as the floating value 96.0.
  EXPECT_EQ(c.backends[0].ram_gib, 96.0);
  // requestTimeoutSecs is 9223372036854775807, which is INT64_MAX. It is the largest unsigned
  // value the value tree can also hold, so both roads agree on it.
  EXPECT_EQ(c.mcp_servers[0].request_timeout_secs, uint64_t{INT64_MAX});
  EXPECT_EQ(c.smart_harness->adjudication.max_calls, 3u);
  // The document sets instruction and system_instruction but no nudge, so this length is what the
  // reader supplies when that key is absent.
  EXPECT_EQ(c.smart_harness->adjudication.nudge.size(), 360u);
  // fs_read = { only = ["b", "a", "b"] } reads into a std::set, so the duplicate is dropped and
  // the order becomes a, b.
  EXPECT_EQ(std::get<std::set<std::string>>(c.crew->clamp.fs_read),
            (std::set<std::string>{"a", "b"}));
  // The document lists zeta before alpha, yet the first entry is alpha: the member is ordered by
  // key, not by document order.
  EXPECT_EQ(c.initiative->families.begin()->first, "alpha");
  // The whole value, defaults included, must survive writing and reading again on both roads.
  expect_round_trip(c);
}

TEST(ConfigDocument, BuiltInAndEmptyConfigurationsWriteAndReadBack) {
  // The empty Config and the built-in one, with no host and with an explicit one, each have to
  // write and read back unchanged.
  expect_round_trip(Config{});
  expect_round_trip(builtin_config(std::nullopt));
  expect_round_trip(builtin_config("http://elsewhere:1"));
  // The written empty configuration: the members written always, nothing else.
  auto tree = write_config(Config{});
  ASSERT_TRUE(tree.ok());
  // compact prints keys in byte order. Only six keys appear for an empty Config: the
  // always-written lists backends, providers and default_tier_order, and the plain records agents,
  // discovery and network. Records carry their read defaults, such as enabled = true and the
  // discovery hosts and ports, and network writes nothing inside, so it shows as {}.
  EXPECT_EQ(compact(tree.value()),
            "{agents={enabled=true},backends=[],default_tier_order=[\"FAST\",\"STANDARD\","
            "\"COMPLEX\",\"REVIEW\"],"
            "discovery={hosts=[\"localhost\"],ollama_ports=[11434],vllm_ports=[8000,8080,8001,8002,"
            "8003]},"
            "network={},providers=[]}");
}

// --- Every record: read from an empty table, and written and read back. ---

// Reads "" (an empty table) with `codec` on both roads: the declared defaults, or the first
// required key's message.
template <class T>
std::function<void()> defaults_row(const TypedCodec<T>& codec, std::string name,
                                   std::function<T()> expected, std::string missing = "") {
  // codec is captured by reference, so the returned function must not outlive it; every row passes
  // a namespace-scope constant. expected is called only when missing is empty, which lets a row
  // with a required key pass nullptr.
  return [&codec, name, expected, missing] {
    SCOPED_TRACE(name);
    auto doc = toml::Document::parse("");
    ASSERT_TRUE(doc.ok());
    const toml::Value empty{toml::Table{}};
    // The file road reads the empty parsed document and the value road reads an empty Table. The
    // loop holds both results, so each is checked the same way.
    for (auto read_once : {read(codec, Node(doc->root())), read(codec, Node(empty))}) {
      if (missing.empty()) {
        ASSERT_TRUE(read_once.ok()) << read_once.error().display();
        EXPECT_TRUE(read_once.value() == expected());
      } else {
        ASSERT_FALSE(read_once.ok());
        // A required key is reported by name, for example missing field `name` for ProviderConfig.
        EXPECT_EQ(read_once.error().message, "missing field `" + missing + "`");
      }
    }
  };
}

template <class T>
std::function<void()> defaults_row(const TypedCodec<T>& codec, std::string name) {
  // Covers the common case, where the declared defaults are just T{}. A record whose reader fills
  // in other defaults needs the longer form with its own expected value.
  return defaults_row<T>(codec, std::move(name), [] { return T{}; });
}

// Runs one row per declared record: each is read from an empty table on both roads and compared
// with its declared defaults, or must fail on its first required key.
TEST(ConfigRecords, ReadFromAnEmptyTableGiveTheirDeclaredDefaults) {
  // AdjudicationSettings has no struct default to compare with: an empty table reads as the
  // bundled protocol. SmartHarnessConfig's adjudication member gets that same value, so the two
  // rows share this copy.
  const AdjudicationSettings builtin = bundled_adjudication_protocol().value();
  const std::function<void()> rows[] = {
      defaults_row(kBackendConfig, "BackendConfig"),
      defaults_row(kBackendRef, "BackendRef"),
      defaults_row(kCapability, "Capability"),
      defaults_row(kChatCompletionsCapability, "ChatCompletionsCapability"),
      defaults_row(kResponsesCapability, "ResponsesCapability"),
      defaults_row(kBackendProvenance, "BackendProvenance"),
      defaults_row(kProbeProvenanceV1, "ProbeProvenanceV1"),
      defaults_row(kBackendProbeRecord, "BackendProbeRecord"),
      defaults_row<ProviderConfig>(kProviderConfig, "ProviderConfig", nullptr, "name"),
      defaults_row<Discovery>(kDiscovery, "Discovery",
                              [] {
                                // These must match the discovery block that an empty Config writes
                                // in BuiltInAndEmptyConfigurationsWriteAndReadBack. A change to
                                // one of these defaults has to be made in both tests.
                                Discovery d;
                                d.hosts = {"localhost"};
                                d.ollama_ports = {11434};
                                d.vllm_ports = {8000, 8080, 8001, 8002, 8003};
                                return d;
                              }),
      defaults_row(kNetworkConfig, "NetworkConfig"),
      defaults_row(kScratchConfig, "ScratchConfig"),
      defaults_row(kSecretRef, "SecretRef"),
      defaults_row<McpServerEntry>(kMcpServerEntry, "McpServerEntry",
                                   [] {
                                     // An entry read from nothing is enabled and uses the stdio
                                     // transport; every other member keeps its value-initialised
                                     // state.
                                     McpServerEntry e;
                                     e.enabled = true;
                                     e.type = McpTransport::Stdio;
                                     return e;
                                   }),
      defaults_row<ModelRate>(kModelRate, "ModelRate", nullptr, "input_usd_per_1k"),
      defaults_row(kPricingConfig, "PricingConfig"),
      defaults_row<DgxConfig>(kDgxConfig, "DgxConfig",
                              [] { return DgxConfig{.active_endpoint = DgxNodeBackend::Ollama}; }),
      defaults_row<DgxFormation>(kDgxFormation, "DgxFormation", nullptr, "name"),
      defaults_row(kDgxNode, "DgxNode"),
      defaults_row<TuiConfig>(kTuiConfig, "TuiConfig",
                              [] {
                                // Only members whose read default differs from
                                // value-initialisation are set here. Any TuiConfig member left out
                                // must read as zero, empty or false.
                                TuiConfig t;
                                t.edit_mode = EditMode::Nano;
                                t.thinking = ThinkingDisplay::Fold;
                                t.tool_output_lines = 20;
                                t.spill_lines = 3;
                                t.time_marker_secs = 300;
                                t.max_tool_rounds = 40;
                                t.workflow_grace_rounds = 5;
                                t.narration_nudge_cap = 1;
                                t.connect_timeout_secs = 5;
                                t.inference_timeout_secs = 120;
                                t.keep_alive = "5m";
                                t.mid_loop_trim_threshold = 40;
                                t.sanitize_mcp_server_names = t.allow_bang_escape =
                                    t.allow_shell_commands = true;
                                return t;
                              }),
      defaults_row<ToolPermissions>(kToolPermissions, "ToolPermissions",
                                    [] {
                                      // This row and the other brace-initialised rows below are
                                      // built by position, so their values follow the struct's
                                      // member order. Reordering members in a declaration changes
                                      // what such a row expects, with no compile error as long as
                                      // the types still fit.
                                      return ToolPermissions{
                                          PermissionPreset::WorkspaceDev, {}, {}, false, {},
                                          PermissionDecision::AllowOnce};
                                    }),
      defaults_row<AdjudicationSettings>(kAdjudicationSettings, "AdjudicationSettings",
                                         [&] { return builtin; }),
      defaults_row<SmartHarnessConfig>(kSmartHarnessConfig, "SmartHarnessConfig",
                                       [&] {
                                         // A harness read from an empty table carries the bundled
                                         // adjudication settings plus these numeric limits.
                                         SmartHarnessConfig s;
                                         s.adjudication = builtin;
                                         s.max_catalog_entries = 64;
                                         s.max_fetched_bytes = 4194304;
                                         s.max_dereferences = 32;
                                         s.max_navigation_calls = 8;
                                         s.max_retries = 2;
                                         s.max_elapsed_ms = 30000;
                                         s.max_history_nodes = 100000;
                                         s.max_record_bytes = 67108864;
                                         s.max_slice_bytes = 16384;
                                         return s;
                                       }),
      defaults_row(kContextFeatures, "ContextFeatures"),
      defaults_row<SemanticConfig>(kSemanticConfig, "SemanticConfig",
                                   [] {
                                     // Besides the model name and the Disable failure policy, one
                                     // numeric member reads as 5. The others are
                                     // value-initialised.
                                     return SemanticConfig{"nomic-embed-text",     {}, 5, {}, {},
                                                           OnEmbedFailure::Disable};
                                   }),
      defaults_row<TokenEstimation>(kTokenEstimation, "TokenEstimation",
                                    [] { return TokenEstimation{4}; }),
      defaults_row<SymbolRule>(kSymbolRule, "SymbolRule", nullptr, "pattern"),
      defaults_row<LanguagePack>(kLanguagePack, "LanguagePack", nullptr, "name"),
      defaults_row<ApiSurfaceConfig>(kApiSurfaceConfig, "ApiSurfaceConfig",
                                     [] { return ApiSurfaceConfig{{}, {}, 2000, 5, 24000, 12}; }),
      defaults_row<ContextConfig>(kContextConfig, "ContextConfig",
                                  [] {
                                    // Three context members have nonzero read defaults. Note that
                                    // low_budget_pct is 15 here, while the full document sets it
                                    // to 150, which the reader also accepts.
                                    ContextConfig c;
                                    c.summary_input_cap_floor_chars = 8192;
                                    c.input_ceiling_pct = 80;
                                    c.low_budget_pct = 15;
                                    return c;
                                  }),
      defaults_row(kShellConfig, "ShellConfig"),
      defaults_row(kIntakeConfig, "IntakeConfig"),
      defaults_row<ToolsConfig>(kToolsConfig, "ToolsConfig",
                                [] {
                                  return ToolsConfig{10000, 1500, 3};
                                }),
      defaults_row<ToolExposureConfig>(
          kToolExposureConfig, "ToolExposureConfig",
          [] {
            return ToolExposureConfig{ToolExposureProfile::Full, 15, 0, true};
          }),
      defaults_row<MemoryConfig>(kMemoryConfig, "MemoryConfig",
                                 [] {
                                   return MemoryConfig{
                                       MemoryProvider::RollingWindow, 20, {}, {}, 10, false,
                                       MemoryDisclosure::Frozen};
                                 }),
      defaults_row(kSkillsConfig, "SkillsConfig"),
      defaults_row<AgentsConfig>(kAgentsConfig, "AgentsConfig",
                                 [] {
                                   return AgentsConfig{true, {}};
                                 }),
      defaults_row<LogConfig>(kLogConfig, "LogConfig",
                              [] {
                                return LogConfig{7, 0, 0, 3};
                              }),
      defaults_row<ConversationsConfig>(kConversationsConfig, "ConversationsConfig",
                                        [] {
                                          return ConversationsConfig{100, false};
                                        }),
      defaults_row<ModelTuning>(kModelTuning, "ModelTuning", nullptr, "model"),
      defaults_row(kPhaseCommands, "PhaseCommands"),
      defaults_row(kMergeConfig, "MergeConfig"),
      defaults_row<InitiativeRounds>(kInitiativeRounds, "InitiativeRounds",
                                     [] {
                                       return InitiativeRounds{12, 3, 2, 1};
                                     }),
      defaults_row<NoProgressRounds>(kNoProgressRounds, "NoProgressRounds",
                                     [] {
                                       return NoProgressRounds{8, 12};
                                     }),
      defaults_row(kInitiativeConfig, "InitiativeConfig"),
      defaults_row(kNamedPermissionPreset, "NamedPermissionPreset"),
      defaults_row(kModeConfig, "ModeConfig"),
      defaults_row<VerifyGateKnobs>(
          kVerifyGateKnobs, "VerifyGateKnobs",
          [] {
            return VerifyGateKnobs{SurfaceMatch::Exact, VerificationMode::RevertRetry};
          }),
      defaults_row<RetryKnobs>(kRetryKnobs, "RetryKnobs", [] { return RetryKnobs{2}; }),
      defaults_row(kProfileConfig, "ProfileConfig"),
      defaults_row(kLoadoutSettings, "LoadoutSettings"),
      defaults_row(kLoadout, "Loadout"),
      defaults_row(kBundleConfig, "BundleConfig"),
      defaults_row(kCrewBudgets, "CrewBudgets"),
      defaults_row<Crew>(kCrew, "Crew", nullptr, "planner"),
      defaults_row<Caveats>(kCaveats, "Caveats", nullptr, "fs_read"),
      defaults_row<CrewPolicyConfig>(kCrewPolicyConfig, "CrewPolicyConfig",
                                     [] {
                                       // The default clamp places no limit: each set-valued caveat
                                       // is AnyMember and the call count is Unlimited. Caveats on
                                       // its own requires fs_read, as its row shows, so this value
                                       // appears only when the whole clamp is absent.
                                       Caveats unrestricted{AnyMember{}, AnyMember{}, AnyMember{},
                                                            AnyMember{}, Unlimited{}, AnyMember{}};
                                       return CrewPolicyConfig{unrestricted};
                                     }),
      defaults_row<PlanPruneConfig>(kPlanPruneConfig, "PlanPruneConfig",
                                    [] {
                                      return PlanPruneConfig{false, {}, {}, {}};
                                    }),
      defaults_row(kPlanConfig, "PlanConfig"),
      defaults_row(kConfig, "Config"),
  };
  // Each closure runs in turn. An ASSERT inside one returns from that closure only, so later rows
  // still run and report.
  for (const auto& row : rows) row();
  // Sixty-one records are declared: every one but the protocol's own, which reads only the embedded
  // text.
  EXPECT_EQ(std::size(rows), 60u);
}

// A record read from a text on the file road, written, and read back on both roads.
template <class T>
std::function<void()> round_trip_row(const TypedCodec<T>& codec, std::string text) {
  // The text is read on the file road with read_document, then written. The resulting tree is read
  // back on the value road, and it is also emitted and read again as text.
  return [&codec, text] {
    SCOPED_TRACE(text);
    auto read_once = read_document(codec, text);
    ASSERT_TRUE(read_once.ok()) << read_once.error().display(text);
    const T& value = read_once.value();
    auto tree = write(codec, value);
    ASSERT_TRUE(tree.ok()) << tree.error().display();
    auto from_tree = read(codec, Node(tree.value()));
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().display();
    EXPECT_TRUE(from_tree.value() == value);
    auto emitted = toml::emit(tree.value());
    ASSERT_TRUE(emitted.ok()) << emitted.error().message;
    auto from_text = read_document(codec, emitted.value());
    ASSERT_TRUE(from_text.ok()) << from_text.error().display(emitted.value());
    EXPECT_TRUE(from_text.value() == value) << emitted.value();
  };
}

// One text per record, each setting members away from their defaults and written back through both
// roads.
TEST(ConfigRecords, WrittenAndReadBackGiveTheSameValue) {
  // Some texts use a record's array form, such as chat_completions = [true] or the six-element
  // clamp. Others test edge values: -0.0 and 1e300 for a rate, an empty key, and the key 'a b',
  // which the emitter must quote.
  const std::function<void()> rows[] = {
      round_trip_row(kBackendConfig,
                     "name = 'n'\nslots = 3\nkind = 'claude'\nram_gib = 1\ncapability = {}\n"),
      round_trip_row(kBackendRef, "endpoint = 'e'\nkind = 'openai-compatible'\napi_key_env = ''"),
      round_trip_row(kCapability,
                     "reasoning_replay_scope = 'never'\nresponses = {}\nchat_completions = [true]"),
      round_trip_row(kChatCompletionsCapability, "parallel_tool_calls = false"),
      round_trip_row(kResponsesCapability, "reasoning_effort = ['minimal', 'medium']"),
      round_trip_row(kBackendProvenance, "probed = 'p'\nderived_serving = false"),
      round_trip_row(kProbeProvenanceV1, "source = 's'"),
      round_trip_row(kBackendProbeRecord,
                     "endpoint = 'e'\nrecord = 'probe_v1'\ntiers = ['FAST']\nprovenance = {}"),
      round_trip_row(kProviderConfig,
                     "name = 'p'\ncommand = 'c'\ntiers = ['REVIEW']\nenv_pass = ['A']"),
      round_trip_row(kDiscovery, "hosts = []\nvllm_ports = [1]"),
      round_trip_row(kNetworkConfig, "owned_suffixes = ['a']"),
      round_trip_row(kScratchConfig, "build_dir = ''"),
      round_trip_row(kSecretRef, "cmd = 'c'"),
      round_trip_row(
          kMcpServerEntry,
          "name = 'n'\ntype = 'sse'\nheaders = {a = 'x', b = []}\nrequestTimeoutSecs = 1"),
      round_trip_row(kModelRate, "input_usd_per_1k = -0.0\noutput_usd_per_1k = 1e300"),
      round_trip_row(kPricingConfig, "overrides = {'' = [1, 2]}"),
      round_trip_row(kDgxConfig, "active_endpoint = 'vllm'\nnodes = [{}]"),
      round_trip_row(kDgxFormation, "name = 'f'\nmodel = 'm'\nendpoint = 'vllm'"),
      round_trip_row(kDgxNode, "ollama_lb = 'l'\nin_cluster = 'c'\nssh_host = 'h'"),
      round_trip_row(kTuiConfig,
                     "footer = 'on'\nmid_loop_trim_tokens = 0\nreal_context_discovery = true"),
      round_trip_row(kToolPermissions,
                     "preset = 'read_only'\nnet = ['n']\nprompt_default = 'allow_once'"),
      round_trip_row(kAdjudicationSettings, "composition_enabled = true\nnudge = 'n\"'"),
      round_trip_row(kSmartHarnessConfig, "backend = {}\nmodel = 'm'\nmax_history_nodes = 0"),
      round_trip_row(kContextFeatures, "provenance = true\nexperiential = false"),
      round_trip_row(kSemanticConfig, "embedding_model_path = 'p'\nembeddings_api = 'embedded'"),
      round_trip_row(kTokenEstimation, "chars_per_token = 9"),
      round_trip_row(kSymbolRule, "pattern = ''\nkind = 'k'"),
      round_trip_row(kLanguagePack,
                     "name = 'n'\nextensions = []\nsymbols = [['p', 'k']]\nentry_points = ['e']"),
      round_trip_row(kApiSurfaceConfig,
                     "max_symbols_per_file = 0\nlanguage_packs = [['n', [], [], [], []]]"),
      round_trip_row(kContextConfig, "input_ceiling_pct = 1\nmanager = 'progressive'"),
      round_trip_row(kShellConfig, "windows_cmd = true"),
      round_trip_row(kIntakeConfig, "explain = []\ncollaborative = ['c']\nadjudicator = ['e']"),
      round_trip_row(kToolsConfig, "max_output_tokens = 1"),
      round_trip_row(kToolExposureConfig, "profile = 'auto'\nmax_initial_tools = 3"),
      round_trip_row(kMemoryConfig, "provider = 'summarizing'\nextract_notes_on_close = true"),
      round_trip_row(kSkillsConfig, "bundled_dir = 'd'"),
      round_trip_row(kAgentsConfig, "path = ''"),
      round_trip_row(kLogConfig, "max_age_days = 9"),
      round_trip_row(kConversationsConfig, "max_per_workspace = 0"),
      round_trip_row(kModelTuning,
                     "model = ''\ncontext_window = 1\nrun_allowance = 2\nnarration_nudge_cap = 3"),
      round_trip_row(kPhaseCommands, "setup = 's'\nclean = ''"),
      round_trip_row(kMergeConfig, "arrays = 'append'"),
      round_trip_row(kInitiativeRounds, "eager = 0"),
      round_trip_row(kNoProgressRounds, "stop_after = 1"),
      round_trip_row(kInitiativeConfig, "default = 'patient'\nfamilies = {f = 'decisive'}"),
      round_trip_row(kNamedPermissionPreset, "fs_read = []\nexec_allow = ['x']\nmax_calls = 1"),
      round_trip_row(kModeConfig, "skill = ''"),
      round_trip_row(kVerifyGateKnobs, "tier = 'off'\nsurface_match = 'prefix'"),
      round_trip_row(kRetryKnobs, "max_retries = 0"),
      round_trip_row(kProfileConfig, "retry = {}\ntechniques = ['t']"),
      round_trip_row(kLoadoutSettings, "framing = 'f'"),
      round_trip_row(kLoadout, "kit = 'k'\nsettings = {}"),
      round_trip_row(kBundleConfig, "default_profile = ''\nfamilies = {'a b' = 'c'}"),
      round_trip_row(kCrewBudgets, "max_attempts = 0\nmax_files_touched = 1"),
      round_trip_row(kCrew, "planner = 'p'\nnavigator = 'n'\ntriage = 't'\nloop = 'l'\ntest = ''"),
      round_trip_row(kCaveats,
                     "fs_read = 'all'\nfs_write = 'all'\nexec = {only = ['z', 'a']}\nnet = 'all'\n"
                     "max_calls = 'unlimited'\nvalid_for_generation = {only = []}"),
      round_trip_row(kCrewPolicyConfig,
                     "clamp = ['all', 'all', 'all', {only = ['x']}, {at_most = 1}, 'all']"),
      round_trip_row(kPlanPruneConfig, "add_inspect = ['i']\nadd_gate = ['g']"),
      round_trip_row(kPlanConfig, "prune = [true]"),
      round_trip_row(kConfig, "default_backend = ''\n[agents]\nenabled = false"),
  };
  for (const auto& row : rows) row();
}

// --- The document readers (both roads). ---

TEST(ConfigDocument, ReadsTheTopLevelKeys) {
  // Each case names a text, a top-level key and the compact form expected under that key, with
  // kAbsent where nothing is expected there.
  const ValueCase values[] = {
      // An empty document: every member at its absent value.
      {"", "default_backend", kAbsent},
      {"tui = {}", "shell", kAbsent},
      {"default_tier_order = []\nbackends = []", "default_tier_order", "[]"},
      // Keys are matched exactly; anything else is ignored, whatever its value.
      {"Backends = [1]\ndefault-backend = 1\nbackend = {}\nTUI = 1\nx = 1979-05-27", "backends",
       "[]"},
      {"crew = {}\ncrews = {c = {planner = 'p'}}", "crews", "{c={planner=\"p\"}}"},
      {"[agents]\nenabled = false\n[memory]\nwindow = 1", "agents", "{enabled=false}"},
  };
  // In the misspelt row, Backends, default-backend, backend and TUI name no member, and the
  // date-time under x is ignored as well, so backends stays the empty list.
  check_all(values);
  // Documents with only unknown keys, nested or not, read as exactly Config{}.
  for (const char* text : {"x = 1", "X = [1, {a = 2}]\nunknown.deep.key = 'v'"}) {
    testing::BothRoads r = testing::read_both(text);
    ASSERT_TRUE(r.file.ok());
    EXPECT_EQ(r.file.value(), Config{}) << text;
  }
  // Each ErrorCase gives the text, the file road's message, the dotted path and the source text it
  // points at. A fifth part gives the value road's outcome: kOk when it reads, kNoTree when no
  // tree can be built, or its own message and path. kOk as the file message means the file road
  // reads the text.
  const ErrorCase errors[] = {
      // The first faulty key in byte order decides.
      {"tui = 1\nbackends = 1", "invalid type: integer `1`, expected a sequence", "backends", "1"},
      {"crew = 1\ncontext = 1", "invalid type: integer `1`, expected struct ContextConfig",
       "context", "1"},
      {"tui = 1\nplan = 1", "invalid type: integer `1`, expected struct PlanConfig", "plan", "1"},
      {"default_backend = 1", "invalid type: integer `1`, expected a string", "default_backend",
       "1"},
      {"default_backend = 1979-05-27", "invalid type: map, expected a string", "default_backend",
       "1979-05-27", kOk},
      {"default_tier_order = 'FAST'", "invalid type: string \"FAST\", expected a sequence",
       "default_tier_order", "'FAST'"},
      {"profiles = []", "invalid type: sequence, expected a map", "profiles", "[]"},
      {"shell = 'brush'", "invalid type: string \"brush\", expected struct ShellConfig", "shell",
       "'brush'"},
      {"logs.max_sessions = -1", "invalid value: integer `-1`, expected usize", "logs.max_sessions",
       "-1"},
      // A key that names no member: its numbers are still converted on the file road.
      {"junk = 1e999", "floating-point number overflowed", "junk", "1e999", kNoTree},
      {"junk = [{x = 0x1_0000_0000_0000_0000_0000_0000_0000_0000}]", "integer number overflowed",
       "junk.x", "0x1_0000_0000_0000_0000_0000_0000_0000_0000", kNoTree},
      {"junk = 18446744073709551615", kOk, "", "", kNoTree},
      // Date-times where a section is expected.
      {"discovery = 1979-05-27\ntools = 1979-05-27\ndgx = 1979-05-27\nintake = 1979-05-27\ncontext "
       "= 1979-05-27\n"
       "crew = 1979-05-27",
       kOk, "", "", "invalid type: string \"1979-05-27\", expected struct ContextConfig",
       "context"},
      {"tools = [1, 2, 3, 4]\nscratch = ['a', 'b', 'c', 'd']", kOk, "", "",
       "invalid length 4, expected fewer elements in array", "scratch"},
  };
  // Worked order: in "tui = 1\nbackends = 1" both keys are wrong, but backends sorts before tui,
  // so its error wins. Likewise context comes before crew (o before r) and plan before tui. An
  // ignored key's numbers must still fit: 1e999 overflows, and so does 0x1 followed by 32 zero
  // digits (2^128). The largest u64, 18446744073709551615, reads on the file road but can build no
  // tree.
  check_all(errors);
  // Sections read from a date-time hold their defaults on the file road.
  testing::BothRoads r =
      testing::read_both("discovery = 1979-05-27\ntools = 1979-05-27\ncrew = 1979-05-27");
  ASSERT_TRUE(r.file.ok());
  EXPECT_EQ(r.file->discovery, Discovery{});
  EXPECT_EQ(r.file->tools, ToolsConfig{});
  EXPECT_EQ(r.file->crew, CrewPolicyConfig{});
  // The file road keeps the first three of four `tools` values.
  r = testing::read_both("tools = [1, 2, 3, 4]");
  ASSERT_TRUE(r.file.ok());
  EXPECT_EQ(r.file->tools, (ToolsConfig{1, 2, 3}));
}

// Any Table or Array is accepted as a whole document. Every scalar is refused at the root with an
// empty path, and a date-time is refused as the string it is on this road.
TEST(ConfigDocument, ReadsAValueTreeOfAnyForm) {
  using toml::Value;
  // Worked sequence-form case: element 1 is default_backend, so the integer 1 there is refused as
  // not a string, and the path stays empty.
  struct Case {
    Value tree;
    const char* message;  // nullptr: read
    const char* path;
  } cases[] = {
      {Value(toml::Table{}), nullptr, ""},
      {Value(toml::Array{}), nullptr, ""},
      {Value::string("x"), "invalid type: string \"x\", expected struct Config", ""},
      {Value::datetime("1979-05-27"), "invalid type: string \"1979-05-27\", expected struct Config",
       ""},
      {Value(int64_t{5}), "invalid type: integer `5`, expected struct Config", ""},
      {Value(1.5), "invalid type: floating point `1.5`, expected struct Config", ""},
      {Value(true), "invalid type: boolean `true`, expected struct Config", ""},
      // In the sequence form an element's error gets no key.
      {Value(toml::Array{Value(toml::Array{}), Value(int64_t{1})}),
       "invalid type: integer `1`, expected a string", ""},
      {Value(toml::Table{{"default_backend", Value::datetime("1979-05-27T00:00:00Z")}}), nullptr,
       ""},
      {Value(toml::Table{{"default_backend", Value(int64_t{1})}}),
       "invalid type: integer `1`, expected a string", "default_backend"},
      {Value(toml::Table{{"backends", Value(toml::Table{})}}),
       "invalid type: map, expected a sequence", "backends"},
  };
  for (const Case& c : cases) {
    auto read_once = read_config(c.tree);
    if (c.message == nullptr) {
      EXPECT_TRUE(read_once.ok()) << read_once.error().display();
      continue;
    }
    ASSERT_FALSE(read_once.ok()) << c.message;
    EXPECT_EQ(read_once.error().message, c.message);
    EXPECT_EQ(read_once.error().dotted_path(), c.path);
  }
  // An array of 34 members: element 0 `backends`, element 1 `default_backend`, ..., element 33
  // `plan`.
  toml::Array members(34, Value(toml::Table{}));
  members[0] = Value(toml::Array{});
  members[1] = Value::string("gpu");
  members[4] = Value(toml::Array{});
  members[6] = Value(toml::Array{Value::string("COMPLEX")});
  members[20] = Value(toml::Array{});
  members[23] = Value(toml::Array{});
  auto seq = read_config(Value(members));
  ASSERT_TRUE(seq.ok()) << seq.error().display();
  EXPECT_EQ(seq->default_backend, "gpu");
  EXPECT_EQ(seq->default_tier_order, std::vector<Tier>{Tier::Complex});
  // An empty table in an optional section's slot sets that section, so plan (33), lifecycle (7)
  // and tui (9) come out present.
  EXPECT_TRUE(seq->plan.has_value() && seq->lifecycle.has_value() && seq->tui.has_value());
  // Elements after the 34th are refused once the 34 have been read.
  members.push_back(Value(toml::Table{}));
  auto long_form = read_config(Value(members));
  ASSERT_FALSE(long_form.ok());
  EXPECT_EQ(long_form.error().message, "invalid length 35, expected fewer elements in array");
  // On the value road a date-time is its text, so default_backend takes the date's string form. On
  // the file road the same key refuses a date-time as a map.
  auto date =
      read_config(Value(toml::Table{{"default_backend", Value::datetime("1979-05-27T00:00:00Z")}}));
  EXPECT_EQ(date->default_backend, "1979-05-27T00:00:00Z");
}

// The two roads read a document alike except where the value tree holds it otherwise: values
// beyond a record's keys, unsigned integers above 2^63 - 1 (and 128-bit ones), date-times.
TEST(ConfigDocument, RoadsDifferExactlyWhereTheValueTreeDoes) {
  // In order: tools keeps three values on the file road but fails on the tree. A timeout of 2^63
  // fits the file road's unsigned integer but builds no tree. A date-time for keep_alive is a map
  // to the file reader and a string to the tree reader. tools as a date-time leaves the section
  // value-initialised on the file road but is a type error on the tree.
  const ErrorCase differences[] = {
      {"tools = [1, 2, 3, 4]", kOk, "", "", "invalid length 4, expected fewer elements in array",
       "tools"},
      {"mcp_servers = [{request_timeout_secs = 9223372036854775808}]", kOk, "", "", kNoTree},
      {"tui.keep_alive = 1979-05-27T07:32:00Z", "invalid type: map, expected a string",
       "tui.keep_alive", "1979-05-27T07:32:00Z", kOk},
      {"tools = 1979-05-27", kOk, "", "",
       "invalid type: string \"1979-05-27\", expected struct ToolsConfig", "tools"},
  };
  check_all(differences);
  // A value the file road can hold and the value tree cannot is not written either.
  testing::BothRoads r =
      testing::read_both("mcp_servers = [{request_timeout_secs = 9223372036854775808}]");
  ASSERT_TRUE(r.file.ok());
  auto tree = write_config(r.file.value());
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().kind, CoreError::Kind::Number);
  EXPECT_EQ(tree.error().display(), "u64 value was too large");
}

// --- The writer. ---

TEST(ConfigWriter, WritesWhatEachSectionSays) {
  // Each row compares one written key. slots = 1 is left out, and kinds take canonical names
  // (openai-compatible becomes openai, claude becomes anthropic). dgx = {} still writes
  // active_endpoint, and initiative = {} writes its rounds and no_progress defaults. Empty lists
  // are kept in shell and plan but dropped from skills, crew budgets and bundles. The clamp's
  // fs_read comes out sorted.
  const ValueCase values[] = {
      {"backends = [{slots = 1, tiers = []}]", "backends", "[{endpoint=\"\",name=\"\",tiers=[]}]"},
      {"backends = [{kind = 'openai-compatible'}, {kind = 'claude'}]", "backends",
       "[{endpoint=\"\",kind=\"openai\",name=\"\",tiers=[]},{endpoint=\"\",kind=\"anthropic\",name="
       "\"\",tiers=[]}]"},
      {"", "providers", "[]"},
      {"pricing = {}", "pricing", "{}"},
      {"dgx = {}", "dgx", "{active_endpoint=\"ollama\"}"},
      {"mcp_servers = [{env = {V = 'x'}, headers = {H = {env = 'E'}}}]", "mcp_servers",
       "[{enabled=true,env={V=\"x\"},headers={H={env=\"E\"}},name=\"\",type=\"stdio\"}]"},
      {"skills = {bundled_dir = '', search = []}", "skills", "{}"},
      {"initiative = {}", "initiative",
       "{families={},no_progress={steer_after=8,stop_after=12},rounds={decisive=2,eager=1,measured="
       "3,patient=12}}"},
      {"permission_presets.p = {fs_read = 'none'}", "permission_presets",
       "{p={deny=[],exec_allow=[],fs_read=\"none\",readonly=false}}"},
      {"model_tuning = [{model = 'm'}]", "model_tuning", "[{model=\"m\"}]"},
      {"crews.c = {planner = 'p', budgets = {require_human_review_on = []}}", "crews",
       "{c={budgets={},planner=\"p\"}}"},
      {"crew.clamp = {fs_read = {only = ['b', 'a']}, fs_write = {only = []}, exec = 'all', net = "
       "'all',"
       " max_calls = 'unlimited', valid_for_generation = 'all'}",
       "crew",
       "{clamp={exec=\"all\",fs_read={only=[\"a\",\"b\"]},fs_write={only=[]},max_calls="
       "\"unlimited\",net=\"all\","
       "valid_for_generation=\"all\"}}"},
      {"shell = {env_passthrough = []}", "shell", "{env_passthrough=[]}"},
      {"plan = {}", "plan", "{prune={add_gate=[],add_inspect=[],disabled=false,remove=[]}}"},
      {"merge = {}", "merge", "{arrays=\"replace\"}"},
      {"agents = {path = 'p'}", "agents", "{enabled=true,path=\"p\"}"},
      {"bundles.b = {applies_to = [], families = {}}", "bundles", "{b={}}"},
  };
  check_all(values);
  // `permissions` always carries `preset` and `mcp_net_prompt_default`, and its lists only when not
  // empty.
  testing::BothRoads r = testing::read_both("tui = {}");
  // Reading tui = {} sets tui, so its permissions table exists in the written tree and the chained
  // at() calls find it.
  auto tree = write_config(r.file.value());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(compact(tree->table().at("tui").table().at("permissions")),
            "{mcp_net_prompt_default=\"allow_once\",preset=\"workspace_dev\",prompt=false}");
  // Language packs and their symbols are written even when empty.
  r = testing::read_both(
      "context.api_surface.language_packs = [{name = 'n', extensions = [], symbols = []}]");
  tree = write_config(r.file.value());
  EXPECT_EQ(
      compact(tree->table().at("context").table().at("api_surface").table().at("language_packs")),
      "[{aliases=[],entry_points=[],extensions=[],name=\"n\",symbols=[]}]");

  // What cannot be written, and the first failure in write order.
  struct Refusal {
    std::function<void(Config&)> set;
    const char* message;
  } refusals[] = {
      {[](Config& c) {
         // 1 << 63 is 9223372036854775808, one past INT64_MAX, so the value tree cannot hold it.
         c.mcp_servers.push_back(McpServerEntry{.request_timeout_secs = uint64_t{1} << 63});
       },
       "u64 value was too large"},
      {[](Config& c) { c.initiative.emplace().rounds.patient = size_t{1} << 63; },
       "u64 value was too large"},
      {[](Config& c) { c.permission_presets["p"].max_calls = ~uint64_t{0}; },
       "u64 value was too large"},
      {[](Config& c) { c.crews["c"].role_timeout_secs = uint64_t{1} << 63; },
       "u64 value was too large"},
      {[](Config& c) {
         c.crew.emplace().clamp.valid_for_generation = std::set<uint64_t>{1, uint64_t{1} << 63};
       },
       "u64 value was too large"},
      {[](Config& c) { c.crew.emplace().clamp.max_calls = uint64_t{1} << 63; },
       "u64 value was too large"},
      {[](Config& c) { c.smart_harness.emplace().frame_dir = "bad\xff"; },
       "path contains invalid UTF-8 characters"},
      {[](Config& c) { c.smart_harness.emplace().model_path = "\xc3"; },
       "path contains invalid UTF-8 characters"},
      {[](Config& c) { c.backends.push_back(BackendConfig{.slots = 0}); },
       "invalid value: integer `0`, expected a nonzero usize"},
      {[](Config& c) { c.tui.emplace().permissions.prompt_default = PermissionDecision::Back; },
       "prompt_default must be allow_once or deny"},
      {[](Config& c) {
         c.tui.emplace().permissions.mcp_net_prompt_default = PermissionDecision::Exit;
       },
       "mcp_net_prompt_default must name a permission decision, not back or exit"},
      {[](Config& c) {
         // An empty reasoning_effort list fails the check, which needs at least one effort.
         c.backends.push_back(BackendConfig{
             .capability =
                 Capability{.responses = ResponsesCapability{std::vector<ReasoningEffort>{}}}});
       },
       "reasoning_effort must be nonempty, unique, and in increasing semantic order"},
      // `backends` is written before `mcp_servers`.
      {[](Config& c) {
         // Both members are invalid. backends comes first in the declaration order the writer
         // follows, so the slots error is the one reported.
         c.mcp_servers.push_back(McpServerEntry{.request_timeout_secs = uint64_t{1} << 63});
         c.backends.push_back(BackendConfig{.slots = 0});
       },
       "invalid value: integer `0`, expected a nonzero usize"},
  };
  for (const Refusal& f : refusals) {
    // A fresh Config for each row, so one row's change cannot leak into the next.
    Config c;
    f.set(c);
    auto written = write_config(c);
    ASSERT_FALSE(written.ok()) << f.message;
    EXPECT_EQ(written.error().display(), f.message);
  }
  // The largest values the value tree holds are written.
  Config c;
  c.mcp_servers.push_back(McpServerEntry{.request_timeout_secs = uint64_t{INT64_MAX}});
  c.crew.emplace().clamp.valid_for_generation = std::set<uint64_t>{uint64_t{INT64_MAX}};
  expect_round_trip(c);
}

}  // namespace
}  // namespace zirm::config
