/*
 * Tests that declarative field tables read configuration records from TOML text and write them
 * back. The declarations cover enumerations, variants, an untagged value, records with checks and
 * hooks, and collections, all gathered in the top-level Doc and Extras records. read_both parses
 * each text once and reads it two ways: straight from the parsed document (the file road, whose
 * errors carry a text span) and from a converted value tree (the tree road, whose errors carry
 * only a key path). Table-driven cases compare messages, key paths and quoted text on both roads.
 * The writer tests render values with compact and read them back.
 */
#include "config/section_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/internal/config_test_support.h"
#include "toml/document.h"
#include "toml/number.h"
#include "toml/value.h"

namespace zirm::config {
namespace {

// --- Small declarations covering every kind of field. ---

enum class Mode : uint8_t { Fast, Slow };
// Each spelling maps a text to an index into kModeNames, so "quick" is an alias for index 0.
// Reading it gives Mode::Fast, and the writer emits "fast", as the writer test expects. Error
// messages list every spelling: `fast`, `quick`, `slow`.
constexpr Spelling kModeSpellings[] = {{"fast", 0}, {"quick", 0}, {"slow", 1}};
constexpr std::string_view kModeNames[] = {"fast", "slow"};
// Accepts a string, or a one-key table whose value is an empty table or empty array. Any other
// shape is refused with "wanted string or table" on the file road.
constexpr auto kMode = enumeration<Mode, kModeSpellings, kModeNames>();

// An enumeration without aliases lists its names once.
enum class Side : uint8_t { Left, Right };
constexpr std::string_view kSideNames[] = {"left", "right"};
// Without a separate spellings table, messages list just the names, e.g. "expected `left` or
// `right`".
constexpr auto kSide = plain_enumeration<Side, kSideNames>();

// An enumeration with a value that carries data.
struct NoLimit {
  // A defaulted equality lets Limit values be compared in EXPECT_EQ.
  bool operator==(const NoLimit&) const = default;
};
using Limit = std::variant<NoLimit, uint32_t>;
constexpr Spelling kLimitSpellings[] = {{"none", 0}, {"count", 1}};
constexpr std::string_view kLimitNames[] = {"none", "count"};
// A null payload makes "none" a unit variant, read from {none = []}. "count" carries a u32 read
// with kU32, so {count = 4} gives Limit(4), and a bare 'count' is refused as "expected newtype
// variant".
constexpr const Codec* kLimitPayloads[] = {nullptr, &kU32.c};
constexpr auto kLimit = variant_enumeration<Limit, kLimitSpellings, kLimitNames, kLimitPayloads>();

// An untagged two-form value: a string, or a reference table.
struct SecretRef {
  // All three keys are optional, so an empty table or empty array reads as SecretRef{}. The array
  // form fills env, file and cmd by position: ["e", "f", "c"] gives {"e", "f", "c"}, and a fourth
  // element makes the form fail.
  std::optional<std::string> env, file, cmd;
  bool operator==(const SecretRef&) const = default;
};
constexpr Field kSecretRefFields[] = {
    optional<&SecretRef::env>("env", kText),
    optional<&SecretRef::file>("file", kText),
    optional<&SecretRef::cmd>("cmd", kText),
};
// Rejecting unknown keys makes {Env = 'x'} fail this form. Because kText fails on a table too, the
// untagged value as a whole is refused.
constexpr auto kSecretRef =
    record<SecretRef, kSecretRefFields, UnknownKeys::Reject>("struct SecretRef");
using Secret = std::variant<std::string, SecretRef>;
// Forms are tried in this order: a string first, then a SecretRef table. When none matches, the
// message names the value by kSecretName.
constexpr const Codec* kSecretForms[] = {&kText.c, &kSecretRef.c};
constexpr std::string_view kSecretName = "SecretValue";
constexpr auto kSecret = untagged<Secret, kSecretForms, kSecretName>();

// A required key that is not the first.
struct Pair {
  // When the key is absent, the initializer's value "none" is kept: {name = "a"} reads as {"none",
  // "a"}.
  std::string label = "none";
  std::string name;
  bool operator==(const Pair&) const = default;
};
// Only name is required, so "missing field `name`" is the message when it is absent. The array
// form ["l", "n"] fills label and then name by position, and a one-element array fails with
// "expected struct Pair with 2 elements".
constexpr Field kPairFields[] = {
    field<&Pair::label>("label", kText),
    field<&Pair::name>("name", kText).required(),
};
constexpr auto kPair = record<Pair, kPairFields>("struct Pair");

// Unknown keys refused, and a check of the whole record.
struct Strict {
  std::string dir;
  std::string build_dir;
  bool operator==(const Strict&) const = default;
};
constexpr Field kStrictFields[] = {
    field<&Strict::dir>("dir", kText),
    field<&Strict::build_dir>("build_dir", kText),
};
// A check over the whole record, run after its keys are read. An empty dir is exempt, so the
// defaults (both empty) pass. The error is of kind Check; the tests expect it at path "strict",
// with the whole table as its span.
CoreStatus distinct_dirs(void* record) {
  const auto& s = *static_cast<Strict*>(record);
  if (!s.dir.empty() && s.dir == s.build_dir)
    return err(CoreError::of(CoreError::Kind::Check, "dir and build_dir are the same"));
  return Unit{};
}
constexpr auto kStrict =
    record<Strict, kStrictFields, UnknownKeys::Reject, &distinct_dirs>("struct Strict");

// Supplies host when the key is absent on reading. A Settings written straight from its
// initializers has host "" (see the writer test), so this value comes only from reading.
std::string default_host() { return "localhost"; }
// A per-field check. Its plain string error becomes the message at key path settings.slots, and
// the writer applies it too: writing slots 0 is refused.
Status<std::string> at_least_one(const uint32_t& v) {
  if (v == 0) return err(std::string("slots must be at least 1"));
  return Unit{};
}

// Every key has a default, and unknown keys are ignored.
struct Settings {
  // These initializers are the values that absent keys take on reading.
  uint32_t count = 5;
  std::optional<std::string> label;
  uint64_t timeout = 30;
  uint16_t port = 80;
  size_t size = 0;
  bool enabled = false;
  double ratio = 0.5;
  int64_t offset = 0;
  std::string host;
  uint32_t slots = 1;
  bool operator==(const Settings&) const = default;
};
// The alias lets "requestTimeoutSecs" set timeout; giving both keys is "duplicate field
// `timeout`". slots is written only when it differs from 1, and the unset optional label is left
// out on writing.
constexpr Field kSettingsFields[] = {
    field<&Settings::count>("count", kU32),
    optional<&Settings::label>("label", kText),
    field<&Settings::timeout>("timeout", kU64).alias("requestTimeoutSecs"),
    field<&Settings::port>("port", kU16),
    field<&Settings::size>("size", kUsize),
    field<&Settings::enabled>("enabled", kBool),
    field<&Settings::ratio>("ratio", kF64),
    field<&Settings::offset>("offset", kI64),
    field<&Settings::host>("host", kText).computed<&default_host>(),
    field<&Settings::slots>("slots", kU32).check<&at_least_one>().writing(Writing::WhenNotDefault),
};
// Unknown keys are ignored by default, so "[settings] other = 'ignored'" reads as all defaults.
constexpr auto kSettings = record<Settings, kSettingsFields>("struct Settings");

// gtest calls this to print a Settings when an EXPECT_EQ on it fails.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{count " << s.count << ", label " << s.label.value_or("(unset)") << ", timeout "
      << s.timeout << ", port " << s.port << ", size " << s.size << ", enabled " << s.enabled
      << ", ratio " << s.ratio << ", offset " << s.offset << ", host " << s.host << ", slots "
      << s.slots << "}";
}

// Lists keep order and duplicates: tags ["b", "a", "b"] stay as given. Sets sort and drop
// duplicates: ports [8080, 80, 8080] become {80, 8080}, and names sort by byte order to "B", "a",
// "b".
constexpr auto kPairList = list_of(kPair);
constexpr auto kPairMap = map_of(kPair);
constexpr auto kSecretMap = map_of(kSecret);
constexpr auto kTextList = list_of(kText);
constexpr auto kPortSet = set_of(kU16);
constexpr auto kNameSet = set_of(kText);

// Optional members stay nullopt when their key is absent. Collection members default to empty and
// are still written when empty, as in "named={}" and "tags=[]".
struct Doc {
  std::optional<Settings> settings;
  std::optional<Pair> pair;
  std::vector<Pair> pairs;
  std::optional<Strict> strict;
  std::optional<Mode> mode;
  std::optional<Side> side;
  std::optional<Limit> limit;
  std::map<std::string, Secret> secrets;
  std::map<std::string, Pair> named;
  std::vector<std::string> tags;
  std::set<uint16_t> ports;
  std::set<std::string> names;
  bool operator==(const Doc&) const = default;
};
constexpr Field kDocFields[] = {
    optional<&Doc::settings>("settings", kSettings),
    optional<&Doc::pair>("pair", kPair),
    field<&Doc::pairs>("pairs", kPairList),
    optional<&Doc::strict>("strict", kStrict),
    optional<&Doc::mode>("mode", kMode),
    optional<&Doc::side>("side", kSide),
    optional<&Doc::limit>("limit", kLimit),
    field<&Doc::secrets>("secrets", kSecretMap),
    field<&Doc::named>("named", kPairMap),
    field<&Doc::tags>("tags", kTextList),
    field<&Doc::ports>("ports", kPortSet),
    field<&Doc::names>("names", kNameSet),
};
constexpr auto kDoc = record<Doc, kDocFields>("struct Doc");

// --- Reading a text on both roads. ---

struct Reading {
  std::string text;
  toml::Document doc;
  CoreResult<Doc> file;
  std::optional<CoreResult<Doc>> tree;  // unset: the value tree cannot hold the text's numbers
};

// Reads the text once from the parsed document and once from its value tree. When toml::to_value
// fails (integers beyond 64 bits, an overflowing float), tree stays unset.
Reading read_both(std::string text) {
  auto doc = toml::Document::parse(text);
  // EXPECT rather than ASSERT, because gtest allows ASSERT_* only in functions that return void.
  EXPECT_TRUE(doc.ok()) << text << ": " << doc.error().message;
  toml::Document d = std::move(doc).value();
  auto file = read(kDoc, Node(d.root()));
  std::optional<CoreResult<Doc>> tree;
  auto value = toml::to_value(d);
  // Both reads go through the same kDoc declaration, so any difference between them comes from the
  // input road alone.
  if (value.ok()) tree.emplace(read(kDoc, Node(value.value())));
  return Reading{std::move(text), std::move(d), std::move(file), std::move(tree)};
}

// One text uses every form at once. It includes an alias, an empty string, an integer for a
// double, INT64_MIN, and a pairs element with a surplus entry. The unknown key holds a date-time
// that is never looked at.
TEST(SectionReader, ReadsEveryFormOnBothRoads) {
  Reading r = read_both(R"(
settings = {requestTimeoutSecs = 7, label = "", ratio = 2, offset = -9223372036854775808}
pair = ["l", "n"]
pairs = [{name = "a"}, ["b", "c", "surplus on the file road only"]]
mode = {quick = []}
side = "right"
limit = {count = 4}
secrets = {b = {env = "E"}, a = "plain", c = [], d = ["e", "f", "c"]}
named.z = {name = "z"}
named.y = ["ly", "y"]
tags = ["b", "a", "b"]
ports = [8080, 80, 8080]
names = ["b", "B", "a"]
unknown = [1, {x = 1979-05-27}]
)");
  ASSERT_TRUE(r.file.ok()) << r.file.error().display();
  const Doc& d = r.file.value();
  // Expected settings: the initializers, plus the keys given, plus host from default_host.
  Settings s;
  s.timeout = 7;
  s.label = "";
  s.ratio = 2.0;
  s.offset = INT64_MIN;
  s.host = "localhost";
  EXPECT_EQ(d.settings, s);
  EXPECT_EQ(d.pair, (Pair{"l", "n"}));
  // The file road fills the second Pair from the first two array elements and ignores the third.
  EXPECT_EQ(d.pairs, (std::vector<Pair>{{"none", "a"}, {"b", "c"}}));
  EXPECT_EQ(d.mode, Mode::Fast);
  EXPECT_EQ(d.side, Side::Right);
  // Reading {count = 4} selects the payload alternative at index 1.
  EXPECT_EQ(d.limit, Limit(uint32_t{4}));
  // "c = []" reads as an empty SecretRef by the array form, and d's three strings fill env, file
  // and cmd in order.
  EXPECT_EQ(d.secrets, (std::map<std::string, Secret>{{"a", std::string("plain")},
                                                      {"b", SecretRef{"E", {}, {}}},
                                                      {"c", SecretRef{}},
                                                      {"d", SecretRef{"e", "f", "c"}}}));
  std::vector<std::string> names;
  // Joining key and fields checks the map's key order: y comes before z although z is written
  // first.
  for (const auto& [k, v] : d.named) names.push_back(k + "=" + v.label + "/" + v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"y=ly/y", "z=none/z"}));
  EXPECT_EQ(d.tags, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(d.ports, (std::set<uint16_t>{80, 8080}));
  // std::set orders strings by byte value, so uppercase "B" sorts before "a".
  EXPECT_EQ(std::vector<std::string>(d.names.begin(), d.names.end()),
            (std::vector<std::string>{"B", "a", "b"}));
  // The value road refuses the surplus element, and reads the rest alike.
  ASSERT_TRUE(r.tree.has_value());
  // The surplus element fails only here, and the error names the list key "pairs".
  ASSERT_FALSE(r.tree->ok());
  EXPECT_EQ(r.tree->error().display(),
            "invalid length 3, expected fewer elements in array\nin `pairs`");
}

