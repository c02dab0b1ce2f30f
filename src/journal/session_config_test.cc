/*
 * Tests how settings are read from and written to JSON text, how they compare by value, how they
 * are validated, and how a run root commits them together with a nonce. The helpers build
 * predictable inputs: a counting nonce with its exact JSON text, arrays nested to a given depth
 * (as text or as a value), and settings with every member changed. Table-driven tests compare
 * whole error texts, so the position each reader reports is part of what is checked. Only
 * draw_nonce on real_os and create_run read the kernel's random source; every other test is
 * deterministic.
 */
#include "journal/session_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "common/os_fault_test_support.h"
#include "journal/record_io.h"

namespace zirm::journal {
namespace {

// Bytes 0 through 31, so a run root built from it has a fixed text that can be compared byte for
// byte.
Nonce counting_nonce() {
  Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i);
  return n;
}

// The JSON text the writer should give for counting_nonce, "[0,1,...,31]"; the first element gets
// no comma because i is 0.
std::string counting_nonce_text() {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

// The configuration keys come out in ascending byte order here, unlike the settings text, which
// keeps declaration order (compare kDefaultLine).
TEST(RunRoot, TextCommitsTheSettingsAndTheNonce) {
  EXPECT_EQ(run_root_text(SessionConfig{}, counting_nonce()),
            "{\"configuration\":{\"admitted_inputs\":[],\"authority\":\"local-session\","
            "\"authority_context\":null,\"auxiliary\":null,\"hermetic\":false,"
            "\"max_catalog_entries\":64,\"max_dereferences\":32,\"max_elapsed_ms\":30000,"
            "\"max_fetched_bytes\":4194304,\"max_history_nodes\":100000,"
            "\"max_navigation_calls\":8,\"max_record_bytes\":67108864,\"max_retries\":2,"
            "\"max_slice_bytes\":16384},\"invocation_nonce\":" +
                counting_nonce_text() + "}");

  SessionConfig c;
  c.authority = "a\"b\\c\x01\n\xc3\xa9";
  // "B" sorts before "a" because uppercase letters have lower byte values; the set keeps this
  // order.
  c.admitted_inputs = {"z", "B", "a"};
  json::Object ctx;
  ctx.emplace("z", json::Value(uint64_t{1}));
  ctx.emplace("a", json::Value(int64_t{-2}));
  c.authority_context = json::Value(std::move(ctx));
  std::string text = run_root_text(c, counting_nonce());
  EXPECT_NE(text.find("\"admitted_inputs\":[\"B\",\"a\",\"z\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"authority\":\"a\\\"b\\\\c\\u0001\\n\xc3\xa9\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"authority_context\":{\"a\":-2,\"z\":1}"), std::string::npos) << text;
}

TEST(RunRoot, NonceComesFromTheKernelOrNotAtAll) {
  // Two real draws are expected to differ; 32 random bytes repeating is not a realistic outcome.
  auto a = draw_nonce(real_os());
  auto b = draw_nonce(real_os());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());

  testing::FaultyOs broken;
  broken.fail(testing::Call::Random, "", EIO, 1, /*sticky=*/true);
  auto failed = draw_nonce(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "frame storage: Input/output error (os error 5)");
  EXPECT_EQ(broken.calls(testing::Call::Random), 1);

  testing::FaultyOs sevens;
  // A one-element `random` is expected to yield 32 sevens, which shows draw_nonce returns the
  // source's bytes unchanged.
  sevens.random = {7};
  auto filled = draw_nonce(sevens);
  ASSERT_TRUE(filled.ok());
  Nonce all_sevens;
  all_sevens.fill(7);
  EXPECT_EQ(filled.value(), all_sevens);
}

TEST(RunRoot, RestoreCheckRefusesEveryDeviation) {
  SessionConfig config;
  // Moved away from its default so that `other` (6) differs from `config` in just this one budget.
  config.max_retries = 5;
  const std::string good = run_root_text(config, counting_nonce());
  const frame::RootEvent root = run_root_event(good);
  EXPECT_EQ(root.kind, frame::RootKind::HarnessEvent);
  EXPECT_EQ(root.seq, 0u);
  EXPECT_TRUE(check_run_root(root, good, config).ok());

  // Builds a root text with the correct settings part and any nonce text, so each case below
  // varies only the nonce.
  auto with_nonce = [&](const std::string& nonce) {
    return "{\"configuration\":" + json::to_text(settings_json(config)) +
           ",\"invocation_nonce\":" + nonce + "}";
  };
  std::string n31 = "[" + std::string(counting_nonce_text()).substr(1);
  // rfind finds the comma before the last element, so cutting there drops ",31" and leaves 31
  // elements, 0 through 30.
  n31 = n31.substr(0, n31.rfind(',')) + "]";
  // Drops the closing bracket and appends ",0]", giving 33 elements.
  std::string n33 = counting_nonce_text().substr(0, counting_nonce_text().size() - 1) + ",0]";
  // substr(2) drops "[0", so the first element becomes 256 while the count stays at 32; `negative`
  // does the same with -1.
  std::string big = "[256" + counting_nonce_text().substr(2);
  std::string negative = "[-1" + counting_nonce_text().substr(2);
  SessionConfig other = config;
  other.max_retries = 6;
  frame::RootEvent operator_root = root;
  operator_root.kind = frame::RootKind::OperatorPrompt;
  frame::RootEvent later = root;
  later.seq = 1;
  struct Case {
    const char* name;
    frame::RootEvent root;
    std::string text;
    SessionConfig config;
  };
  // The four nonce cases build their event from their own text, so only the nonce check can fail
  // them; "content of another text" pairs the right text with an event over "{}", and "not JSON"
  // has a matching event but text that cannot be parsed.
  const std::vector<Case> cases = {
      {"31 bytes", run_root_event(with_nonce(n31)), with_nonce(n31), config},
      {"33 bytes", run_root_event(with_nonce(n33)), with_nonce(n33), config},
      {"byte above 255", run_root_event(with_nonce(big)), with_nonce(big), config},
      {"negative byte", run_root_event(with_nonce(negative)), with_nonce(negative), config},
      {"other settings", root, good, other},
      {"operator root", operator_root, good, config},
      {"later seq", later, good, config},
      {"content of another text", run_root_event("{}"), good, config},
      {"not JSON", run_root_event("nonce"), "nonce", config},
  };
  for (const auto& c : cases) {
    auto s = check_run_root(c.root, c.text, c.config);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().display(),
              "frame integrity: run root does not commit its configuration and occurrence")
        << c.name;
  }
  // The counting nonce passes through with_nonce, so the failures above come from each deviation,
  // not from how with_nonce assembles the text.
  EXPECT_TRUE(check_run_root(run_root_event(with_nonce(counting_nonce_text())),
                             with_nonce(counting_nonce_text()), config)
                  .ok());
}

