/*
 * Tests the backends side of the configuration against the declarations in backends.h. Most cases
 * are TOML texts handed to the shared helpers of config_test_support. A ValueCase gives a text, a
 * top-level key and the key's expected written form, with keys in alphabetical order and unset
 * optionals left out. An ErrorCase gives the file road's message (kOk when it reads), the dotted
 * path and the source text the error's span covers, and after these, where the value road differs,
 * that road's message and path. The name check, the default entry builders, the drop-in marker
 * reader, both drop-in readers and the old probe marker check are called directly.
 */
#include "config/backends.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/os_fault_test_support.h"
#include "config/environment.h"
#include "config/internal/config_test_support.h"

namespace zirm::config {
namespace {

using testing::check_all;
using testing::ErrorCase;
using testing::kNoTree;
using testing::kOk;
using testing::ValueCase;
using zirm::testing::Environment;
using zirm::testing::FaultyOs;

// Every spelling in kBackendKindSpellings in declaration order, aliases included, as an
// unknown-variant message lists them; the four canonical names alone would not match.
constexpr const char* kKindList =
    "one of `ollama`, `openai`, `openai-compatible`, `vllm`, `embedded`, `anthropic`, `claude`";
// The five BackendRef keys in field order, as the strict record lists them when it refuses an
// unknown key.
constexpr const char* kRefKeys =
    "one of `endpoint`, `model`, `kind`, `api_key_env`, `api_key_file`";
// The one refusal of check_reasoning_ladder, shared by descending, repeated, out-of-order and
// empty ladders.
constexpr const char* kLadder =
    "reasoning_effort must be nonempty, unique, and in increasing semantic order";
// How an entry read from no keys writes back: endpoint, name and tiers are plain fields and so
// always written, empty here; unset optionals are left out; slots at its default 1 is dropped by
// Writing::WhenNotDefault.
constexpr const char* kEmptyEntry = "{endpoint=\"\",name=\"\",tiers=[]}";

// Backend entries read leniently: unknown keys are dropped, missing keys take their defaults, and
// an empty text gives an empty list.
TEST(BackendEntries, ReadOnBothRoads) {
  // Array forms fill fields by position in kBackendConfigFields order: ['local', '', 4] sets name,
  // endpoint and slots. slots = 1 writes as absent and slots = 2 is written; ram_gib = 64 and 64.0
  // both write as 64.0; tiers keep order and repeats.
  const ValueCase values[] = {
      {"[[backends]]", "backends", "[{endpoint=\"\",name=\"\",tiers=[]}]"},
      {"backends = []", "backends", "[]"},
      {"", "backends", "[]"},
      {"backends = [{slots = 1}, {}]", "backends",
       "[{endpoint=\"\",name=\"\",tiers=[]},{endpoint=\"\",name=\"\",tiers=[]}]"},
      {"backends = [{slots = 2}]", "backends", "[{endpoint=\"\",name=\"\",slots=2,tiers=[]}]"},
      {"backends = [{ram_gib = 64}, {ram_gib = 64.0}]", "backends",
       "[{endpoint=\"\",name=\"\",ram_gib=64.0,tiers=[]},{endpoint=\"\",name=\"\",ram_gib=64.0,"
       "tiers=[]}]"},
      {"backends = [{coexist = false}]", "backends",
       "[{coexist=false,endpoint=\"\",name=\"\",tiers=[]}]"},
      // Unknown keys, however spelt and whatever they hold, are dropped.
      {"backends = [{colour = 1, Name = 'x', extra = {a = [1e3]}}]", "backends",
       "[" + std::string(kEmptyEntry) + "]"},
      {"backends = [['local', '', 4]]", "backends",
       "[{endpoint=\"\",name=\"local\",slots=4,tiers=[]}]"},
      {"backends = [[]]", "backends", "[" + std::string(kEmptyEntry) + "]"},
      // Aliases read as their value and are written by its canonical spelling.
      {"backends = [{kind = 'vllm', engine = 'llama.cpp', api = 'chat', serving = 'instance', "
       "managed = 'shared'},"
       " {kind = 'openai-compatible', engine = {llama-cpp = {}}, api = {completions = []}},"
       " {kind = {claude = {}}}, {kind = {claude = []}}]",
       "backends",
       "[{api=\"chat_completions\",endpoint=\"\",engine=\"llamacpp\",kind=\"openai\",managed="
       "\"shared\",name=\"\","
       "serving=\"instance\",tiers=[]},{api=\"chat_completions\",endpoint=\"\",engine=\"llamacpp\","
       "kind=\"openai\","
       "name=\"\",tiers=[]},{endpoint=\"\",kind=\"anthropic\",name=\"\",tiers=[]},{endpoint=\"\","
       "kind=\"anthropic\","
       "name=\"\",tiers=[]}]"},
      {"[[backends]]\nname = 'gpu'\nendpoint = 'http://h:1'\nmodel = ''\nmodel_path = '/m'\ntiers "
       "= ['REVIEW', 'FAST', "
       "'REVIEW']\napi_key_file = 'f'\napi_key_env = 'E'\nhost = 'h'\ncard = 'c'\nprovenance = "
       "{}\ncapability = {}\n",
       "backends",
       "[{api_key_env=\"E\",api_key_file=\"f\",capability={},card=\"c\",endpoint=\"http://"
       "h:1\",host=\"h\",model=\"\","
       "model_path=\"/m\",name=\"gpu\",provenance={},tiers=[\"REVIEW\",\"FAST\",\"REVIEW\"]}]"},
  };
  check_all(values);
  // slots 0 and -3 are integers outside kSlotsRange and get "invalid value", while 2.0 is the
  // wrong type. 18446744073709551615 is UINT64_MAX and reads; one more overflows 64 bits and is
  // refused as an i128. A [backends] table header gives a map, not the sequence a backend list
  // needs.
  const ErrorCase errors[] = {
      {"backends = [{slots = 0}]", "invalid value: integer `0`, expected a nonzero usize",
       "backends.slots", "0"},
      {"backends = [{slots = -3}]", "invalid value: integer `-3`, expected a nonzero usize",
       "backends.slots", "-3"},
      {"backends = [{slots = 2.0}]", "invalid type: floating point `2.0`, expected a nonzero usize",
       "backends.slots", "2.0"},
      {"backends = [{slots = 18446744073709551615}]", kOk, "", "", kNoTree},
      {"backends = [{slots = 18446744073709551616}]",
       "invalid type: integer `18446744073709551616` as i128, expected a nonzero usize",
       "backends.slots", "18446744073709551616", kNoTree},
      {"backends = [{slots = 0xffffffffffffffffffffffffffffffffff}]", "integer number overflowed",
       "backends.slots", "0xffffffffffffffffffffffffffffffffff", kNoTree},
      {"backends = [{coexist = 'yes'}]", "invalid type: string \"yes\", expected a boolean",
       "backends.coexist", "'yes'"},
      {"backends = [{ram_gib = 'x'}]", "invalid type: string \"x\", expected f64",
       "backends.ram_gib", "'x'"},
      {"backends = [{ram_gib = 1e999}]", "floating-point number overflowed", "backends.ram_gib",
       "1e999", kNoTree},
      {"backends = [{name = 1}]", "invalid type: integer `1`, expected a string", "backends.name",
       "1"},
      {"backends = ['x']", "invalid type: string \"x\", expected struct BackendConfig", "backends",
       "'x'"},
      {"backends = [true]", "invalid type: boolean `true`, expected struct BackendConfig",
       "backends", "true"},
      {"backends = {}", "invalid type: map, expected a sequence", "backends", "{}"},
      {"[backends]", "invalid type: map, expected a sequence", "backends", "[backends]"},
      // Nineteen values are the most an entry takes; the file road drops the rest.
      {"backends = [['a', '', 1, 'm', 'p', [], 'ollama', 'chat', 'f', 'e', 'instance', 'shared', "
       "'vllm', 'h', true,"
       " 1.5, 'c', {}, {}, 'surplus']]",
       kOk, "", "", "invalid length 20, expected fewer elements in array", "backends"},
      // A date-time: the file road sees a table of one unknown key, the value road a string.
      {"backends = [1979-05-27]", kOk, "", "",
       "invalid type: string \"1979-05-27\", expected struct BackendConfig", "backends"},
  };
  check_all(errors);
}

// Reading accepts any name, the empty one included (kEmptyEntry), so names are refused only by
// this separate check over the whole list.
TEST(BackendEntries, NamesAreCheckedAfterReading) {
  // Builds a list of entries that differ only in name, everything else at its default.
  auto entries = [](std::initializer_list<const char*> names) {
    std::vector<BackendConfig> list;
    for (const char* n : names) list.push_back(BackendConfig{.name = n});
    return list;
  };
  // The tail after "backend #{position}" in the refusal of a blank name.
  const std::string kNoName =
      " has no name — every [[backends]] entry needs a unique `name` (selection, overrides, "
      "and card bindings are name-based)";
  // The tail after "two backends share the name `{name}" in the refusal of a duplicate.
  const std::string kTwice =
      "` — backend selection is name-based everywhere (default_backend, $ZIRM_PROVIDER, "
      "--backend-*, card bindings), so a duplicate can activate the wrong card; rename one";
  // Positions count from 1. " \t" with an ideographic space is blank as Unicode white space. In
  // {"a", "", "a"} the blank #2 comes before the duplicate at #3, so the first failure in list
  // order is reported. "a" and " a" differ because duplicates are compared untrimmed, and "Gpu"
  // and "gpu" differ because the comparison is byte for byte.
  struct Case {
    std::vector<BackendConfig> list;
    std::string message;  // empty: passes
  } cases[] = {
      {entries({}), ""},
      {entries({"local"}), ""},
      {entries({""}), "backend #1" + kNoName},
      {entries({"a", " \t\xe3\x80\x80"}), "backend #2" + kNoName},
      {entries({"a", "", "a"}), "backend #2" + kNoName},
      {entries({"a", "b", "a"}), "two backends share the name `a" + kTwice},
      {entries({"a", " a"}), ""},
      {entries({"Gpu", "gpu"}), ""},
  };
  for (const Case& c : cases) {
    auto s = validate_backend_names(c.list);
    if (c.message.empty()) {
      // A passing case prints the refusal only if the check fails unexpectedly.
      EXPECT_TRUE(s.ok()) << s.error().display();
    } else {
      // ASSERT stops the case here, so error() is never read from a passing status.
      ASSERT_FALSE(s.ok());
      // Both refusals are Config errors; the full message is compared exactly.
      EXPECT_EQ(s.error().kind, CoreError::Kind::Config);
      EXPECT_EQ(s.error().message, c.message);
    }
  }
}

// Enumeration spellings are matched exactly, letter case included. The table form must hold
// exactly one key, naming a variant, whose value is an empty table or an empty array; any other
// value, and any value that is neither a string nor a table, is refused with the messages below.
TEST(BackendEnumerations, ReadTheirSpellingsAndRefuseOtherForms) {
  const ErrorCase errors[] = {
      {"backends = [{kind = 'OLLAMA'}]",
       std::string("unknown variant `OLLAMA`, expected ") + kKindList, "backends.kind", "'OLLAMA'"},
      {"backends = [{serving = 'Instance'}]",
       "unknown variant `Instance`, expected `multiplexer` or `instance`", "backends.serving",
       "'Instance'"},
      {"backends = [{managed = ''}]", "unknown variant ``, expected `shared` or `dedicated`",
       "backends.managed", "''"},
      {"backends = [{engine = 'llama_cpp'}]",
       "unknown variant `llama_cpp`, expected one of `ollama`, `llama-cpp`, `llama.cpp`, "
       "`llamacpp`, `vllm`",
       "backends.engine", "'llama_cpp'"},
      {"backends = [{api = 'Chat'}]",
       "unknown variant `Chat`, expected one of `chat`, `chat_completions`, `completions`, "
       "`responses`",
       "backends.api", "'Chat'"},
      {"backends = [{kind = {}}]", "wanted exactly 1 element, found 0 elements", "backends.kind",
       "{}"},
      {"backends = [{kind = {ollama = {}, openai = {}}}]",
       "wanted exactly 1 element, more than 1 element", "backends.kind",
       "{ollama = {}, openai = {}}"},
      {"backends = [{kind = {ollama = 1}}]", "expected table, found integer", "backends.kind", "1"},
      {"backends = [{kind = {ollama = {a = 1}}}]", "expected empty table", "backends.kind",
       "{a = 1}"},
      {"backends = [{kind = {ollama = [1]}}]", "expected empty array", "backends.kind", "[1]"},
      {"backends = [{kind = {bogus = 1}}]",
       std::string("unknown variant `bogus`, expected ") + kKindList, "backends.kind", "bogus"},
      {"backends = [{serving = 1}]", "wanted string or table", "backends.serving", "1",
       "invalid type: unit variant, expected string only"},
  };
  check_all(errors);
  // The display form is each canonical name with its first letter in upper case, for all four
  // kinds.
  EXPECT_EQ(backend_kind_display(BackendKind::Ollama), "Ollama");
  EXPECT_EQ(backend_kind_display(BackendKind::Openai), "Openai");
  EXPECT_EQ(backend_kind_display(BackendKind::Embedded), "Embedded");
  EXPECT_EQ(backend_kind_display(BackendKind::Anthropic), "Anthropic");
}

// Unlike a backend entry, a reference refuses unknown keys, letter case included. Its array form
// fills endpoint, model, kind, api_key_env and api_key_file in that order, so a sixth value is
// refused on the value road. A date-time reaches the file road as a table with one private key,
// which the strict record names as unknown; the value road sees a string.
TEST(BackendReferences, AreStrictRecords) {
  // kind aliases read as in entries: 'vllm' becomes openai and {claude = {}} becomes anthropic.
  const ValueCase values[] = {
      {"intake = {adjudicator = {}}", "intake", "{adjudicator={}}"},
      {"intake.adjudicator = {kind = 'vllm'}", "intake", "{adjudicator={kind=\"openai\"}}"},
      {"intake.adjudicator = {kind = {claude = {}}}", "intake",
       "{adjudicator={kind=\"anthropic\"}}"},
      {"intake.adjudicator = ['http://e', 'm']", "intake",
       "{adjudicator={endpoint=\"http://e\",model=\"m\"}}"},
  };
  check_all(values);
  // Messages built once here so the c_str pointers given to the cases stay valid for the whole
  // test.
  const std::string kUnknownUrl = std::string("unknown field `url`, expected ") + kRefKeys;
  const std::string kUnknownEndpoint =
      std::string("unknown field `Endpoint`, expected ") + kRefKeys;
  const std::string kUnknownDatetime =
      std::string("unknown field `$__toml_private_datetime`, expected ") + kRefKeys;
  // As the value of endpoint, a date-time is a map on the file road but reads as a string on the
  // value road, whose outcome is kOk.
  const ErrorCase errors[] = {
      {"intake.adjudicator = {endpoint = 'e', url = 'u'}", kUnknownUrl.c_str(),
       "intake.adjudicator", "url"},
      {"intake.adjudicator = {Endpoint = 'e'}", kUnknownEndpoint.c_str(), "intake.adjudicator",
       "Endpoint"},
      {"intake.adjudicator = {model = 5}", "invalid type: integer `5`, expected a string",
       "intake.adjudicator.model", "5"},
      {"smart_harness.backend = ['e', 'm', 'ollama', 'E', 'f', 'x']", kOk, "", "",
       "invalid length 6, expected fewer elements in array", "smart_harness.backend"},
      {"smart_harness.backend = 'http://e'",
       "invalid type: string \"http://e\", expected struct BackendRef", "smart_harness.backend",
       "'http://e'"},
      {"intake.adjudicator = 1979-05-27", kUnknownDatetime.c_str(), "intake.adjudicator",
       "1979-05-27", "invalid type: string \"1979-05-27\", expected struct BackendRef"},
      {"intake.adjudicator = {endpoint = 1979-05-27}", "invalid type: map, expected a string",
       "intake.adjudicator.endpoint", "1979-05-27", kOk},
  };
  check_all(errors);
  // A reference in array form: its third value the kind.
  testing::BothRoads r = testing::read_both("smart_harness.backend = ['http://e', 'm', 'ollama']");
  ASSERT_TRUE(r.file.ok());
  // The third position lands in kind; the last two fields stay unset.
  EXPECT_EQ(r.file->smart_harness->backend,
            (BackendRef{"http://e", "m", BackendKind::Ollama, std::nullopt, std::nullopt}));
}

// Capability blocks are strict records nested inside a lenient entry. Each row wraps its block in
// an entry for reading, and its expected block in the written form of an otherwise empty entry.
TEST(BackendCapabilities, ReadTheirBlocksAndTheLadder) {
  auto in_entry = [](const std::string& capability) {
    return "backends = [{capability = " + capability + "}]";
  };
  auto written = [](const std::string& capability) {
    return "[{capability=" + capability + ",endpoint=\"\",name=\"\",tiers=[]}]";
  };
  // Array forms fill fields in declaration order. [true] sets emits_leading_reasoning. [true,
  // false, true, false] sets cognition, chat_template_kwargs, parallel_tool_calls and
  // bounded_reasoning_continuation, and writes back alphabetically as bounded=false,
  // chat_template_kwargs=false, cognition=true, parallel=true. {responses = []} is an empty
  // record, and [['low', 'high']] puts the inner list in reasoning_effort. A ladder may skip
  // steps, as ['minimal', 'high'] does; it needs only to be non-empty and strictly increasing.
  struct Row {
    std::string capability;
    std::string written;
  } rows[] = {
      {"{}", "{}"},
      {"{emits_leading_reasoning = false}", "{emits_leading_reasoning=false}"},
      {"{reasoning_content_field = ''}", "{reasoning_content_field=\"\"}"},
      {"{reasoning_replay_scope = {full_history = {}}}",
       "{reasoning_replay_scope=\"full_history\"}"},
      {"{reasoning_replay_scope = {full_history = []}}",
       "{reasoning_replay_scope=\"full_history\"}"},
      {"[true]", "{emits_leading_reasoning=true}"},
      {"{chat_completions = {}, responses = {}}", "{chat_completions={},responses={}}"},
      {"{chat_completions = [true, false, true, false]}",
       "{chat_completions={bounded_reasoning_continuation=false,chat_template_kwargs=false,"
       "cognition=true,"
       "parallel_tool_calls=true}}"},
      {"{responses = []}", "{responses={}}"},
      {"{responses = {reasoning_effort = ['minimal', 'low', 'medium', 'high']}}",
       "{responses={reasoning_effort=[\"minimal\",\"low\",\"medium\",\"high\"]}}"},
      {"{responses = {reasoning_effort = ['low']}}", "{responses={reasoning_effort=[\"low\"]}}"},
      {"{responses = {reasoning_effort = ['high']}}", "{responses={reasoning_effort=[\"high\"]}}"},
      {"{responses = {reasoning_effort = ['minimal', 'high']}}",
       "{responses={reasoning_effort=[\"minimal\",\"high\"]}}"},
      {"{responses = {reasoning_effort = [{low = {}}, {high = []}]}}",
       "{responses={reasoning_effort=[\"low\",\"high\"]}}"},
      {"{responses = [['low', 'high']]}", "{responses={reasoning_effort=[\"low\",\"high\"]}}"},
  };
  for (const Row& row : rows) {
    const std::string text = in_entry(row.capability), expected = written(row.written);
    // Each row runs as one ValueCase on both roads.
    testing::check(ValueCase{text.c_str(), "backends", expected.c_str()});
  }
  // The six Capability keys in field order, as the refusal of an unknown key lists them.
  const std::string kCapabilityKeys =
      "unknown field `Thinking_Default`, expected one of `emits_leading_reasoning`, "
      "`thinking_default`, "
      "`reasoning_content_field`, `reasoning_replay_scope`, `chat_completions`, `responses`";
  // The four ChatCompletionsCapability keys, listed when chat_completions holds an unknown key.
  const std::string kChatKeys =
      "unknown field `logprobs`, expected one of `cognition`, `chat_template_kwargs`, "
      "`parallel_tool_calls`, "
      "`bounded_reasoning_continuation`";
  // Texts kept in an array that lives to the end of the test, so the c_str pointers in the cases
  // below stay valid.
  const std::string texts[] = {
      in_entry("{Thinking_Default = true}"),
      in_entry("{reasoning_replay_scope = 'Never'}"),
      in_entry("{chat_completions = {cognition = 'yes'}}"),
      in_entry("[true, true, '', 'never', {}, {}, 'surplus']"),
      in_entry("{chat_completions = {logprobs = true}}"),
      in_entry("{thinking_default = 1, chat_completions = 1}"),
      in_entry("'all'"),
      in_entry("{responses = {reasoning_effort = ['high', 'low']}}"),
      in_entry("{responses = {reasoning_effort = ['low', 'low']}}"),
      in_entry("{responses = {reasoning_effort = ['minimal', 'medium', 'low']}}"),
      in_entry("{responses = {reasoning_effort = []}}"),
      in_entry("{responses = [[]]}"),
      in_entry("{responses = {reasoning_effort = ['low', 'Medium']}}"),
      in_entry("{responses = {reasoning_effort = ['high', 'low', 'bogus']}}"),
      in_entry("{responses = {reasoning_effort = 'low'}}"),
      in_entry("{responses = [['low'], ['high']]}"),
      in_entry("{responses = {effort = []}}"),
      in_entry("{responses = 'low'}"),
      in_entry("{responses = {reasoning_effort = [1]}}"),
      in_entry("1979-05-27"),
  };
  // Out-of-order, repeated and empty ladders all get kLadder at the ladder's path; in the array
  // form [[]] the path stops at responses. Each element is read before the ladder is checked, so
  // ['high', 'low', 'bogus'] is refused for 'bogus', not for its order. [['low'], ['high']] reads
  // on the file road and is refused for length on the value road.
  const ErrorCase errors[] = {
      {texts[0].c_str(), kCapabilityKeys.c_str(), "backends.capability", "Thinking_Default"},
      {texts[1].c_str(),
       "unknown variant `Never`, expected one of `never`, `current_user_turn`, `full_history`",
       "backends.capability.reasoning_replay_scope", "'Never'"},
      {texts[2].c_str(), "invalid type: string \"yes\", expected a boolean",
       "backends.capability.chat_completions.cognition", "'yes'"},
      {texts[3].c_str(), kOk, "", "", "invalid length 7, expected fewer elements in array",
       "backends.capability"},
      {texts[4].c_str(), kChatKeys.c_str(), "backends.capability.chat_completions", "logprobs"},
      {texts[5].c_str(), "invalid type: integer `1`, expected struct ChatCompletionsCapability",
       "backends.capability.chat_completions", "1"},
      {texts[6].c_str(), "invalid type: string \"all\", expected struct Capability",
       "backends.capability", "'all'"},
      {texts[7].c_str(), kLadder, "backends.capability.responses.reasoning_effort",
       "['high', 'low']"},
      {texts[8].c_str(), kLadder, "backends.capability.responses.reasoning_effort",
       "['low', 'low']"},
      {texts[9].c_str(), kLadder, "backends.capability.responses.reasoning_effort",
       "['minimal', 'medium', 'low']"},
      {texts[10].c_str(), kLadder, "backends.capability.responses.reasoning_effort", "[]"},
      {texts[11].c_str(), kLadder, "backends.capability.responses", "[]"},
      {texts[12].c_str(),
       "unknown variant `Medium`, expected one of `minimal`, `low`, `medium`, `high`",
       "backends.capability.responses.reasoning_effort", "'Medium'"},
      {texts[13].c_str(),
       "unknown variant `bogus`, expected one of `minimal`, `low`, `medium`, `high`",
       "backends.capability.responses.reasoning_effort", "'bogus'"},
      {texts[14].c_str(), "invalid type: string \"low\", expected a sequence",
       "backends.capability.responses.reasoning_effort", "'low'"},
      {texts[15].c_str(), kOk, "", "", "invalid length 2, expected fewer elements in array",
       "backends.capability.responses"},
      {texts[16].c_str(), "unknown field `effort`, expected `reasoning_effort`",
       "backends.capability.responses", "effort"},
      {texts[17].c_str(), "invalid type: string \"low\", expected struct ResponsesCapability",
       "backends.capability.responses", "'low'"},
      {texts[18].c_str(), "wanted string or table",
       "backends.capability.responses.reasoning_effort", "1",
       "invalid type: unit variant, expected string only"},
      {texts[19].c_str(),
       "unknown field `$__toml_private_datetime`, expected one of `emits_leading_reasoning`, "
       "`thinking_default`, `reasoning_content_field`, `reasoning_replay_scope`, "
       "`chat_completions`, `responses`",
       "backends.capability", "1979-05-27",
       "invalid type: string \"1979-05-27\", expected struct Capability"},
  };
  check_all(errors);
  // The file road reads the first ladder of a two-list array form.
  testing::BothRoads r = testing::read_both(texts[15]);
  ASSERT_TRUE(r.file.ok());
  // The first inner list becomes the ladder and the second is dropped.
  EXPECT_EQ(r.file->backends[0].capability->responses->reasoning_effort,
            std::vector<ReasoningEffort>{ReasoningEffort::Low});
}

// Tier lists keep exactly what is written. Providers require name, command and tiers; env_pass
// defaults to an empty list and is always written. An unknown key such as timeout is dropped, and
// reading accepts two providers with the same name.
TEST(TiersAndProviders, ReadAsWritten) {
  const ValueCase values[] = {
      {"", "default_tier_order", "[\"FAST\",\"STANDARD\",\"COMPLEX\",\"REVIEW\"]"},
      {"default_tier_order = []", "default_tier_order", "[]"},
      {"default_tier_order = ['STANDARD', 'FAST', 'STANDARD']", "default_tier_order",
       "[\"STANDARD\",\"FAST\",\"STANDARD\"]"},
      {"default_tier_order = [{REVIEW = {}}, {FAST = []}]", "default_tier_order",
       "[\"REVIEW\",\"FAST\"]"},
      {"backends = [{tiers = []}]", "backends", "[" + std::string(kEmptyEntry) + "]"},
      {"", "providers", "[]"},
      {"[[providers]]\nname = 'p'\ncommand = 'c'\ntiers = []\ntimeout = 5", "providers",
       "[{command=\"c\",env_pass=[],name=\"p\",tiers=[]}]"},
      {"providers = [['p1', 'run-p1', 'm1', [], ['FAST']]]", "providers",
       "[{command=\"run-p1\",env_pass=[],model=\"m1\",name=\"p1\",tiers=[\"FAST\"]}]"},
      {"providers = [{name = 'p1', command = 'c', tiers = [], env_pass = ['A', 'A']}, {name = "
       "'p1', command = 'd', "
       "tiers = ['COMPLEX']}]",
       "providers",
       "[{command=\"c\",env_pass=[\"A\",\"A\"],name=\"p1\",tiers=[]},{command=\"d\",env_pass=[],"
       "name=\"p1\","
       "tiers=[\"COMPLEX\"]}]"},
  };
  check_all(values);
  // Tier spellings are upper case only: 'fast' and 'Fast' are both refused.
  const std::string kTiers = "expected one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`";
  const std::string m_fast = "unknown variant `fast`, " + kTiers,
                    m_Fast = "unknown variant `Fast`, " + kTiers;
  // A provider in array form needs at least its required fields by position; a sixth value reads
  // on the file road and is refused on the value road. A date-time is refused on both roads, with
  // a different message on each.
  const ErrorCase errors[] = {
      {"backends = [{tiers = ['fast']}]", m_fast.c_str(), "backends.tiers", "'fast'"},
      {"default_tier_order = ['Fast']", m_Fast.c_str(), "default_tier_order", "'Fast'"},
      {"backends = [{tiers = 'FAST'}]", "invalid type: string \"FAST\", expected a sequence",
       "backends.tiers", "'FAST'"},
      {"default_tier_order = [{REVIEW = 1}]", "expected table, found integer", "default_tier_order",
       "1"},
      {"default_tier_order = [{}]", "wanted exactly 1 element, found 0 elements",
       "default_tier_order", "{}"},
      {"default_tier_order = [1]", "wanted string or table", "default_tier_order", "1",
       "invalid type: unit variant, expected string only"},
      {"providers = [{name = 'p', tiers = []}]", "missing field `command`", "providers",
       "{name = 'p', tiers = []}"},
      {"providers = [{model = 'm'}]", "missing field `name`", "providers", "{model = 'm'}"},
      {"providers = [{name = 'p', command = 'c'}]", "missing field `tiers`", "providers",
       "{name = 'p', command = 'c'}"},
      {"providers = [['p1', 'run-p1']]",
       "invalid length 4, expected struct ProviderConfig with 5 elements", "providers",
       "['p1', 'run-p1']"},
      {"providers = [[]]", "invalid length 0, expected struct ProviderConfig with 5 elements",
       "providers", "[]"},
      {"providers = [['p', 'c', 'm', [], [], 'x']]", kOk, "", "",
       "invalid length 6, expected fewer elements in array", "providers"},
      {"providers = {}", "invalid type: map, expected a sequence", "providers", "{}"},
      {"providers = [{name = 'p', command = 'c', tiers = [], env_pass = 'A'}]",
       "invalid type: string \"A\", expected a sequence", "providers.env_pass", "'A'"},
      {"providers = [{name = 5}]", "invalid type: integer `5`, expected a string", "providers.name",
       "5"},
      {"providers = ['p']", "invalid type: string \"p\", expected struct ProviderConfig",
       "providers", "'p'"},
      {"providers = [1979-05-27]", "missing field `name`", "providers", "1979-05-27",
       "invalid type: string \"1979-05-27\", expected struct ProviderConfig", "providers"},
  };
  check_all(errors);
}

// The default entry sets only name, endpoint, model, tiers and kind; every other field keeps its
// BackendConfig default.
TEST(DefaultBackend, TakesItsEndpointFromOllamaHostWhenUsable) {
  const BackendConfig local = default_backend_entry(std::nullopt);
  EXPECT_EQ(local.name, "ollama");
  EXPECT_EQ(local.endpoint, "http://127.0.0.1:11434");
  EXPECT_EQ(local.model, "llama3.1:8b");
  EXPECT_EQ(local.tiers, all_tiers());
  EXPECT_EQ(local.kind, BackendKind::Ollama);
  EXPECT_EQ(local.slots, 1u);
  // Clearing the five set fields must leave a default BackendConfig, so any other field set by the
  // builder would fail here; slots must also still be 1.
  BackendConfig rest = local;
  rest.name = rest.endpoint = "";
  rest.model.reset();
  rest.tiers.clear();
  rest.kind.reset();
  EXPECT_EQ(rest, BackendConfig{}) << "every other key absent";

  // An empty host falls back to kLocalOllamaUrl. " gpu:1/" is used as given, not trimmed or
  // checked as a URL. "\xff\xfe" is not valid UTF-8, so it falls back too.
  EXPECT_EQ(default_backend_entry("").endpoint, "http://127.0.0.1:11434");
  EXPECT_EQ(default_backend_entry(" gpu:1/").endpoint, " gpu:1/");
  EXPECT_EQ(default_backend_entry("\xff\xfe").endpoint, "http://127.0.0.1:11434");

  // Read anew on every call, through the Os given.
  FaultyOs os;
  // The fake Os carries its own environment map, so the test never touches the real process
  // environment.
  os.env = Environment{{"OLLAMA_HOST", "http://a:1"}};
  {
    // For this block the scope makes os the environment in force, which
    // default_backend_entry_from_environment reads.
    const OsEnvironmentScope environment(os);
    EXPECT_EQ(default_backend_entry_from_environment().endpoint, "http://a:1");
  }
  // builtin_config_from_environment takes the Os directly, with no scope needed.
  EXPECT_EQ(builtin_config_from_environment(os).backends.at(0).endpoint, "http://a:1");
  (*os.env)["OLLAMA_HOST"] = "http://b:2";
  // Changing the map changes the next result, so nothing from the earlier read is kept.
  EXPECT_EQ(builtin_config_from_environment(os).backends.at(0).endpoint, "http://b:2");
  os.env->erase("OLLAMA_HOST");
  // With OLLAMA_HOST unset the local port is used.
  EXPECT_EQ(builtin_config_from_environment(os).backends.at(0).endpoint, "http://127.0.0.1:11434");

  // The built-in configuration: that entry alone, every other member at its absent value.
  Config builtin = builtin_config(std::nullopt);
  ASSERT_EQ(builtin.backends.size(), 1u);
  EXPECT_EQ(builtin.backends[0], local);
  builtin.backends.clear();
  // With its one entry removed, the built-in configuration equals a default Config.
  EXPECT_EQ(builtin, Config{});
  // A default Config already has the full tier order, an empty Discovery and unkeyed_flag set.
  EXPECT_EQ(Config{}.default_tier_order, all_tiers());
  EXPECT_EQ(Config{}.discovery, Discovery{});
  EXPECT_TRUE(Config{}.unkeyed_flag);
}

// Entry provenance uses the default record, which drops unknown keys such as colour; the probe
// record's provenance refuses them, as the drop-in cases below show. The array form fills source,
// probed and derived_serving in order, and a shorter array leaves the rest unset.
TEST(BackendProvenance, IsLenientInEntriesAndStrictInProbeRecords) {
  const ValueCase values[] = {
      {"backends = [{provenance = {}}]", "backends",
       "[{endpoint=\"\",name=\"\",provenance={},tiers=[]}]"},
      {"backends = [{provenance = {source = 's', colour = 1}}]", "backends",
       "[{endpoint=\"\",name=\"\",provenance={source=\"s\"},tiers=[]}]"},
      {"backends = [{provenance = ['a', 'b', true]}]", "backends",
       "[{endpoint=\"\",name=\"\",provenance={derived_serving=true,probed=\"b\",source=\"a\"},"
       "tiers=[]}]"},
      {"backends = [{provenance = ['a']}]", "backends",
       "[{endpoint=\"\",name=\"\",provenance={source=\"a\"},tiers=[]}]"},
  };
  check_all(values);
  // Four values exceed the three fields on the value road. A date-time reads on the file road, as
  // a table whose one unknown key is dropped, and is refused on the value road.
  const ErrorCase errors[] = {
      {"backends = [{provenance = ['a', 'b', true, 'x']}]", kOk, "", "",
       "invalid length 4, expected fewer elements in array", "backends.provenance"},
      {"backends = [{provenance = {derived_serving = 'x'}}]",
       "invalid type: string \"x\", expected a boolean", "backends.provenance.derived_serving",
       "'x'"},
      {"backends = [{provenance = {source = 1}}]", "invalid type: integer `1`, expected a string",
       "backends.provenance.source", "1"},
      {"backends = [{provenance = 's'}]",
       "invalid type: string \"s\", expected struct BackendProvenance", "backends.provenance",
       "'s'"},
      {"backends = [{provenance = 1979-05-27}]", kOk, "", "",
       "invalid type: string \"1979-05-27\", expected struct BackendProvenance",
       "backends.provenance"},
  };
  check_all(errors);

  // The marker `record` of a drop-in file, read alone.
  struct Marker {
    const char* text;
    std::optional<ProvenanceSource> value;
    const char* message;  // nullptr: read
  } markers[] = {
      {"record = 'probe_v1'", ProvenanceSource::ProbeV1, nullptr},
      {"record = {probe_v1 = {}}", ProvenanceSource::ProbeV1, nullptr},
      {"record = {probe_v1 = []}\nslots = 1e999", ProvenanceSource::ProbeV1, nullptr},
      {"record = 'operator_v1'", ProvenanceSource::OperatorV1, nullptr},
      {"endpoint = 'e'", std::nullopt, nullptr},
      {"record = 'Probe_v1'", std::nullopt,
       "unknown variant `Probe_v1`, expected `operator_v1` or `probe_v1`"},
      {"record = 'probe'", std::nullopt,
       "unknown variant `probe`, expected `operator_v1` or `probe_v1`"},
      {"record = 1", std::nullopt, "wanted string or table"},
      {"record = {}", std::nullopt, "wanted exactly 1 element, found 0 elements"},
  };
  for (const Marker& m : markers) {
    SCOPED_TRACE(m.text);
    // Each text must parse as TOML first; only the marker read itself is under test.
    auto doc = toml::Document::parse(m.text);
    ASSERT_TRUE(doc.ok());
    auto read = read_dropin_marker(doc.value());
    if (m.message) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, m.message);
      // A refusal is always reported at path "record" and carries a span into the text.
      EXPECT_EQ(read.error().dotted_path(), "record");
      EXPECT_TRUE(read.error().span.has_value());
    } else {
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(read.value(), m.value);
    }
  }
}