// Four shapes of settings, with no known keys, all read as the defaults: an empty table, an empty
// array, a table with only an unknown key, and a date-time. The file road reads the date-time as a
// table (compare "invalid type: map" in the message cases), and Settings ignores its unknown key.
TEST(SectionReader, AbsentKeysTakeTheirDefaults) {
  Settings defaults;
  defaults.host = "localhost";
  for (const char* text : {"settings = {}", "settings = []", "[settings]\nother = 'ignored'",
                           "settings = 1979-05-27"}) {
    Reading r = read_both(text);
    ASSERT_TRUE(r.file.ok()) << text << ": " << r.file.error().display();
    EXPECT_EQ(r.file->settings, defaults) << text;
    EXPECT_EQ(r.file->pairs, std::vector<Pair>{});
    EXPECT_FALSE(r.file->mode.has_value());
  }
  // A present record is read from its own defaults, not from what held it before.
  Settings custom;
  custom.count = 99;
  Settings read_into = custom;
  // The target starts with count 99, yet the result equals defaults: reading resets the record to
  // its own defaults before applying keys.
  ASSERT_TRUE(read_value(kSettings.c, Node(toml::Value(toml::Table{})), &read_into).ok());
  EXPECT_EQ(read_into, defaults);
}

// Every message template, with its key path and (file road) the text at its position; the value
// road gives the same unless the row says otherwise.
TEST(SectionReader, MessagesOnBothRoads) {
  // Row markers. A null entry means the tree road gives the same as the file road. kNoTree,
  // matched by pointer, means to_value fails for the text. kOk, matched by content, means the read
  // succeeds.
  constexpr const char* kSame = nullptr;
  constexpr const char* kNoTree = "(no tree)";
  constexpr const char* kOk = "(ok)";
  // The rows show where the roads differ. The file road sees a date-time as a table, the tree road
  // as a string. Integers in the 128-bit range and overflowing floats cannot reach the tree. A
  // surplus array element is accepted only on the file road. With two faulty keys, the one first
  // in byte order is reported ("count" before "enabled"). Keys that are ignored still have their
  // numbers converted on the file road.
  struct Case {
    const char* text;
    const char* message;
    const char* path;
    // For an unknown key the span covers the key itself, e.g. "extra"; for a bad value, the
    // value's literal, e.g. "0x1_0000".
    const char* at;  // the text at the file road's position
    const char* tree_message = kSame;
    const char* tree_path = kSame;
  } cases[] = {
      // Records given another kind.
      {"settings = \"x\"", "invalid type: string \"x\", expected struct Settings", "settings",
       "\"x\""},
      {"settings = 1.0", "invalid type: floating point `1.0`, expected struct Settings", "settings",
       "1.0"},
      {"settings = true", "invalid type: boolean `true`, expected struct Settings", "settings",
       "true"},
      {"settings = 99999999999999999999999",
       "invalid type: integer `99999999999999999999999` as i128, expected struct Settings",
       "settings", "99999999999999999999999", kNoTree},
      {"settings = 340282366920938463463374607431768211455",
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected struct "
       "Settings",
       "settings", "340282366920938463463374607431768211455", kNoTree},
      {"settings = 340282366920938463463374607431768211456", "integer number overflowed",
       "settings", "340282366920938463463374607431768211456", kNoTree},
      {"pair = 1979-05-27T00:00:00Z", "missing field `name`", "pair", "1979-05-27T00:00:00Z",
       "invalid type: string \"1979-05-27T00:00:00Z\", expected struct Pair"},
      // Integers.
      {"settings.count = 0", "(ok)", "", ""},
      {"settings.count = 4294967295", "(ok)", "", ""},
      {"settings.timeout = 18446744073709551615", "(ok)", "", "", kNoTree},
      {"settings.count = -1", "invalid value: integer `-1`, expected u32", "settings.count", "-1"},
      {"settings.count = 4294967296", "invalid value: integer `4294967296`, expected u32",
       "settings.count", "4294967296"},
      {"settings.count = 1.0", "invalid type: floating point `1.0`, expected u32", "settings.count",
       "1.0"},
      {"settings.count = '5'", "invalid type: string \"5\", expected u32", "settings.count", "'5'"},
      {"settings.port = 0x1_0000", "invalid value: integer `65536`, expected u16", "settings.port",
       "0x1_0000"},
      {"settings.size = -5", "invalid value: integer `-5`, expected usize", "settings.size", "-5"},
      {"settings.timeout = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected u64", "settings.timeout",
       "18446744073709551616", kNoTree},
      {"settings.offset = 9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64", "settings.offset",
       "9223372036854775808", kNoTree},
      {"settings.ratio = 'x'", "invalid type: string \"x\", expected f64", "settings.ratio", "'x'"},
      {"settings.ratio = 1e999", "floating-point number overflowed", "settings.ratio", "1e999",
       kNoTree},
      {"settings.ratio = 18446744073709551615", "(ok)", "", "", kNoTree},
      {"settings.ratio = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected f64", "settings.ratio",
       "18446744073709551616", kNoTree},
      // Texts, booleans, lists, sets and maps.
      {"settings.enabled = 1", "invalid type: integer `1`, expected a boolean", "settings.enabled",
       "1"},
      {"settings.label = []", "invalid type: sequence, expected a string", "settings.label", "[]"},
      {"settings.label = {}", "invalid type: map, expected a string", "settings.label", "{}"},
      {"settings.label = 1979-05-27", "invalid type: map, expected a string", "settings.label",
       "1979-05-27", kOk},
      {"tags = {}", "invalid type: map, expected a sequence", "tags", "{}"},
      {"tags = ['a', 1]", "invalid type: integer `1`, expected a string", "tags", "1"},
      {"tags = 1979-05-27", "invalid type: map, expected a sequence", "tags", "1979-05-27",
       "invalid type: string \"1979-05-27\", expected a sequence"},
      {"ports = [1, 70000]", "invalid value: integer `70000`, expected u16", "ports", "70000"},
      {"named = []", "invalid type: sequence, expected a map", "named", "[]"},
      {"named.b = {}\nnamed.a = {label = 1}", "invalid type: integer `1`, expected a string",
       "named.a.label", "1"},
      {"named = 1979-05-27", "invalid type: string \"1979-05-27\", expected struct Pair",
       "named.$__toml_private_datetime", "1979-05-27",
       "invalid type: string \"1979-05-27\", expected a map", "named"},
      {"pairs = [{name = 'a'}, {label = 'x'}]", "missing field `name`", "pairs", "{label = 'x'}"},
      // Records: required keys, array forms, unknown keys, duplicates, checks.
      {"pair = {}", "missing field `name`", "pair", "{}"},
      {"pair = {label = 1}", "invalid type: integer `1`, expected a string", "pair.label", "1"},
      {"pair = ['x']", "invalid length 1, expected struct Pair with 2 elements", "pair", "['x']"},
      {"pair = []", "invalid length 1, expected struct Pair with 2 elements", "pair", "[]"},
      {"pair = [1]", "invalid type: integer `1`, expected a string", "pair", "1"},
      {"pair = ['a', 'b', 'c']", "(ok)", "", "",
       "invalid length 3, expected fewer elements in array", "pair"},
      {"strict = {dir = 'a', extra = 1}", "unknown field `extra`, expected `dir` or `build_dir`",
       "strict", "extra"},
      {"strict = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected `dir` or `build_dir`", "strict",
       "1979-05-27", "invalid type: string \"1979-05-27\", expected struct Strict"},
      {"settings = {timeout = 1, requestTimeoutSecs = 2}", "duplicate field `timeout`", "settings",
       "{timeout = 1, requestTimeoutSecs = 2}"},
      {"settings = {slots = 0}", "slots must be at least 1", "settings.slots", "0"},
      {"strict = {dir = 'a', build_dir = 'a'}", "dir and build_dir are the same", "strict",
       "{dir = 'a', build_dir = 'a'}"},
      // Two faulty keys: the first in byte order, whatever the file's order.
      {"settings = {enabled = 'x', count = -1}", "invalid value: integer `-1`, expected u32",
       "settings.count", "-1"},
      // Ignored keys: their numbers are still converted on the file road.
      {"settings.unknown = 1e999", "floating-point number overflowed", "settings.unknown", "1e999",
       kNoTree},
      {"stray = [{x = 0x1_0000_0000_0000_0000_0000_0000_0000_0000}]", "integer number overflowed",
       "stray.x", "0x1_0000_0000_0000_0000_0000_0000_0000_0000", kNoTree},
      {"stray = 18446744073709551615", "(ok)", "", "", kNoTree},
      // Enumerations.
      {"mode = 'Fast'", "unknown variant `Fast`, expected one of `fast`, `quick`, `slow`", "mode",
       "'Fast'"},
      {"side = ' left'", "unknown variant ` left`, expected `left` or `right`", "side", "' left'"},
      {"side = ''", "unknown variant ``, expected `left` or `right`", "side", "''"},
      {"mode = {}", "wanted exactly 1 element, found 0 elements", "mode", "{}"},
      {"mode = {fast = {}, slow = {}}", "wanted exactly 1 element, more than 1 element", "mode",
       "{fast = {}, slow = {}}"},
      {"mode = {fast = 1}", "expected table, found integer", "mode", "1"},
      {"mode = {fast = 'x'}", "expected table, found string", "mode", "'x'"},
      {"mode = {fast = 1979-05-27}", "expected table, found datetime", "mode", "1979-05-27"},
      {"mode = {fast = [1]}", "expected empty array", "mode", "[1]"},
      {"mode = {fast = {a = 1}}", "expected empty table", "mode", "{a = 1}"},
      {"mode = {nope = 1}", "unknown variant `nope`, expected one of `fast`, `quick`, `slow`",
       "mode", "nope"},
      {"[mode]\nslow = 'x'", "expected table, found string", "mode", "'x'"},
      {"mode = 1", "wanted string or table", "mode", "1",
       "invalid type: unit variant, expected string only"},
      {"mode = ['fast']", "wanted string or table", "mode", "['fast']",
       "invalid type: unit variant, expected string only"},
      {"mode = 1979-05-27", "wanted string or table", "mode", "1979-05-27",
       "invalid type: unit variant, expected string only"},
      {"limit = 'count'", "invalid type: unit variant, expected newtype variant", "limit",
       "'count'"},
      {"limit = {count = -1}", "invalid value: integer `-1`, expected u32", "limit", "-1"},
      {"limit = {none = []}", "(ok)", "", ""},
      // Untagged values.
      {"secrets.a = 1", "data did not match any variant of untagged enum SecretValue", "secrets.a",
       "1"},
      {"secrets.a = {env = 1}", "data did not match any variant of untagged enum SecretValue",
       "secrets.a", "{env = 1}"},
      {"secrets.a = {Env = 'x'}", "data did not match any variant of untagged enum SecretValue",
       "secrets.a", "{Env = 'x'}"},
      {"secrets.a = ['e', 'f', 'c', 'x']",
       "data did not match any variant of untagged enum SecretValue", "secrets.a",
       "['e', 'f', 'c', 'x']"},
      {"secrets = 'x'", "invalid type: string \"x\", expected a map", "secrets", "'x'"},
      // What messages quote of the input is escaped and capped.
      {"strict = {\"k\\u0007\\u0085\" = 1}",
       "unknown field `k\\u{7}\\u{85}`, expected `dir` or `build_dir`", "strict",
       "\"k\\u0007\\u0085\""},
      {"named.\"\\u001b\" = 'x'", "invalid type: string \"x\", expected struct Pair",
       "named.\\u{1b}", "'x'"},
  };
  // Each row checks the file road's message, dotted path and spanned text, then the tree road's
  // message and path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reading r = read_both(c.text);
    if (std::string_view(c.message) == kOk) {
      EXPECT_TRUE(r.file.ok()) << r.file.error().display();
    } else {
      ASSERT_FALSE(r.file.ok());
      const CoreError& e = r.file.error();
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.dotted_path(), c.path);
      ASSERT_TRUE(e.span.has_value());
      // Slicing r.text with the span must reproduce the literal as written, e.g. "0x1_0000" rather
      // than the 65536 quoted in the message.
      EXPECT_EQ(r.text.substr(e.span->begin, e.span->size()), c.at);
    }
    // Rows marked kNoTree only confirm that conversion failed; there is no tree-road read to
    // check.
    if (c.tree_message == kNoTree) {
      EXPECT_FALSE(r.tree.has_value());
      continue;
    }
    ASSERT_TRUE(r.tree.has_value());
    const char* tree_message = c.tree_message ? c.tree_message : c.message;
    if (std::string_view(tree_message) == kOk) {
      EXPECT_TRUE(r.tree->ok()) << r.tree->error().display();
      continue;
    }
    ASSERT_FALSE(r.tree->ok());
    EXPECT_EQ(r.tree->error().message, tree_message);
    EXPECT_EQ(r.tree->error().dotted_path(), c.tree_path ? c.tree_path : c.path);
    // Tree-road errors never carry a span, since the value tree keeps no positions.
    EXPECT_FALSE(r.tree->error().span.has_value());
  }
}