// The identifier of a run created from `config` with a fresh nonce.
ContentId create_run(const SessionConfig& config) {
  // Draws from real_os, so each call gets a fresh nonce; the nonce reaches the run node only
  // through the root event's identifier.
  auto nonce = draw_nonce(real_os());
  EXPECT_TRUE(nonce.ok());
  frame::RootEvent root = run_root_event(run_root_text(config, nonce.value()));
  auto bytes = to_canonical_journal_node(make_journal_node(
      kinds::Run{kJournalSchema, config, frame::cid_of_root(root)}, std::nullopt));
  EXPECT_TRUE(bytes.ok());
  // The run's identifier is computed over its canonical journal node bytes.
  return codec::structured_cid_unchecked(bytes.value());
}

TEST(RunRoot, RunsAreDistinctAndCommitTheirBudgets) {
  SessionConfig config;
  // Both runs use the same settings, so only the nonce can make them differ.
  EXPECT_NE(create_run(config), create_run(config));

  // A fixed root identifier shared by both nodes below, so their bytes can differ only in the
  // settings.
  ContentId root = codec::structured_cid_unchecked("root");
  auto run_bytes = [&](const SessionConfig& c) {
    auto node = make_journal_node(kinds::Run{kJournalSchema, c, root}, std::nullopt);
    return to_canonical_journal_node(node).value();
  };
  SessionConfig tighter = config;
  tighter.max_slice_bytes = 1;
  // A change to one budget changes the node's bytes, so every budget is part of the committed run.
  EXPECT_NE(run_bytes(config), run_bytes(tighter));
}

// ---------------------------------------------------------------------------------------------
// The settings text.

