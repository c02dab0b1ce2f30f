/*
 * Tests to_value: one document covers every scalar kind inside an array and an inline table, and a
 * set of cases checks that numbers the tree cannot hold are refused with the expected message and
 * span.
 */
#include "toml/value.h"

#include <gtest/gtest.h>

namespace zirm::toml {
namespace {

TEST(TomlValueTree, HoldsTheDocumentsValues) {
  std::string text = "b = [1, 2.5, true]\na = {y = 'x', x = 1979-05-27T07:32:00Z}\n";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.ok());
  auto v = to_value(doc.value());
  ASSERT_TRUE(v.ok()) << v.error().message;
  Table a{{"x", Value::datetime("1979-05-27T07:32:00Z")}, {"y", Value::string("x")}};
  Table expected{{"a", Value(a)}, {"b", Value(Array{Value(int64_t{1}), Value(2.5), Value(true)})}};
  // The inline table written as y then x equals the expected map, so key order in the text does
  // not matter.
  EXPECT_EQ(v.value(), Value(expected));
  // "a" comes first although "b" was written first: tables yield keys in ascending byte order.
  EXPECT_EQ(v->table().begin()->first, "a");
}

TEST(TomlValueTree, RefusesNumbersItCannotHold) {
  struct Case {
    const char* text;
    const char* error;
    const char* at;
  } cases[] = {
      {"a = 9223372036854775808", "integer `9223372036854775808` is beyond the signed 64-bit range",
       "9223372036854775808"},
      {"a = [0x1_0000_0000_0000_0000_0000_0000_0000_0000]", "integer number overflowed",
       "0x1_0000_0000_0000_0000_0000_0000_0000_0000"},
      {"t.u = 1e999", "floating-point number overflowed", "1e999"},
  };
  // Each case is valid TOML, so parsing must succeed and only conversion may fail.
  for (const Case& c : cases) {
    std::string text = c.text;
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.ok()) << c.text;
    auto v = to_value(doc.value());
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().message, c.error);
    // The span must cover the number's literal alone, not its key or the brackets around it.
    EXPECT_EQ(text.substr(v.error().span.begin, v.error().span.size()), c.at);
  }
}

}  // namespace
}  // namespace zirm::toml