TEST(BackendDropins, ReadAsOperatorOrProbeRecords) {
  // An empty file: the default entry, or a probe record with nothing found.
  auto empty_probe = parse_probe_record("");
  ASSERT_TRUE(empty_probe.ok());
  EXPECT_EQ(empty_probe.value(), BackendProbeRecord{});
  auto empty_operator = parse_operator_record("");
  ASSERT_TRUE(empty_operator.ok());
  EXPECT_EQ(empty_operator.value(), BackendConfig{});

  auto probe = parse_probe_record(
      "record = 'probe_v1'\nendpoint = 'http://h:1'\nkind = 'ollama'\nserving = 'multiplexer'\n");
  ASSERT_TRUE(probe.ok());
  BackendProbeRecord expected;
  expected.record = ProvenanceSource::ProbeV1;
  expected.endpoint = "http://h:1";
  expected.kind = BackendKind::Ollama;
  expected.serving = ServingMode::Multiplexer;
  EXPECT_EQ(probe.value(), expected);

  // What the loader refuses the reader reads; `record` "operator_v1" too.
  auto loose = parse_probe_record(
      "tiers = ['FAST']\nmodel = 'm'\nrecord = 'operator_v1'\nprovenance = {source = 's'}");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->tiers, std::vector<Tier>{Tier::Fast});
  EXPECT_EQ(loose->record, ProvenanceSource::OperatorV1);
  EXPECT_EQ(loose->provenance->source, "s");

  const std::string kProbeKeys =
      "expected one of `name`, `endpoint`, `kind`, `api`, `serving`, `model`, `tiers`, `record`, "
      "`provenance`";
  // Texts each reader must read, or fail on with the given opening of its framed error. slots and
  // Endpoint are unknown only to the strict probe reader. In the provenance case the error lands
  // at column 29, the key host inside the inline table. The unterminated string and the wrong-case
  // kind fail on both readers alike.
  struct Case {
    const char* text;
    const char* probe;      // the probe reader's framed error, or nullptr when it reads the text
    const char* operator_;  // likewise for the operator reader
  } cases[] = {
      {"record = 'probe_v1'\nslots = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | slots = 2\n  | ^^^^^\nunknown field "
       "`slots`, ",
       nullptr},
      {"Endpoint = 'e'\n",
       "TOML parse error at line 1, column 1\n  |\n1 | Endpoint = 'e'\n  | ^^^^^^^^\n"
       "unknown field `Endpoint`, ",
       nullptr},
      {"provenance = {source = 's', host = 'h'}\n",
       "TOML parse error at line 1, column 29\n  |\n1 | provenance = {source = 's', host = 'h'}\n  "
       "|                  "
       "           ^^^^\nunknown field `host`, expected one of `source`, `probed`, "
       "`derived_serving`",
       nullptr},
      {"endpoint = 'unterminated\n", "TOML parse error at line 1, column ",
       "TOML parse error at line 1, column "},
      {"kind = 'Ollama'\n",
       "TOML parse error at line 1, column 8\n  |\n1 | kind = 'Ollama'\n  |        "
       "^^^^^^^^\nunknown variant `Ollama`",
       "TOML parse error at line 1, column 8\n  |\n1 | kind = 'Ollama'\n  |        "
       "^^^^^^^^\nunknown variant `Ollama`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_probe_record(c.text);
    auto o = parse_operator_record(c.text);
    // Pairs each reader's outcome with its expectation. display(c.text) frames the error against
    // the text, and only the opening is compared because the rest, such as the full key list, is
    // checked separately below.
    for (auto [read_ok, display, want] :
         {std::tuple(p.ok(), p.ok() ? std::string() : p.error().display(c.text), c.probe),
          std::tuple(o.ok(), o.ok() ? std::string() : o.error().display(c.text), c.operator_)}) {
      if (want == nullptr) {
        EXPECT_TRUE(read_ok) << display;
      } else {
        EXPECT_FALSE(read_ok);
        EXPECT_TRUE(display.starts_with(want)) << display;
      }
    }
  }
  // The probe reader's unknown-key message lists its nine keys.
  auto slots = parse_probe_record("slots = 2\n");
  ASSERT_FALSE(slots.ok());
  // The nine BackendProbeRecord keys in field order.
  EXPECT_EQ(slots.error().message, "unknown field `slots`, " + kProbeKeys);
  // The operator reader reads the same file with its slots and ignores `record`.
  EXPECT_EQ(parse_operator_record("record = 'probe_v1'\nslots = 2\n")->slots, 2u);

  // The older probe tool's marker.
  struct Marker {
    const char* source;
    bool carries;
  } markers[] = {
      {"zirm adopt v1 (probed; delete this file to reset)", true},
      {"zirm adopt v0.3.1 (probed; delete this file to reset)", true},
      {"zirm adopt v (probed; delete this file to reset)", false},
      {"zirm adopt v1 (probed)", false},
      {"operator", false},
  };
  for (const Marker& m : markers) {
    BackendConfig b;
    // Only provenance.source is set, so the result rests on that string alone.
    b.provenance = BackendProvenance{m.source, std::nullopt, std::nullopt};
    EXPECT_EQ(carries_old_probe_marker(b), m.carries) << m.source;
  }
  // An entry with no provenance never carries the marker.
  EXPECT_FALSE(carries_old_probe_marker(BackendConfig{}));
}

}  // namespace
}  // namespace zirm::config