constexpr char kDefaultLine[] =
    "{\"authority\":\"local-session\",\"authority_context\":null,\"max_catalog_entries\":64,"
    "\"max_fetched_bytes\":4194304,\"max_dereferences\":32,\"max_navigation_calls\":8,"
    "\"max_retries\":2,\"max_elapsed_ms\":30000,\"max_history_nodes\":100000,"
    "\"max_record_bytes\":67108864,\"max_slice_bytes\":16384,\"auxiliary\":null,"
    "\"hermetic\":false,\"admitted_inputs\":[]}";

// On refusal, records a failure carrying the reader's message and returns the defaults so the
// calling test can go on.
SessionConfig read_ok(std::string_view text) {
  auto c = session_config_from_json(text);
  EXPECT_TRUE(c.ok()) << text << " -> " << (c.ok() ? "" : c.error().display());
  return c.ok() ? c.value() : SessionConfig{};
}

// Returns "accepted" on success, so an expected error text also catches input that should have
// been refused.
std::string refusal(std::string_view text) {
  auto c = session_config_from_json(text);
  return c.ok() ? "accepted" : c.error().display();
}

// `levels` arrays around 0: "[[0]]" for 2; a scalar for 0.
std::string nested_text(int levels) {
  return std::string(levels, '[') + "0" + std::string(levels, ']');
}

// Each pass wraps the previous value in a one-element array, so `levels` is the depth as the
// header counts it and 0 gives the bare scalar.
json::Value nested_value(int levels) {
  json::Value v(uint64_t{0});
  for (int i = 0; i < levels; ++i) v = json::Value(json::Array{std::move(v)});
  return v;
}

// Every member away from its default, with values that test the writer's ordering and forms.
SessionConfig all_members_set() {
  // max_retries is 0, which validation allows, and max_elapsed_ms is the largest uint64_t, to
  // check its full decimal text. The auxiliary keys go in "b" then "a" and the inputs as
  // {"b","a"}, so the writer's sorting is visible.
  SessionConfig c;
  c.authority = "a\"\x01\xc3\xa9";
  json::Object ctx;
  ctx.emplace("k", json::Value(int64_t{-3}));
  c.authority_context = json::Value(std::move(ctx));
  c.max_catalog_entries = 1;
  c.max_fetched_bytes = 2;
  c.max_dereferences = 3;
  c.max_navigation_calls = 4;
  c.max_retries = 0;
  c.max_elapsed_ms = std::numeric_limits<uint64_t>::max();
  c.max_history_nodes = 7;
  c.max_record_bytes = 8;
  c.max_slice_bytes = 9;
  json::Object aux;
  aux.emplace("b", json::Value(1.5));
  aux.emplace("a", json::Value(json::Array{json::Value(true), json::Value()}));
  c.auxiliary = json::Value(std::move(aux));
  c.hermetic = true;
  c.admitted_inputs = {"b", "a"};
  return c;
}

// Top-level members in declaration order, while keys inside auxiliary are sorted ("a" before "b").
constexpr char kAllMembersLine[] =
    "{\"authority\":\"a\\\"\\u0001\xc3\xa9\",\"authority_context\":{\"k\":-3},"
    "\"max_catalog_entries\":1,\"max_fetched_bytes\":2,\"max_dereferences\":3,"
    "\"max_navigation_calls\":4,\"max_retries\":0,\"max_elapsed_ms\":18446744073709551615,"
    "\"max_history_nodes\":7,\"max_record_bytes\":8,\"max_slice_bytes\":9,"
    "\"auxiliary\":{\"a\":[true,null],\"b\":1.5},\"hermetic\":true,"
    "\"admitted_inputs\":[\"a\",\"b\"]}";

TEST(SettingsText, EmptyFormsGiveTheDefaultsAndTheDefaultLine) {
  EXPECT_EQ(session_config_to_json(SessionConfig{}), kDefaultLine);
  // White space is allowed around the object and inside it, including CR and tab.
  for (const char* text : {"{}", "[]", " \t\r\n{ \n}\n "}) {
    EXPECT_EQ(read_ok(text), SessionConfig{}) << text;
  }
  EXPECT_EQ(read_ok(kDefaultLine), SessionConfig{});
}

