/*
 * Table-driven checks of normalize_tool_call and check_batch_envelope. Each case pairs input JSON
 * text with the expected result: the normalized call as JSON text, or the refusal text built by
 * integrity(). A loop turns each outcome into one string and compares it, so a success and a
 * refusal fit in the same column.
 */
#include "verify/tool_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "session/session_test_support.h"

namespace zirm::verify {
namespace {

using ::zirm::session::testing::integrity;
using ::zirm::session::testing::outcome;

// On unparsable fixture text this records a non-fatal failure and returns a default value, so one
// bad case fails alone and the loop goes on.
json::Value parse(std::string_view text) {
  auto v = json::parse_text(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

TEST(ToolWire, NormalizesEveryProviderCallShape) {
  struct Case {
    const char* call;
    std::string expected;  // normalized JSON text, or the refusal
  };
  // Traced normalizations: trailing space after argument text still parses to an object; a missing
  // id becomes ""; call_id "c1" beats id "fc_1"; a non-text call_id 7 gives "" rather than falling
  // back to id "c1"; "input" is taken and "arguments":"x" ignored; a null "function" lets the
  // top-level name through with its spaces kept. A name of only whitespace, including an
  // ideographic space, counts as absent, and malformed argument text passes the parser's own
  // message through.
  const Case cases[] = {
      {R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\": \"a\"} "}})",
       R"({"function":{"arguments":{"path":"a"},"name":"read"},"id":"c1"})"},
      {R"({"function":{"name":"read","arguments":{"path":"a"}}})",
       R"({"function":{"arguments":{"path":"a"},"name":"read"},"id":""})"},
      {R"({"type":"function_call","id":"fc_1","call_id":"c1","name":"read","arguments":"{}"})",
       R"({"function":{"arguments":{},"name":"read"},"id":"c1"})"},
      {R"({"call_id":7,"id":"c1","name":"read","arguments":{}})",
       R"({"function":{"arguments":{},"name":"read"},"id":""})"},
      {R"({"name":"read","input":{"q":1},"arguments":"x"})",
       R"({"function":{"arguments":{"q":1},"name":"read"},"id":""})"},
      {R"({"function":null,"name":" read ","arguments":{}})",
       R"({"function":{"arguments":{},"name":" read "},"id":""})"},
      {R"({"name":"read","arguments":"[1]"})",
       integrity("tool arguments must be a normalized object")},
      {R"({"name":"read"})", integrity("tool arguments must be a normalized object")},
      {R"({"name":"read","arguments":"{"})",
       integrity("EOF while parsing an object at line 1 column 1")},
      {R"({"name":" \u3000","arguments":{}})", integrity("tool function name is absent")},
      {R"({"function":"read"})", integrity("tool function name is absent")},
      {R"(["read"])", integrity("tool function name is absent")},
  };
  // Successes are compared by canonical JSON text, refusals by their debug text.
  for (const Case& c : cases) {
    auto n = normalize_tool_call(parse(c.call));
    EXPECT_EQ(n.ok() ? json::to_text(n.value()) : n.error().debug(), c.expected) << c.call;
  }
}

// chat_ab gives its first call's arguments as text and its second as an object, yet both match the
// normalized calls. In items, the last function_call_output starts the tail, so only the c2 call
// forms the envelope.
TEST(ToolWire, BatchCallsMustMatchTheRetainedEnvelope) {
  const std::string a = R"({"function":{"arguments":{},"name":"a"},"id":"c1"})";
  const std::string b = R"({"function":{"arguments":{},"name":"b"},"id":"c2"})";
  const std::string anon = R"({"function":{"arguments":{},"name":"a"},"id":""})";
  const std::string chat_ab =
      R"([{"role":"user","content":"x"},{"role":"assistant","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"b","arguments":{}}}]}])";
  const std::string chat_anon =
      R"([{"role":"assistant","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"a","arguments":{}}}]}])";
  const std::string items =
      R"([{"role":"user","content":"x"},{"type":"function_call","call_id":"c1","name":"a","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"c1","output":"o"},{"type":"reasoning"},)"
      R"({"type":"function_call","call_id":"c2","name":"b","arguments":"{}"}])";
  struct Case {
    std::optional<std::string> format;
    std::string calls;
    std::string messages;
    std::string expected;
  };
  // Duplicate empty ids pass only under "ollama". Matching is strict on count and order: [a] and
  // [b,a] both fail against the two-call chat_ab. A call with an extra "type" key is not in
  // normalized form. A missing format is refused even for valid calls. "OpenAI" does not get the
  // ollama exemption, so its anonymous call meets the id refusal.
  const Case cases[] = {
      {"openai", "[" + a + "," + b + "]", chat_ab, "ok"},
      {"anthropic", "[" + a + "," + b + "]", chat_ab, "ok"},
      {"ollama", "[" + anon + "," + anon + "]", chat_anon, "ok"},
      {"responses", "[" + b + "]", items, "ok"},
      {std::nullopt, "[" + a + "]", chat_ab,
       integrity("tool batch has no recorded provider format")},
      {"openai", "[]", chat_ab, integrity("tool calls are not in the normalized admission shape")},
      {"openai", R"([{"function":{"arguments":{},"name":"a"},"id":"c1","type":"function"}])",
       chat_ab, integrity("tool calls are not in the normalized admission shape")},
      {"openai", "[" + anon + "," + anon + "]", chat_anon,
       integrity("tool correlation IDs must be nonempty and unique")},
      {"openai", "[" + a + "," + a + "]", chat_ab,
       integrity("tool correlation IDs must be nonempty and unique")},
      {"openai", "[" + a + "]", "[]", integrity("batch assistant envelope is absent")},
      {"openai", "[" + a + "]", R"([{"role":"user","tool_calls":[]}])",
       integrity("batch must end at its assistant tool calls")},
      {"openai", "[" + a + "]", R"([{"role":"assistant","content":"x"}])",
       integrity("batch assistant calls are absent")},
      {"openai", "[" + a + "]", chat_ab,
       integrity("batch calls differ from the retained assistant envelope")},
      {"openai", "[" + b + "," + a + "]", chat_ab,
       integrity("batch calls differ from the retained assistant envelope")},
      {"responses", "[" + a + "," + b + "]", items,
       integrity("batch calls differ from the retained assistant envelope")},
      {"gemini", "[" + a + "]", chat_ab, integrity("unsupported tool wire format")},
      {"OpenAI", "[" + anon + "]", chat_anon,
       integrity("tool correlation IDs must be nonempty and unique")},
  };
  // Every fixture here is a JSON array, read as a vector.
  for (const Case& c : cases) {
    std::vector<json::Value> calls = parse(c.calls).as_array();
    std::vector<json::Value> messages = parse(c.messages).as_array();
    EXPECT_EQ(outcome(check_batch_envelope(c.format, calls, messages)), c.expected)
        << c.format.value_or("<none>") << " " << c.calls;
  }
}

}  // namespace
}  // namespace zirm::verify