// With a span, display shows the line, column and a caret row under the offending text. In "count
// = -1", the value starts at column 9, and two carets cover the two characters of "-1". The
// tree-road error has no span, so display appends "in `settings.count`" instead.
TEST(SectionReader, ErrorsDisplayWithPositionOrKeyPath) {
  Reading r = read_both("[settings]\nport = 1\ncount = -1\n");
  ASSERT_FALSE(r.file.ok());
  EXPECT_EQ(r.file.error().display(r.text),
            "TOML parse error at line 3, column 9\n"
            "  |\n"
            "3 | count = -1\n"
            "  |         ^^\n"
            "invalid value: integer `-1`, expected u32");
  ASSERT_TRUE(r.tree.has_value());
  EXPECT_EQ(r.tree->error().display(r.text),
            "invalid value: integer `-1`, expected u32\nin `settings.count`");
  // A long string is quoted up to a cap.
  Reading long_text = read_both("settings = '" + std::string(300, 'x') + "'");
  EXPECT_EQ(long_text.file.error().message, "invalid type: string \"" + std::string(128, 'x') +
                                                "\xe2\x80\xa6\", expected struct Settings");
}

// A plain data file is read on the file road with its own rules: found numbers and date-times
// named by their literals, a date-time never a table, records from tables only, unknown keys not
// looked at, integers beyond 64 bits out of range (or a float's nearest double).
TEST(SectionReader, ThePlainRoadNamesLiteralsAndReadsOnlyWhatItKnows) {
  // Each row gives the expected result on the Config road and on the Plain road for the same
  // parsed document.
  constexpr const char* kOk = "(ok)";
  const struct {
    const char* text;
    const char* config;
    const char* plain;
  } cases[] = {
      {"tags = [0x10]", "invalid type: integer `16`, expected a string",
       "invalid type: integer `0x10`, expected a string"},
      {"tags = [1e3]", "invalid type: floating point `1000.0`, expected a string",
       "invalid type: floating point `1e3`, expected a string"},
      {"tags = [1e999]", "floating-point number overflowed",
       "invalid type: floating point `1e999`, expected a string"},
      {"tags = [1979-05-27]", "invalid type: map, expected a string",
       "invalid type: datetime `1979-05-27`, expected a string"},
      {"pair = [\"l\", \"n\"]", kOk, "invalid type: sequence, expected struct Pair"},
      {"settings = 1979-05-27", kOk,
       "invalid type: datetime `1979-05-27`, expected struct Settings"},
      {"settings = {timeout = 18446744073709551616}",
       "invalid type: integer `18446744073709551616` as i128, expected u64",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"settings = {ratio = 18446744073709551616}",
       "invalid type: integer `18446744073709551616` as i128, expected f64", kOk},
      {"unknown = [1e999]", "floating-point number overflowed", kOk},
  };
  for (const auto& c : cases) {
    auto doc = toml::Document::parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    // The same parsed root is read with each road in turn, so only the road differs between the
    // two results.
    for (const auto& [road, expected] :
         {std::pair{FileRoad::Config, c.config}, std::pair{FileRoad::Plain, c.plain}}) {
      auto read_doc = read(kDoc, Node(doc->root(), road));
      EXPECT_EQ(read_doc.ok() ? std::string(kOk) : read_doc.error().message, expected) << c.text;
    }
  }
  // On the Plain road an integer beyond 64 bits read as a double takes the nearest double, here
  // -18446744073709551616.0, with no range error.
  auto negative = toml::Document::parse("settings = {ratio = -18446744073709551616}");
  ASSERT_TRUE(negative.ok());
  auto ratio = read(kDoc, Node(negative->root(), FileRoad::Plain));
  ASSERT_TRUE(ratio.ok()) << ratio.error().message;
  EXPECT_EQ(ratio->settings->ratio, -18446744073709551616.0);
}