TEST(SettingsText, EveryMemberReadsInBothFormsAndWritesBack) {
  const SessionConfig want = all_members_set();
  EXPECT_EQ(session_config_to_json(want), kAllMembersLine);
  // Writing and reading back gives equal settings under operator==, not just the same value form.
  EXPECT_EQ(read_ok(kAllMembersLine), want);

  // Object form in another order, with white space and repeated keys inside free values.
  EXPECT_EQ(read_ok("{ \"admitted_inputs\" : [\"b\",\"a\",\"a\"], \"hermetic\":true,\n"
                    "\"auxiliary\":{\"b\":0,\"a\":[true,null],\"b\":1.5},\"max_slice_bytes\":9,"
                    "\"max_record_bytes\":8,\"max_history_nodes\":7,"
                    "\"max_elapsed_ms\":18446744073709551615,\"max_retries\":0,"
                    "\"max_navigation_calls\":4,\"max_dereferences\":3,\"max_fetched_bytes\":2,"
                    "\"max_catalog_entries\":1,\"authority_context\":{\"k\":-3},"
                    "\"authority\":\"a\\\"\\u0001\\u00e9\"}"),
            want);
  // Array form: the members in declaration order.
  EXPECT_EQ(read_ok("[\"a\\\"\\u0001\xc3\xa9\",{\"k\":-3},1,2,3,4,0,18446744073709551615,7,8,9,"
                    "{\"a\":[true,null],\"b\":1.5},true,[\"a\",\"b\"]]"),
            want);

  // A short array leaves the rest at their defaults.
  SessionConfig only_authority;
  only_authority.authority = "x";
  EXPECT_EQ(read_ok("[\"x\"]"), only_authority);
  SessionConfig three;
  three.authority = "x";
  three.max_catalog_entries = 0;
  // null for the context means absent, and a zero budget is accepted because the reader does not
  // validate values.
  EXPECT_EQ(read_ok("[\"x\",null,0]"), three);
}

