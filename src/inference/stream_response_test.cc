/*
 * Tests decode_response and completion_reply on literal bodies. The cases cover a stream built
 * from event_line chunks, a table of bodies each paired with the one result it must give,
 * tool-call cleanup, and reading a completion into a reply. outcome flattens a result to either
 * its JSON text or "error: " plus the message, so one string comparison covers both successes and
 * failures.
 */
#include "inference/internal/stream_response.h"

#include <gtest/gtest.h>

namespace zirm::inference {
namespace {

std::string event_line(std::string_view chunk) { return "data: " + std::string(chunk) + "\n"; }

// There are three chunks: content split as "Hel" and "lo", with finish_reason stop on the second,
// then a choiceless chunk that carries only usage. kDone ends the stream.
const std::string kHello =
    event_line(
        R"({"id":"r1","model":"m","choices":[{"delta":{"role":"assistant","content":"Hel"}}]})") +
    event_line(
        R"({"id":"r1","model":"m","choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})") +
    event_line(R"({"id":"r1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
const std::string kDone = event_line("[DONE]");

std::string outcome(std::string_view body) {
  DecodedResponse r = decode_response(body);
  return r.completion.ok() ? json::to_text(r.completion.value())
                           : "error: " + r.completion.error().display();
}

TEST(StreamResponse, ACompleteStreamBecomesOneCompletion) {
  DecodedResponse r = decode_response(kHello + kDone);
  ASSERT_TRUE(r.completion.ok()) << r.completion.error().display();
  // The content parts are joined to "Hello", id and model come from the chunks, and the expected
  // text has its keys in sorted order.
  EXPECT_EQ(
      json::to_text(r.completion.value()),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
      R"("id":"r1","model":"m","usage":{"completion_tokens":2,"prompt_tokens":3}})");
  // The usage chunk's prompt_tokens 3 and completion_tokens 2 come back on the result.
  EXPECT_EQ(r.usage, (TokenUsage{3, 2}));
  // The last line may lack its line end.
  EXPECT_EQ(outcome(kHello + "data: [DONE]"), outcome(kHello + kDone));
}

TEST(StreamResponse, EachFailureHasItsOneError) {
  const std::string stop = event_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const std::string call0 =
      event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})");
  const std::string call2 =
      event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"g"}}]}}]})");
  // Empty and blank bodies take the stream path, since neither starts with { or [, and they fail
  // for lacking [DONE]. kDone alone finishes with no choice. call0 followed by stop is a tool
  // batch ending in stop. In call0 then call2, index 2 meets expected index 1. The "cut" data line
  // breaks the protocol only in the unterminated last line, so the missing [DONE] wins there,
  // while the complete "{bad" line wins over it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: OpenAI stream ended before [DONE]"},
      {" \n\t\n", "error: OpenAI stream ended before [DONE]"},
      {kHello, "error: OpenAI stream ended before [DONE]"},
      {kDone, "error: OpenAI stream contained no choice"},
      {event_line(R"({"choices":[{"delta":{"content":"x"}}]})") + kDone,
       "error: OpenAI stream has no finish reason"},
      // A provider error wins even without [DONE].
      {kHello + event_line(R"({"error":{"code":429,"message":"slow"}})"),
       R"(error: OpenAI stream returned 429: {"code":429,"message":"slow"})"},
      // A recorded violation wins over the missing [DONE] only when a complete line recorded it.
      {kHello + event_line("{bad"), "error: OpenAI stream has a malformed data frame"},
      {kHello + "data: {\"choices\":[{\"delta\":{\"content\":\"cut",
       "error: OpenAI stream ended before [DONE]"},
      {call0 + stop + kDone, "error: streamed tool batch did not finish with tool_calls"},
      {event_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + kDone,
       "error: stream finished tool_calls without any calls"},
      {call0 + call2 + event_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
           kDone,
       "error: streamed tool call indices have a gap"},
      // Cut inside a character: before [DONE] it is a cut stream, after it invalid UTF-8.
      {kHello + "data: \xC3", "error: OpenAI stream ended before [DONE]"},
      {kHello + kDone + "\xC3", "error: OpenAI stream has invalid UTF-8"},
      {kHello + "\xFF\n" + kDone, "error: OpenAI stream has invalid UTF-8"},
      // The JSON path.
      {R"( {"object":"error","message":"no"})",
       R"(error: OpenAI stream error: {"message":"no","object":"error"})"},
      {R"({"error":{"code":"503"}})", R"(error: OpenAI stream returned 503: {"code":"503"})"},
      {"{\"id\":\"x\"}\xC3", "error: OpenAI response has invalid UTF-8"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {R"({"choices":[],"whatever":1})", R"({"choices":[],"whatever":1})"},
  };
  // In kHello plus "data: " and byte 0xC3, the body ends inside a character, so the cut stands.
  // After kDone the same byte gives no cut but sets invalid UTF-8. Byte 0xFF before a newline is a
  // bad byte mid-body, so the prefix stops before kDone, yet invalid UTF-8 is reported rather than
  // a cut. On the JSON path a leading space is skipped, an error object with a string code still
  // yields 503, and a body with empty choices passes through unchanged.
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(body), expected) << body;

  // A missing [DONE] has the StreamCut kind rather than being a plain error.
  EXPECT_EQ(decode_response(kHello).completion.error().kind(), ErrorKind::StreamCut);
  // Usage counts are reported although the stream failed; never on the JSON path.
  EXPECT_EQ(decode_response(kHello).usage, (TokenUsage{3, 2}));
  // A JSON body that holds usage still yields no usage, because decode_response leaves it empty on
  // that path.
  EXPECT_FALSE(
      decode_response(R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})").usage.has_value());
}

