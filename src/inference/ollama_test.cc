/*
 * Tests the Ollama request body text, the fold of streamed records into the terminal one for
 * well-formed and malformed bodies, reply extraction from the folded record, and that folding work
 * grows linearly with the body.
 */
#include "inference/internal/ollama.h"

#include <gtest/gtest.h>

namespace zirm::inference {
namespace {

// Turns either outcome into one comparable text: the folded record as compact JSON, or "error: "
// followed by the error's display.
std::string fold(std::string_view body) {
  auto r = fold_ollama_stream(body);
  return r.ok() ? json::to_text(r.value()) : "error: " + r.error().display();
}

TEST(Ollama, RequestBodiesAreCompactAndSorted) {
  ChatRequest request{{{"system", "be \"brief\""}, {"user", "hi"}}, std::nullopt};
  // Keys come out sorted with no spaces, and quotes inside content are escaped; the absent limit
  // gives "options":null.
  EXPECT_EQ(
      ollama_request_body("llama3", request),
      R"({"messages":[{"content":"be \"brief\"","role":"system"},{"content":"hi","role":"user"}],)"
      R"("model":"llama3","options":null,"stream":true})");
  request.max_tokens = 64;
  EXPECT_EQ(
      ollama_request_body("m", request),
      R"({"messages":[{"content":"be \"brief\"","role":"system"},{"content":"hi","role":"user"}],)"
      R"("model":"m","options":{"num_predict":64},"stream":true})");
}

// In the first case, the CRLF ending is trimmed, three records' content joins to "Hello", and the
// terminal's other members survive. In the third case, a null message, error or content counts as
// absent, leaving the content empty.
TEST(Ollama, RecordsFoldIntoTheTerminalOne) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"message\":{\"content\":\"Hel\"},\"done\":false}\n{\"message\":{\"content\":\"lo\"},"
       "\"done\":false}\r\n"
       "{\"message\":{\"content\":\"\",\"role\":\"assistant\"},\"done\":true,\"eval_count\":2}",
       R"({"done":true,"eval_count":2,"message":{"content":"Hello","role":"assistant"}})"},
      {"{\"message\":{\"content\":\"a\"},\"done\":false}\n{\"done\":true}\n\n  \n",
       R"({"done":true,"message":{"content":"a"}})"},
      {"{\"message\":null,\"error\":null,\"done\":false}\n{\"message\":{\"content\":null},\"done\":"
       "true}\n",
       R"({"done":true,"message":{"content":""}})"},
      {"", "error: Ollama stream ended before done"},
      {"{\"done\":false}\n", "error: Ollama stream ended before done"},
      // Blank lines, spaces and a lone carriage return are counted: the bad record is number 4.
      {"{\"done\":false}\n\n  \r\n{oops\n",
       "error: invalid Ollama stream record 4: key must be a string at line 1 column 2"},
      {"{\"done\":true}\n{\"done\":true}\n",
       "error: Ollama stream continued after its terminal frame"},
      {"{\"done\":true}\n{bad\n",
       "error: invalid Ollama stream record 2: key must be a string at line 1 column 2"},
      {"[1]\n", "error: Ollama stream frame is not an object"},
      {"{\"error\":\"model not found\",\"done\":true}\n",
       "error: Ollama response error: model not found"},
      {"{\"error\":{\"code\":1},\"done\":true}\n", R"(error: Ollama response error: {"code":1})"},
      {"{\"message\":\"x\",\"done\":false}\n", "error: Ollama stream message is not an object"},
      {"{\"message\":null,\"done\":true}\n", "error: Ollama stream message is not an object"},
      {"{\"message\":{\"content\":5},\"done\":false}\n",
       "error: Ollama stream content is not a string"},
      {"{\"done\":\"true\"}\n", "error: Ollama stream frame has no boolean done marker"},
      {"{}\n", "error: Ollama stream frame has no boolean done marker"},
      {"{\"done\":true}\xC3",
       "error: invalid Ollama stream UTF-8: incomplete utf-8 byte sequence from index 13"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(fold(body), expected) << body;
  // A provider's error text is classed as ObservedProviderError, even without a trailing line
  // feed.
  EXPECT_EQ(fold_ollama_stream("{\"error\":\"x\",\"done\":true}").error().kind(),
            ErrorKind::ObservedProviderError);
}

TEST(Ollama, TheReplyTakesCountsFromTheTerminalRecord) {
  auto reply = [](std::string_view body) {
    return ollama_reply(fold_ollama_stream(body).value(), "asked");
  };
  // "other" is ignored in favour of the asked model, and the think block goes to reasoning,
  // leaving "Hello". 4294967296 is 2 to the 32nd, whose low 32 bits are 0.
  ChatReply r =
      reply(R"({"model":"other","message":{"content":"<think>plan</think>Hello"},"done":true,)"
            R"("prompt_eval_count":4294967296,"eval_count":5})");
  EXPECT_EQ(r.content, "Hello");
  EXPECT_EQ(r.model_id, "asked");
  EXPECT_EQ(r.token_usage, (TokenUsage{0, 5}));
  // 12.0 has a fraction part, so no usage is reported even though eval_count is fine.
  EXPECT_FALSE(
      reply(R"({"done":true,"prompt_eval_count":12.0,"eval_count":5})").token_usage.has_value());
  // A missing prompt count also leaves usage empty.
  EXPECT_FALSE(reply(R"({"done":true,"eval_count":5})").token_usage.has_value());
}

// One cursor over the body: the line split looks at each byte once and the JSON reader sees each
// record once, so 100,000 records cost a constant amount per byte.
TEST(Ollama, FoldingIsLinearInTheBody) {
  std::string body;
  // Every record adds one "x", so the folded content is 100000 bytes long.
  for (int i = 0; i < 100000; ++i) body += "{\"message\":{\"content\":\"x\"},\"done\":false}\n";
  body += "{\"done\":true}";
  FoldWork work;
  auto r = fold_ollama_stream(body, &work);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().as_object().at("message").as_object().at("content").as_string().size(),
            100000u);
  // Every byte, line feeds included, is counted once by the split.
  EXPECT_EQ(work.searched, body.size());
  // Only trimmed non-empty lines reach the parser, so its count cannot exceed the body.
  EXPECT_LE(work.parsed, body.size());
}

}  // namespace
}  // namespace zirm::inference