TEST(SettingsText, NullsAndSetsReadAsTheirValues) {
  // A null context is an absent one; a null auxiliary is the default.
  SessionConfig c = read_ok("{\"authority_context\":null,\"auxiliary\":null}");
  EXPECT_FALSE(c.authority_context.has_value());
  EXPECT_EQ(c, SessionConfig{});
  // Falsy values other than null are present contexts.
  for (const char* v : {"0", "false", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(read_ok(std::string("{\"authority_context\":") + v + "}").authority_context) << v;
  }
  // Numbers keep their representation.
  EXPECT_EQ(
      read_ok("{\"auxiliary\":[1,-1,1.0,1e0,18446744073709551616]}").auxiliary,
      json::Value(json::Array{json::Value(uint64_t{1}), json::Value(int64_t{-1}), json::Value(1.0),
                              json::Value(1.0), json::Value(18446744073709551616.0)}));
  // Free objects are written with their keys in ascending byte order.
  const std::string text = session_config_to_json(read_ok("{\"auxiliary\":{\"b\":1,\"a\":2.0}}"));
  // 2.0 is written back as "2.0", keeping its floating form, and the keys come out sorted.
  EXPECT_NE(text.find(",\"auxiliary\":{\"a\":2.0,\"b\":1},\"hermetic\""), std::string::npos)
      << text;
}

TEST(SettingsText, RefusalsCarryTheReaderTextAndPosition) {
  const std::string all_keys =
      "one of `authority`, `authority_context`, `max_catalog_entries`, `max_fetched_bytes`, "
      "`max_dereferences`, `max_navigation_calls`, `max_retries`, `max_elapsed_ms`, "
      "`max_history_nodes`, `max_record_bytes`, `max_slice_bytes`, `auxiliary`, `hermetic`, "
      "`admitted_inputs`";
  // Fifteen elements; the reader takes fourteen members and reports the extra element, at column
  // size-1, as trailing characters.
  const std::string fifteen = "[\"a\",null,1,1,1,1,1,1,1,1,1,null,false,[],0]";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns mark where reading stopped, which is usually just after the offending token. Budget
  // errors name usize for most budgets but u64 for max_elapsed_ms. "[null]" is refused because the
  // first array member is authority, a string; a null context is accepted elsewhere.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"null", "invalid type: null, expected struct SessionConfig at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct SessionConfig at line 1 column 1"},
      {"\"{}\"", "invalid type: string \"{}\", expected struct SessionConfig at line 1 column 4"},
      {"{\"hermetic\":true,\"hermetic\":true}", "duplicate field `hermetic` at line 1 column 27"},
      {"{\"authority_context\":null,\"authority_context\":1}",
       "duplicate field `authority_context` at line 1 column 45"},
      {"{\"max_retries\":-1}", "invalid value: integer `-1`, expected usize at line 1 column 17"},
      {"{\n  \"max_retries\": -1\n}",
       "invalid value: integer `-1`, expected usize at line 2 column 19"},
      {"{\"max_elapsed_ms\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"{\"max_catalog_entries\":1.0}",
       "invalid type: floating point `1.0`, expected usize at line 1 column 26"},
      {"{\"max_slice_bytes\":\"5\"}",
       "invalid type: string \"5\", expected usize at line 1 column 22"},
      {"{\"max_elapsed_ms\":null}", "invalid type: null, expected u64 at line 1 column 22"},
      {"{\"Authority\":\"x\"}",
       "unknown field `Authority`, expected " + all_keys + " at line 1 column 12"},
      {"{\"note\" :1}", "unknown field `note`, expected " + all_keys + " at line 1 column 8"},
      {"{\"authority\":5}", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"{\"hermetic\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {"{\"hermetic\":0}", "invalid type: integer `0`, expected a boolean at line 1 column 13"},
      {"{\"admitted_inputs\":null}", "invalid type: null, expected a sequence at line 1 column 23"},
      {"{\"admitted_inputs\":[\"a\",1]}",
       "invalid type: integer `1`, expected a string at line 1 column 25"},
      {"[null]", "invalid type: null, expected a string at line 1 column 5"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {fifteen, "trailing characters at line 1 column " + std::to_string(fifteen.size() - 1)},
      {"{\"hermetic\":true,}", "trailing comma at line 1 column 18"},
      {"[\"x\",]", "trailing comma at line 1 column 6"},
      {"{\"auxiliary\":[1,]}", "trailing comma at line 1 column 17"},
      {"{\"hermetic\":true", "EOF while parsing an object at line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;
}

// The run root holds the free values two levels further down than the settings text does, and
// is read back under the same 127-level limit, and the run's journal node holds them four maps
// down under the codec's depth budget; the settings reader must not accept what either reader
// would then refuse.
TEST(SettingsText, FreeValuesNestNoDeeperThanTheRunRootCanReadBack) {
  // The text limit would allow 127 - 2 = 125, so the value 123 comes from the codec's depth
  // budget, the smaller of the two bounds.
  ASSERT_EQ(kMaxSettingsValueDepth, 123);

  // Why: a value one level deeper than the limit makes a run node that the codec refuses to read
  // back, and two levels deeper a run root that the JSON reader refuses.
  auto run_node_check = [](const json::Value& auxiliary) {
    SessionConfig c;
    c.auxiliary = auxiliary;
    auto bytes = to_canonical_journal_node(make_journal_node(
        kinds::Run{kJournalSchema, c, codec::structured_cid_unchecked("root")}, std::nullopt));
    return bytes.ok() ? codec::check_canonical(bytes.value()).ok() : false;
  };
  EXPECT_TRUE(run_node_check(nested_value(kMaxSettingsValueDepth)));
  EXPECT_FALSE(run_node_check(nested_value(kMaxSettingsValueDepth + 1)));
  SessionConfig too_deep;
  // The run root wraps the value in two more object levels, so at this depth the JSON reader
  // refuses the whole root text.
  too_deep.auxiliary = nested_value(kMaxSettingsValueDepth + 3);
  auto unreadable = json::parse_text(run_root_text(too_deep, counting_nonce()));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "recursion limit exceeded");

  for (const char* member : {"auxiliary", "authority_context"}) {
    const std::string prefix = std::string("{\"") + member + "\":";
    // The deepest accepted value reads back from the run root and matches it.
    SessionConfig deepest = read_ok(prefix + nested_text(kMaxSettingsValueDepth) + "}");
    const std::string root_text = run_root_text(deepest, counting_nonce());
    auto root = json::parse_text(root_text);
    ASSERT_TRUE(root.ok()) << member << ": " << root.error().display();
    EXPECT_TRUE(check_run_root(run_root_event(root_text), root_text, deepest).ok()) << member;

    // One level deeper is refused where the too-deep bracket opens (1-based column).
    const size_t bracket = prefix.size() + kMaxSettingsValueDepth;
    EXPECT_EQ(refusal(prefix + nested_text(kMaxSettingsValueDepth + 1) + "}"),
              "recursion limit exceeded at line 1 column " + std::to_string(bracket + 1))
        << member;
    // Objects count as arrays do, and a line break moves the position.
    std::string objects;
    // i runs from 0 to 123, giving 124 objects of five characters each, one more than the limit.
    for (int i = 0; i <= kMaxSettingsValueDepth; ++i) objects += "{\"k\":";
    objects += "0" + std::string(kMaxSettingsValueDepth + 1, '}');
    EXPECT_EQ(refusal("{\n" + prefix.substr(1) + objects + "}"),
              "recursion limit exceeded at line 2 column " +
                  std::to_string(prefix.size() - 1 + 5 * kMaxSettingsValueDepth + 1))
        << member;
  }
  // The same limit in the array form.
  const std::string array_prefix = "[\"x\",null,1,1,1,1,1,1,1,1,1,";
  EXPECT_TRUE(
      session_config_from_json(array_prefix + nested_text(kMaxSettingsValueDepth) + "]").ok());
  EXPECT_EQ(refusal(array_prefix + nested_text(kMaxSettingsValueDepth + 1) + "]"),
            "recursion limit exceeded at line 1 column " +
                std::to_string(array_prefix.size() + kMaxSettingsValueDepth + 1));

  // Brackets inside strings, escaped quotes included, do not nest.
  const std::string brackets(200, '[');
  // The escaped quote does not end the string, so the 200 brackets stay string content and the
  // depth limit does not apply to them.
  EXPECT_EQ(read_ok("{\"auxiliary\":[\"\\\"" + brackets + "\"]}").auxiliary,
            json::Value(json::Array{json::Value("\"" + brackets)}));
  // A syntax error before the too-deep bracket is reported as it stands; the depth refusal
  // comes first when the too-deep bracket precedes the syntax error.
  EXPECT_EQ(refusal("{\"auxiliary\":[\"\\q\"," + nested_text(kMaxSettingsValueDepth) + "]}"),
            "invalid escape at line 1 column 17");
  EXPECT_EQ(refusal("{\"auxiliary\":" + std::string(kMaxSettingsValueDepth + 1, '[') + "\"\\q\"}"),
            "recursion limit exceeded at line 1 column " +
                std::to_string(13 + kMaxSettingsValueDepth + 1));
}

// ---------------------------------------------------------------------------------------------
// The value form and the run contract.

TEST(SettingsValue, ComparesAsTheRunRootCommitsThem) {
  SessionConfig absent;
  SessionConfig null_context;
  null_context.authority_context = json::Value();
  // operator== sees an absent context and one holding null as different, but both commit as null,
  // so their value forms are equal.
  EXPECT_FALSE(absent == null_context);
  EXPECT_TRUE(same_settings_value(absent, null_context));
  EXPECT_TRUE(same_settings_value(all_members_set(), read_ok(kAllMembersLine)));

  SessionConfig integral;
  integral.auxiliary = json::Value(uint64_t{1});
  SessionConfig floating;
  floating.auxiliary = json::Value(1.0);
  // Unsigned 1 and double 1.0 give different value forms even though the numbers are equal.
  EXPECT_FALSE(same_settings_value(integral, floating));
  SessionConfig budget;
  budget.max_retries = 3;
  EXPECT_FALSE(same_settings_value(absent, budget));
  SessionConfig inputs;
  inputs.admitted_inputs = {"a"};
  EXPECT_FALSE(same_settings_value(absent, inputs));
}

TEST(SettingsValidation, AuthorityContextBindsTheAuthority) {
  json::Object ctx;
  ctx.emplace("aa", json::Value(int64_t{-2}));
  ctx.emplace("b", json::Value(uint64_t{1}));
  ctx.emplace("f", json::Value(1.5));
  const json::Value context(std::move(ctx));
  // Canonical DAG-CBOR: keys shortest first, floats always in 64 bits.
  const std::string cbor("\xa3\x61\x62\x01\x61\x66\xfb\x3f\xf8\0\0\0\0\0\0\x62\x61\x61\x21", 19);
  const std::string identity = codec::cid_text(codec::structured_cid_unchecked(cbor));

  SessionConfig c;
  c.authority_context = context;
  // The authority is still "local-session", not the context's identifier, so validation fails with
  // Access.
  auto refused = validate_settings(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "frame access denied: authority context differs from its content identity");

  // Once the authority is the text of the context's identifier, validation passes, and the run's
  // settings encoding contains the same context bytes.
  c.authority = identity;
  EXPECT_TRUE(validate_settings(c).ok());
  // The journal writes the same bytes for the context inside the run record.
  auto settings = to_canonical_settings(c);
  ASSERT_TRUE(settings.ok());
  EXPECT_NE(settings.value().find(cbor), std::string::npos);

  // A context the journal's encoder cannot write is an Integrity error, and one it can write
  // passes on to the identity check: the two agree on where the depth budget ends.
  for (const json::Value& bad : {json::Value(std::nan("")), nested_value(codec::kDepthBudget)}) {
    SessionConfig c2;
    c2.authority_context = bad;
    auto s = validate_settings(c2);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(),
              "frame integrity: failed to encode value as canonical dag-cbor: "
              "Struct value cannot be serialized.");
    EXPECT_FALSE(to_canonical_settings(c2).ok());
  }
  SessionConfig deepest;
  // One level less still encodes, so validation moves on to the identity check and fails with
  // Access because the authority was never set.
  deepest.authority_context = nested_value(codec::kDepthBudget - 1);
  auto s = validate_settings(deepest);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, HarnessError::Kind::Access);
  EXPECT_TRUE(to_canonical_settings(deepest).ok());
}

TEST(SettingsValidation, BudgetsAuthorityAndHermeticContract) {
  EXPECT_TRUE(validate_settings(SessionConfig{}).ok());
  SessionConfig no_retries;
  no_retries.max_retries = 0;
  EXPECT_TRUE(validate_settings(no_retries).ok());

  const char* kEmpty = "frame access denied: authority and all hard budgets must be nonempty";
  // Every budget except max_retries, as member pointers; each one is zeroed alone and must give
  // the same Access message.
  uint64_t SessionConfig::*const hard[] = {
      &SessionConfig::max_catalog_entries, &SessionConfig::max_fetched_bytes,
      &SessionConfig::max_dereferences,    &SessionConfig::max_navigation_calls,
      &SessionConfig::max_elapsed_ms,      &SessionConfig::max_history_nodes,
      &SessionConfig::max_record_bytes,    &SessionConfig::max_slice_bytes,
  };
  for (size_t i = 0; i < std::size(hard); ++i) {
    SessionConfig c;
    c.*hard[i] = 0;
    auto s = validate_settings(c);
    ASSERT_FALSE(s.ok()) << i;
    EXPECT_EQ(s.error().display(), kEmpty) << i;
  }
  SessionConfig no_authority;
  // An empty authority gives the same message as a zero budget.
  no_authority.authority.clear();
  ASSERT_FALSE(validate_settings(no_authority).ok());
  EXPECT_EQ(validate_settings(no_authority).error().display(), kEmpty);

  SessionConfig hermetic;
  hermetic.hermetic = true;
  ASSERT_FALSE(validate_settings(hermetic).ok());
  EXPECT_EQ(validate_settings(hermetic).error().display(),
            "frame access denied: hermetic sessions require an explicit admitted-input contract");
  // One admitted input is enough for a hermetic run.
  hermetic.admitted_inputs = {"src/"};
  EXPECT_TRUE(validate_settings(hermetic).ok());

  // Checks run in order: the context beats a zero budget, a zero budget beats the contract.
  SessionConfig both;
  // true is encodable but its identifier is not the authority, so check 1 fails first; once the
  // context is reset, the zero budget (check 2) is reported ahead of the hermetic contract.
  both.authority_context = json::Value(true);
  both.max_slice_bytes = 0;
  both.hermetic = true;
  EXPECT_EQ(validate_settings(both).error().display(),
            "frame access denied: authority context differs from its content identity");
  both.authority_context.reset();
  EXPECT_EQ(validate_settings(both).error().display(), kEmpty);
}

TEST(SettingsValidation, RecordByteLimitMustBePositive) {
  EXPECT_TRUE(check_record_byte_limit(SessionConfig{}).ok());
  SessionConfig c;
  c.max_record_bytes = 0;
  auto s = check_record_byte_limit(c);
  ASSERT_FALSE(s.ok());
  // Reported as a Budget error ("harness budget exhausted"), not as Access like the
  // validate_settings failures.
  EXPECT_EQ(s.error().display(), "harness budget exhausted: record bytes limit must be positive");
}

}  // namespace
}  // namespace zirm::journal