// --- Kernel pieces the configuration records need beyond the forms above. ---

// An unsigned range that starts above 0, a keyword, a path, defaults computed when read.
constexpr IntegerRange kNonzeroRange{false, 1, UINT64_MAX, 8};
// Reads and writes integers through the shared integer routines, limited by kNonzeroRange.
// Messages call it "a nonzero usize": 0 and -3 are refused, and 18446744073709551615 is accepted
// on the file road.
constexpr TypedCodec<uint64_t> kNonzero{
    Codec{read_integer, write_integer, &kNonzeroRange, "a nonzero usize"}};

enum class Scope : uint8_t { All, None };
constexpr Spelling kScopeSpellings[] = {{"all", 0}, {"none", 1}};
constexpr std::string_view kScopeNames[] = {"all", "none"};
// A keyword accepts only a plain string. Tables and arrays are refused as "expected variant
// identifier", unlike the enumerations above.
constexpr auto kScope = keyword<Scope, kScopeSpellings, kScopeNames>();

// Reset at the start of the hook test, so counts there begin from zero.
int g_starts = 0;  // how often the start hook ran
struct Started {
  std::string origin;
  // Written only when it differs from 1; dir is written only when it is non-empty.
  uint64_t count = 1;
  std::string dir;
  bool operator==(const Started&) const = default;
};
// Start hook: runs at the start of each reading of a Started, before its keys are applied. A given
// origin key then replaces "computed".
CoreStatus fill_origin(void* r) {
  ++g_starts;
  static_cast<Started*>(r)->origin = "computed";
  return Unit{};
}
constexpr Field kStartedFields[] = {
    field<&Started::origin>("origin", kText),
    field<&Started::count>("count", kNonzero).writing(Writing::WhenNotDefault),
    field<&Started::dir>("dir", kPath).writing(Writing::WhenNotEmpty),
};
// No whole-record check (nullptr); fill_origin is the start hook, and unknown keys are refused.
constexpr auto kStarted =
    record<Started, kStartedFields, UnknownKeys::Reject, nullptr, &fill_origin>("struct Started");

