/*
 * Checks the record engine on small records. It covers which rows each Writing leaves out or
 * writes as null, what the object and array forms read into, and how refusals are worded and
 * positioned. It also checks that to_value equals the value the written text parses back as.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zirm::json {
namespace {

using fields::field;
using fields::optional;
using fields::Writing;

struct Crew {
  std::string name;
  uint32_t size = 3;
  std::optional<std::string> label;
  std::optional<Value> note;
  uint64_t spares = 0;
};

// Each row tests one rule. name is required, size keeps its default 3, label is left out when
// unset, note is written as null when unset, and spares is omitted while it is 0.
constexpr Field kCrewFields[] = {
    field<&Crew::name>("name", kText).required(),
    field<&Crew::size>("size", kU32),
    optional<&Crew::label>("label", kText),
    optional<&Crew::note>("note", kAny).writing(Writing::Always),
    field<&Crew::spares>("spares", kU64).writing(Writing::WhenNotDefault),
};
constexpr std::string_view kCrewName = "struct Crew";
constexpr auto kCrew = record<Crew, kCrewFields, kCrewName>();

struct One {
  bool on = false;
};
constexpr Field kOneFields[] = {field<&One::on>("on", kBool).required()};
constexpr std::string_view kOneName = "struct One";
constexpr auto kOne = record<One, kOneFields, kOneName>();

struct Tag {
  std::optional<std::string> label;
};
constexpr Field kTagFields[] = {optional<&Tag::label>("label", kText)};
constexpr std::string_view kTagName = "struct Tag";
constexpr auto kTag = record<Tag, kTagFields, kTagName>();

std::string written(const Crew& c) {
  std::string out;
  write(kCrew, c, out);
  return out;
}

TEST(JsonRecord, RowsSayWhatIsWrittenAndWhatAnAbsentFieldGives) {
  Crew c;
  c.name = "a\"b";
  EXPECT_EQ(written(c), R"({"name":"a\"b","size":3,"note":null})");
  c.label = "x";
  c.note = Value(uint64_t{7});
  c.spares = 2;
  EXPECT_EQ(written(c), R"({"name":"a\"b","size":3,"label":"x","note":7,"spares":2})");
  // A record none of whose fields is written is still an object.
  for (const auto& [tag, text] :
       {std::pair{Tag{}, "{}"}, std::pair{Tag{"x"}, R"({"label":"x"})"}}) {
    std::string out;
    write(kTag, tag, out);
    EXPECT_EQ(out, text);
  }

  struct Case {
    std::string_view text;
    std::string shown;  // the record written back, or the error
  };
  // The array form follows row order, so its null leaves label unset and [1] becomes note.
  // Positions are where reading stopped: column 10 is the closing brace of the missing-name case,
  // and column 2 is the ']' of the empty array.
  const Case cases[] = {
      {R"({"name":"n"})", R"({"name":"n","size":3,"note":null})"},
      {R"(["n", 4, null, [1], 9])", R"({"name":"n","size":4,"note":[1],"spares":9})"},
      {R"({"label":null,"name":"n","note":null})", R"({"name":"n","size":3,"note":null})"},
      {R"({"size":1})", "missing field `name` at line 1 column 10"},
      {"[]", "invalid length 0, expected struct Crew with 5 elements at line 1 column 2"},
      {R"({"name":"n","size":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"name":"n","x":1})",
       "unknown field `x`, expected one of `name`, `size`, `label`, `note`, `spares` at line 1 "
       "column 15"},
  };
  for (const Case& k : cases) {
    auto r = read_text(kCrew, k.text);
    EXPECT_EQ(r.ok() ? written(*r) : r.error().display(), k.shown) << k.text;
  }
  // With a single field the length text uses the singular "element".
  EXPECT_EQ(read_text(kOne, "[]").error().display(),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonRecord, AValueIsWhatItsWrittenTextReadsBackAs) {
  Crew c;
  c.name = "n";
  // A negative integer and a float in note extend the comparison beyond unsigned values.
  c.note = Value(Array{Value(int64_t{-1}), Value(2.5)});
  c.spares = 1;
  auto parsed = parse_text(written(c));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(to_value(kCrew, c), *parsed);
  // With note unset it is still written as null, so to_value must also hold a null member for it.
  c.note.reset();
  EXPECT_EQ(to_value(kCrew, c), parse_text(written(c)).value());
}

}  // namespace
}  // namespace zirm::json
