/*
 * Checks the three provider-message helpers against JSON lists parsed from text: the serialized
 * user role, detection of content that is neither a string nor null, and the backward search for
 * the last user message or call output.
 */
#include "journal/provider_messages.h"

#include <gtest/gtest.h>

namespace zirm::journal {
namespace {

// Parses a top-level JSON array for a case.
std::vector<json::Value> parse_list(std::string_view text) {
  auto v = json::parse_text(text);
  EXPECT_TRUE(v.ok()) << text;
  // A parse failure is already recorded as a test failure. Returning an empty list lets the
  // remaining expectations still run.
  return v.ok() ? v->as_array() : std::vector<json::Value>{};
}

TEST(ProviderMessages, UserRole) { EXPECT_EQ(json::to_text(json_user_role()), "\"user\""); }

TEST(ProviderMessages, StructuredContent) {
  struct Case {
    const char* messages;
    bool structured;
  };
  // Non-object elements and objects without "content" never count. Null content does not count,
  // but false does, even when a later message has string content.
  const Case cases[] = {
      {"[]", false},
      {R"([{"role":"user","content":"hi"},{"role":"assistant","content":null}])", false},
      {R"([{"role":"user"},"bare",[1],{"content":"x"}])", false},
      {R"([{"content":"a"},{"content":[{"type":"text","text":"b"}]}])", true},
      {R"([{"content":{"x":1}}])", true},
      {R"([{"content":3}])", true},
      {R"([{"content":false},{"content":"late"}])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(any_structured_content(parse_list(c.messages)), c.structured) << c.messages;
  }
}

TEST(ProviderMessages, StartOfTheAssistantTurn) {
  const std::string user = R"({"role":"user","content":"q"})";
  const std::string assistant = R"({"role":"assistant","content":"a"})";
  const std::string call = R"({"type":"function_call","name":"f"})";
  const std::string output = R"({"type":"function_call_output","output":"o"})";
  struct Case {
    std::string items;
    std::optional<size_t> found;
  };
  // Each case is traced from the end of the list. In the second case the call output at 2 is later
  // than the user message at 0. In the fifth, "User", "user " and an array-valued type all fail
  // the exact match. In the last, the role qualifies the item although its type is function_call.
  const std::vector<Case> cases = {
      {"[" + user + "," + assistant + "," + call + "," + call + "]", 0},
      {"[" + user + "," + call + "," + output + "," + call + "]", 2},
      {"[" + assistant + "," + call + "]", std::nullopt},
      {"[]", std::nullopt},
      {R"([{"role":"User"},{"role":"user "},{"type":["function_call_output"]},{"role":"tool"}])",
       std::nullopt},
      {R"([{"role":"user","type":"function_call"},{"role":"tool"}])", 0},
  };
  // The streamed case text names the failing list.
  for (const auto& c : cases)
    EXPECT_EQ(rfind_user_or_call_output(parse_list(c.items)), c.found) << c.items;
}

}  // namespace
}  // namespace zirm::journal