TEST(StreamResponse, ToolCallsAreCleanedUpOnlyWhenWellFormed) {
  // Builds one tool-call chunk at the given index; an empty id is left out of the delta.
  auto call = [](int index, std::string_view id, std::string_view name,
                 std::string_view arguments) {
    json::Object function{{"name", json::Value(std::string(name))},
                          {"arguments", json::Value(std::string(arguments))}};
    json::Object c{{"index", json::Value(uint64_t(index))},
                   {"function", json::Value(std::move(function))}};
    if (!id.empty()) c.emplace("id", json::Value(std::string(id)));
    return event_line(R"({"choices":[{"delta":{"tool_calls":[)" +
                      json::to_text(json::Value(std::move(c))) + "]}}]}");
  };
  // Index 0 has a padded name and blank arguments, 1 has spaced object arguments, 2 has truncated
  // JSON, 3 has a blank name and 4 has an array. Finishing with length is allowed for a tool
  // batch.
  std::string body =
      call(0, "a", " read ", "  ") + call(1, "", "write", "{ \"b\" : [1, 2],\n \"a\": null }") +
      call(2, "", "edit", "{\"path\":\"x") + call(3, "", "  ", "{}") + call(4, "", "ls", "[1]") +
      event_line(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") + kDone;
  // Only calls 0 and 1 are cleaned. " read " becomes read with "{}", and call 1's arguments are
  // compacted with sorted keys. Calls 2, 3 and 4 keep both fields as sent because one field is
  // bad. content is still present as an empty string.
  EXPECT_EQ(
      outcome(body),
      R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"","role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{}","name":"read"},"id":"a","type":"function"},)"
      R"({"function":{"arguments":"{\"a\":null,\"b\":[1,2]}","name":"write"},"type":"function"},)"
      R"({"function":{"arguments":"{\"path\":\"x","name":"edit"},"type":"function"},)"
      R"({"function":{"arguments":"{}","name":"  "},"type":"function"},)"
      R"({"function":{"arguments":"[1]","name":"ls"},"type":"function"}]}}]})");
}

TEST(StreamResponse, TheReplyReadsContentModelAndUsage) {
  auto reply = [](std::string_view completion) {
    // Each completion is read with "asked" as the requested model.
    return completion_reply(json::parse_text(completion).value(), "asked");
  };
  ChatReply r =
      reply(R"({"choices":[{"message":{"content":"<think>plan</think> Hi "}}],"model":"served",)"
            R"("usage":{"prompt_tokens":4294967296,"completion_tokens":5}})");
  // The test expects the think block and the outer spaces to be gone from the content.
  EXPECT_EQ(r.content, "Hi");
  EXPECT_EQ(r.model_id, "served");
  // A prompt_tokens of 4294967296, which is 2^32, is expected to come back as 0, while
  // completion_tokens keeps 5.
  EXPECT_EQ(r.token_usage, (TokenUsage{0, 5}));
  // Empty choices give empty content, a non-string model falls back to "asked", and usage lacking
  // completion_tokens gives no usage.
  ChatReply empty = reply(R"({"choices":[],"model":7,"usage":{"prompt_tokens":1}})");
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(empty.model_id, "asked");
  EXPECT_FALSE(empty.token_usage.has_value());
  // A choice without a message also gives empty content.
  EXPECT_EQ(reply(R"({"choices":[{}]})").content, "");
  // A prompt_tokens written as 1.0 is not accepted as a count.
  EXPECT_FALSE(
      reply(R"({"usage":{"prompt_tokens":1.0,"completion_tokens":1}})").token_usage.has_value());
}

}  // namespace
}  // namespace zirm::inference