struct Extras {
  std::optional<Started> started;
  std::optional<Scope> scope;
  bool operator==(const Extras&) const = default;
};
constexpr Field kExtrasFields[] = {
    optional<&Extras::started>("started", kStarted),
    optional<&Extras::scope>("scope", kScope),
};
constexpr auto kExtras = record<Extras, kExtrasFields>("struct Extras");

// For each text, the file road and the tree road are checked separately. A null tree entry means
// the value tree cannot hold the text's number.
TEST(SectionReader, KernelExtensionsReadOnBothRoads) {
  constexpr const char* kOk = "(ok)";
  struct Case {
    const char* text;
    const char* file;  // message, or kOk
    const char* tree;  // message, or kOk
  } cases[] = {
      {"started.count = 1", kOk, kOk},
      {"started.count = 18446744073709551615", kOk, nullptr},
      {"started.count = 0", "invalid value: integer `0`, expected a nonzero usize",
       "invalid value: integer `0`, expected a nonzero usize"},
      {"started.count = -3", "invalid value: integer `-3`, expected a nonzero usize",
       "invalid value: integer `-3`, expected a nonzero usize"},
      {"started.count = 2.0", "invalid type: floating point `2.0`, expected a nonzero usize",
       "invalid type: floating point `2.0`, expected a nonzero usize"},
      {"scope = 'none'", kOk, kOk},
      {"scope = 'None'", "unknown variant `None`, expected `all` or `none`",
       "unknown variant `None`, expected `all` or `none`"},
      {"scope = {all = {}}", "invalid type: map, expected variant identifier",
       "invalid type: map, expected variant identifier"},
      {"scope = ['all']", "invalid type: sequence, expected variant identifier",
       "invalid type: sequence, expected variant identifier"},
      {"scope = 1979-05-27", "invalid type: map, expected variant identifier",
       "invalid type: string \"1979-05-27\", expected variant identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = toml::Document::parse(c.text);
    ASSERT_TRUE(doc.ok());
    auto file = read(kExtras, Node(doc->root()));
    if (std::string_view(c.file) == kOk) {
      EXPECT_TRUE(file.ok()) << file.error().display();
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().message, c.file);
    }
    auto value = toml::to_value(doc.value());
    if (c.tree == nullptr) {
      // 18446744073709551615 is above INT64_MAX, the largest value the writer test shows the tree
      // holding, so conversion fails.
      EXPECT_FALSE(value.ok());
      continue;
    }
    auto tree = read(kExtras, Node(value.value()));
    if (std::string_view(c.tree) == kOk) {
      EXPECT_TRUE(tree.ok()) << tree.error().display();
    } else {
      ASSERT_FALSE(tree.ok());
      EXPECT_EQ(tree.error().message, c.tree);
    }
  }
}

TEST(SectionReader, StartHookGivesTheDefaultsOfEachReading) {
  g_starts = 0;
  // The trailing [[x]] is an unknown key that Extras ignores; only started runs the hook.
  auto doc = toml::Document::parse("started = {dir = 'd'}\n[[x]]\n");
  ASSERT_TRUE(doc.ok());
  auto file = read(kExtras, Node(doc->root()));
  ASSERT_TRUE(file.ok());
  // origin comes from the hook, count from its initializer, and dir from the text.
  EXPECT_EQ(file->started, (Started{"computed", 1, "d"}));
  EXPECT_EQ(g_starts, 1);
  // Array form too, and a key given replaces what the hook computed.
  auto tree =
      read(kExtras, Node(toml::Value(toml::Table{
                        {"started", toml::Value(toml::Array{toml::Value::string("given")})}})));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->started, (Started{"given", 1, ""}));
  EXPECT_EQ(g_starts, 2);
  // Not read at all: not started.
  EXPECT_TRUE(read(kExtras, Node(toml::Value(toml::Table{}))).ok());
  EXPECT_EQ(g_starts, 2);
}

// read_document parses the text and then reads it. A parse failure gives kind Syntax; a refused
// value gives a positioned message at the value.
TEST(SectionReader, ReadsADocumentOrGivesTheParsersError) {
  const std::string text = "origin = 'o'\ncount = 2\n";
  auto ok = read_document(kStarted, text);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (Started{"o", 2, ""}));
  const std::string bad = "origin = 'o\n";
  auto parse = read_document(kStarted, bad);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind, CoreError::Kind::Syntax);
  EXPECT_TRUE(parse.error().display(bad).starts_with("TOML parse error at line 1, column "))
      << parse.error().display(bad);
  auto refused = read_document(kStarted, "count = 0\n");
  ASSERT_FALSE(refused.ok());
  // Column 9 is where "0" starts, and a single caret marks its one character.
  EXPECT_EQ(refused.error().display("count = 0\n"),
            "TOML parse error at line 1, column 9\n  |\n1 | count = 0\n  |         ^\n"
            "invalid value: integer `0`, expected a nonzero usize");
}

// --- Writing. ---

using testing::compact;

// Writes a value read from text into a value tree and compares its compact rendering. Keys come
// out sorted, the alias "quick" as "fast", sets sorted, and settings with every key except the
// unset label. Reading the tree back must give the same Doc.
TEST(SectionWriter, WritesCanonicalFormsAndReadsBackToTheSameValue) {
  Reading r = read_both(R"(
settings = {requestTimeoutSecs = 7, label = "", slots = 3}
pair = ["l", "n"]
pairs = [{name = "a"}]
mode = {quick = []}
limit = {count = 4}
secrets = {b = {cmd = "C", env = "E"}, a = "plain", c = []}
named.z = {name = "z"}
tags = ["b", "a", "b"]
ports = [8080, 80, 8080]
names = ["b", "B", "a"]
)");
  ASSERT_TRUE(r.file.ok()) << r.file.error().display();
  auto tree = write(kDoc, r.file.value());
  ASSERT_TRUE(tree.ok()) << tree.error().display();
  EXPECT_EQ(
      compact(tree.value()),
      "{limit={count=4},mode=\"fast\",named={z={label=\"none\",name=\"z\"}},names=[\"B\",\"a\","
      "\"b\"],"
      "pair={label=\"l\",name=\"n\"},pairs=[{label=\"none\",name=\"a\"}],ports=[80,8080],"
      "secrets={a=\"plain\",b={cmd=\"C\",env=\"E\"},c={}},"
      "settings={count=5,enabled=false,host=\"localhost\",label=\"\",offset=0,port=80,ratio=0.5,"
      "size=0,slots=3,timeout=7},tags=[\"b\",\"a\",\"b\"]}");
  auto again = read(kDoc, Node(tree.value()));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again.value(), r.file.value());
}

TEST(SectionWriter, WritesEachFieldWhenItsDeclarationSays) {
  // WhenSet: an unset optional is left out; WhenNotDefault: slots 1 is left out; WhenNotEmpty: an
  // empty path is left out.
  Doc d;
  // A default-constructed Settings, so host is "" (no reading ran default_host) and slots 1 is
  // left out.
  d.settings = Settings{};
  Extras e;
  e.started = Started{"o", 1, ""};
  // Only origin is written: count 1 is its default, dir is empty, and scope is unset.
  EXPECT_EQ(compact(write(kExtras, e).value()), "{started={origin=\"o\"}}");
  e.started->count = 2;
  e.started->dir = "d";
  e.scope = Scope::None;
  EXPECT_EQ(compact(write(kExtras, e).value()),
            "{scope=\"none\",started={count=2,dir=\"d\",origin=\"o\"}}");
  // Optional members pair, strict, mode, side and limit are unset and left out, while every
  // collection is written even when empty.
  EXPECT_EQ(
      compact(write(kDoc, d).value()),
      "{named={},names=[],pairs=[],ports=[],secrets={},settings={count=5,enabled=false,host=\"\","
      "offset=0,port=80,ratio=0.5,size=0,timeout=30},tags=[]}");
}

// Each case sets values on Doc or Extras that reading would refuse and expects writing to fail
// with the given message. 2^63 and the largest size_t exceed what the value tree holds; slots 0
// and count 0 fail their checks; dir holds a byte that is not valid UTF-8.
TEST(SectionWriter, RefusesWhatTheReaderWouldRefuse) {
  struct Case {
    std::function<void(Doc&, Extras&)> set;
    const char* message;
  } cases[] = {
      {[](Doc& d, Extras&) { d.settings.emplace().timeout = uint64_t{1} << 63; },
       "u64 value was too large"},
      {[](Doc& d, Extras&) { d.settings.emplace().size = ~size_t{0}; }, "u64 value was too large"},
      {[](Doc& d, Extras&) {
         d.ports = {1, 2};
         // ports is also set, so the refusal must come from the slots check on the same write.
         d.settings.emplace().slots = 0;
       },
       "slots must be at least 1"},
      {[](Doc&, Extras& e) {
         e.started = Started{"o", 0, ""};
       },
       "invalid value: integer `0`, expected a nonzero usize"},
      {[](Doc&, Extras& e) {
         e.started = Started{"o", 1, "bad\xff"};
       },
       "path contains invalid UTF-8 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Doc d;
    Extras e;
    c.set(d, e);
    auto a = write(kDoc, d);
    auto b = write(kExtras, e);
    // At least one write must fail; the message is taken from whichever one did.
    ASSERT_FALSE(a.ok() && b.ok());
    EXPECT_EQ((a.ok() ? b.error() : a.error()).display(), c.message);
  }
  // The largest value the value tree holds is written.
  Doc d;
  // INT64_MAX is the bound: at this value the write succeeds, while one more (2^63) is refused
  // above.
  d.settings.emplace().timeout = uint64_t{INT64_MAX};
  EXPECT_TRUE(write(kDoc, d).ok());
}

}  // namespace
}  // namespace zirm::config
