/*
 * Tests for OpenAiStreamDecoder, driven through push_bytes and feed with server-sent-event bodies
 * built line by line. They check that any split of a body decodes like the whole body, and that
 * the first protocol violation and the first provider error are what get recorded. They also check
 * that invalid chunks still yield their text and usage, that tool-call fragments join by index,
 * and that the line split and parse counters grow linearly. The last test compares the one-pass
 * chunk reader with the general JSON reader by rendering each decoder's whole state as one string.
 */
#include "inference/internal/sse_decoder.h"

#include <gtest/gtest.h>

#include "inference/internal/stream_response.h"
#include "json/json.h"

namespace zirm::inference {
namespace {

// The recorded errors and text of a decoder fed `body` at once.
struct Seen {
  // An empty string means no error of that kind was recorded, so a case that expects "" asserts
  // that the body passed every check.
  std::string protocol, provider, content, reasoning;
  bool choice_seen = false;
};
// The deltas that push_bytes returns are dropped here; only the text and validation state the
// decoder kept are read.
Seen decode(std::string_view body) {
  OpenAiStreamDecoder d;
  d.push_bytes(body);
  const StreamValidation& v = d.validation();
  return {v.protocol_error ? v.protocol_error->display() : "",
          v.provider_error ? v.provider_error->display() : "", d.content(), d.reasoning(),
          v.choice_seen};
}

// The space after "data:" is harmless because push_line trims the payload, and the trailing line
// feed makes every frame a complete line that needs no later push.
std::string event_line(std::string_view chunk) { return "data: " + std::string(chunk) + "\n"; }

// The body covers the line forms push_line must tell apart. It has a CRLF event line, a blank line
// that resets the event, and "data:" with no space. It has a "\r\r\n" ending, which
// without_line_end strips as a whole. It also has a comment line, an "id:" line, "Data:" (the
// prefix match is case-sensitive) and "data :" (the colon is not at the prefix), all of which are
// ignored.
TEST(Sse, PiecesSplitAnywhereDecodeAsTheWhole) {
  std::string body =
      "event: x\r\n\r\n" + event_line(R"({"id":"a","choices":[{"delta":{"content":"héllo "}}]})") +
      "data:" + R"({"id":"a","choices":[{"delta":{"reasoning":"r","content":"wörld"}}]})" +
      "\r\r\n" + ": comment\nid: 7\nData: ignored\ndata : ignored\n" + event_line("[DONE]");
  OpenAiStreamDecoder whole;
  std::vector<StreamDelta> expected = whole.push_bytes(body);
  EXPECT_EQ(whole.content(), "héllo wörld");
  EXPECT_EQ(whole.reasoning(), "r");
  EXPECT_TRUE(whole.done());
  // Within one chunk, reasoning comes before content whatever the JSON key order, because harvest
  // and fast_chunk take the reasoning members first.
  EXPECT_EQ(expected, (std::vector<StreamDelta>{{DeltaKind::Content, "héllo "},
                                                {DeltaKind::Reasoning, "r"},
                                                {DeltaKind::Content, "wörld"}}));
  // Step 1 cuts inside the two-byte é and ö and between \r and \n. Only whole lines reach
  // push_line because buffer_ carries the unfinished piece, so UTF-8 checks always see complete
  // strings.
  for (size_t step : {1, 2, 3, 7, 50}) {
    OpenAiStreamDecoder pieces;
    std::vector<StreamDelta> got;
    for (size_t at = 0; at < body.size(); at += step) {
      for (StreamDelta& d : pieces.push_bytes(std::string_view(body).substr(at, step)))
        got.push_back(std::move(d));
    }
    EXPECT_EQ(got, expected) << step;
    EXPECT_EQ(pieces.content(), whole.content());
    EXPECT_TRUE(pieces.done());
    // Only the two JSON frames are counted: "[DONE]" returns before frames is incremented.
    EXPECT_EQ(pieces.validation().frames, 2u);
    EXPECT_FALSE(pieces.validation().protocol_error.has_value());
  }
}

// Each body goes to a fresh decoder, and record_protocol keeps only the first error, so each
// expected text is the first check the body fails.
TEST(Sse, ChunkShapesRecordTheirFirstViolation) {
  // The smallest tail that passes validate: one choice with an empty delta.
  const std::string ok = R"("choices":[{"delta":{}}])";
  const std::pair<std::string, std::string> cases[] = {
      {event_line("[DONE]") + event_line("{" + ok + "}"), "OpenAI stream sent data after [DONE]"},
      {event_line("[DONE]") + event_line("[DONE]"), "OpenAI stream sent data after [DONE]"},
      {"data:   \n", "OpenAI stream has a malformed data frame"},
      {event_line("{\"choices\":[]} x"), "OpenAI stream has a malformed data frame"},
      {event_line(R"({"id":"a",)" + ok + "}") + event_line(R"({"id":"bb",)" + ok + "}"),
       "stream changed response ID at data frame 2 (1-byte value became 2-byte value)"},
      {event_line(R"({"model":"m",)" + ok + "}") + event_line(R"({"model":"n",)" + ok + "}"),
       "stream changed response model at data frame 2 (1-byte value became 1-byte value)"},
      {event_line(R"({"id":"",)" + ok + "}"), "stream has invalid response ID"},
      {event_line(R"({"model":5,)" + ok + "}"), "stream has invalid response model"},
      {event_line(R"({"usage":[],)" + ok + "}"), "invalid stream usage object"},
      {event_line(R"({"choices":{}})"), "stream chunk has no choices array"},
      {event_line(R"({})"), "stream chunk has no choices array"},
      {event_line(R"({"choices":[{"delta":{}},{"delta":{}}]})"),
       "multiple streamed choices are unsupported"},
      {event_line(R"({"choices":[{"index":1,"delta":{}}]})"), "streamed choice index is not zero"},
      {event_line(R"({"choices":[{"index":0.0,"delta":{}}]})"),
       "streamed choice index is not zero"},
      {event_line(R"({"choices":[{"delta":null}]})"), "streamed choice has no delta object"},
      {event_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
           event_line(R"({"choices":[{"delta":{"content":""}}]})"),
       "stream changed a choice after its finish reason"},
      {event_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
           event_line(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
       "stream changed finish reason"},
      {event_line(R"({"choices":[{"delta":{},"finish_reason":""}]})"),
       "stream has invalid finish reason"},
      {event_line(R"({"choices":[{"delta":{"reasoning":7}}]})"),
       "streamed text delta has an invalid shape"},
      {event_line(R"({"choices":[{"delta":{"role":"user"}}]})"),
       "streamed choice has a non-assistant role"},
      {event_line(R"({"choices":[{"delta":{"tool_calls":{}}}]})"),
       "streamed tool calls are not an array"},
      {event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"),
       "streamed tool call has no integer index"},
      {event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]})") +
           event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":""}]}}]})"),
       "stream changed tool-call ID"},
      {event_line(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"},{"index":0,"id":"b"}]}}]})"),
       "stream changed tool-call ID"},
      {event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":3}]}}]})"),
       "stream has invalid tool-call ID"},
      {event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"x"}]}}]})"),
       "streamed tool call is not a function"},
      {event_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":[]}]}}]})"),
       "streamed tool function is not an object"},
      {event_line(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":1}}]}}]})"),
       "streamed function fragment is not a string"},
      // Null members count as absent everywhere.
      {event_line(
           R"({"id":null,"usage":null,"choices":[{"index":null,"delta":{"content":null,"role":null,"tool_calls":null}}]})"),
       ""},
      {event_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
           event_line(R"({"choices":[{"delta":{"content":null}}]})"),
       ""},
  };
  // Three cases are worth tracing. "data:   " trims to an empty payload, which fails to parse. The
  // second "[DONE]" is reported because done_ is tested before the payload is compared. In the
  // identity messages, "frame 2" is s.frames after the second frame's increment, and the byte
  // counts are the old and new lengths, 1 and 2 for "a" and "bb".
  for (const auto& [body, message] : cases) EXPECT_EQ(decode(body).protocol, message) << body;

  // The kinds the retry policy and the exchanges tell apart.
  OpenAiStreamDecoder d;
  d.push_bytes(event_line(R"({"id":"a",)" + ok + "}") + event_line(R"({"id":"bb",)" + ok + "}"));
  // stream_identity gives IdentityChanged only when a second non-empty text differs from the
  // first; the empty-ID case goes through identity and is a plain Unsupported.
  EXPECT_EQ(d.validation().protocol_error->kind(), ErrorKind::IdentityChanged);
  OpenAiStreamDecoder u;
  u.push_bytes(event_line(R"({"choices":5})"));
  EXPECT_EQ(u.validation().protocol_error->kind(), ErrorKind::Unsupported);
}

// harvest runs after validate whatever validate returned, so a chunk that breaks a rule still adds
// its text and usage.
TEST(Sse, InvalidChunksStillGiveTheirTextAndUsage) {
  Seen s = decode(
      event_line(R"({"usage":{"prompt_tokens":4294967301,"completion_tokens":2},"choices":[]})") +
      event_line(R"({"choices":[{"delta":{"role":"user","content":"kept"}}]})"));
  EXPECT_EQ(s.protocol, "streamed choice has a non-assistant role");
  EXPECT_EQ(s.content, "kept");
  // Neither chunk sets choice_seen. The usage-only chunk has an empty choices list, and the second
  // fails on its role before validate reaches the assignment.
  EXPECT_FALSE(s.choice_seen);
  OpenAiStreamDecoder d;
  d.push_bytes(
      event_line(R"({"usage":{"prompt_tokens":4294967301,"completion_tokens":2},"choices":[]})"));
  // The expected prompt count is 4294967301 minus 2^32, that is 5, which is the value
  // token_usage_of yields here.
  EXPECT_EQ(d.usage_counts(), (TokenUsage{5, 2}));
  EXPECT_FALSE(d.validation().choice_seen);

  // Both reasoning members, then the content.
  OpenAiStreamDecoder r;
  // Key order in the JSON does not matter: reasoning_content, then reasoning, then content is the
  // fixed order of the take calls.
  auto deltas = r.push_bytes(event_line(
      R"({"choices":[{"delta":{"content":"c","reasoning":"2","reasoning_content":"1"}}]})"));
  EXPECT_EQ(deltas, (std::vector<StreamDelta>{{DeltaKind::Reasoning, "1"},
                                              {DeltaKind::Reasoning, "2"},
                                              {DeltaKind::Content, "c"}}));
}

// In the second case the blank line clears the "error" event before the data line, so that chunk
// is validated normally and no provider error is kept. Only codes from 400 to 599 give "returned
// N". A string code may carry one leading '+', but a lone "+", a '-' or a leading space leaves the
// generic wording. Only the first provider error is kept, and an "error" member that is null does
// not make an error object.
TEST(Sse, ErrorChunksAreProviderErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"event: error\n" + event_line(R"({"message":"boom"})"),
       R"(OpenAI stream error: {"message":"boom"})"},
      {"event: error\n\n" + event_line(R"({"message":"boom","choices":[]})"), ""},
      {event_line(R"({"error":{"code":429,"message":"slow"}})"),
       R"(OpenAI stream returned 429: {"code":429,"message":"slow"})"},
      {event_line(R"({"error":{"code":"503"}})"), R"(OpenAI stream returned 503: {"code":"503"})"},
      {event_line(R"({"error":{"code":"+503"}})"),
       R"(OpenAI stream returned 503: {"code":"+503"})"},
      {event_line(R"({"error":{"code":200}})"), R"(OpenAI stream error: {"code":200})"},
      {event_line(R"({"error":{"code":"+"}})"), R"(OpenAI stream error: {"code":"+"})"},
      {event_line(R"({"error":{"code":"-503"}})"), R"(OpenAI stream error: {"code":"-503"})"},
      {event_line(R"({"error":{"code":" 503"}})"), R"(OpenAI stream error: {"code":" 503"})"},
      {event_line(R"({"type":"error","code":500})"),
       R"(OpenAI stream returned 500: {"code":500,"type":"error"})"},
      {event_line(R"({"object":"error","message":"m"})") + event_line(R"({"error":"second"})"),
       R"(OpenAI stream error: {"message":"m","object":"error"})"},
      {event_line(R"({"error":null,"choices":[]})"), ""},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(decode(body).provider, message) << body;
  // The code a stream reports is the failure's status, as if the server had answered with it.
  for (const auto& [text, status] :
       {std::pair<const char*, std::optional<uint32_t>>{R"({"error":{"code":"+503"}})", 503},
        {R"({"type":"error","code":429})", 429},
        {R"({"error":{"code":200}})", std::nullopt}}) {
    EXPECT_EQ(provider_error_from_value(json::parse_bytes(text).value()).facts.status, status)
        << text;
  }
}

// The name "re" + "ad" and the arguments "{\"a\"" + ":1}" are joined in arrival order under index
// 0. Repeating the same ID "c0" passes identity, and index 1 never gets an ID.
TEST(Sse, ToolCallFragmentsAssembleByIndex) {
  OpenAiStreamDecoder d;
  d.push_bytes(
      event_line(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","type":"function","function":{"name":"re","arguments":"{\"a\""}}]}}]})") +
      event_line(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"write"}}]}}]})") +
      event_line(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"ad","arguments":":1}"}}]}}]})"));
  const auto& calls = d.validation().tool_calls;
  // tool_calls is keyed by the streamed index, so two distinct indexes give two entries.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.at(0).name, "read");
  EXPECT_EQ(calls.at(0).arguments, "{\"a\":1}");
  EXPECT_EQ(calls.at(0).id, "c0");
  EXPECT_EQ(calls.at(1).name, "write");
  EXPECT_FALSE(calls.at(1).id.has_value());
  EXPECT_FALSE(d.validation().protocol_error.has_value());
}

// Work grows with the bytes, not with the bytes times the records: every byte is looked at once
// by the line split and once by the JSON reader, whether the body comes whole or in pieces, and a
// line cut across pushes is carried over, never searched again from its start.
TEST(Sse, FoldingIsLinearInTheBody) {
  std::string body;
  for (int i = 0; i < 100000; ++i)
    body += event_line(R"({"id":"r","choices":[{"delta":{"content":"x"}}]})");
  body += event_line(R"({"id":"r","choices":[{"delta":{},"finish_reason":"stop"}]})") +
          event_line("[DONE]");
  // Once with the whole body and once in 7-byte pieces; feed with a null delta list only
  // accumulates.
  for (size_t step : {body.size(), size_t{7}}) {
    OpenAiStreamDecoder d;
    for (size_t at = 0; at < body.size(); at += step)
      d.feed(std::string_view(body).substr(at, step), nullptr);
    EXPECT_EQ(d.content().size(), 100000u);
    // searched equals the body size exactly, so each byte was scanned for a line feed once. parsed
    // counts only payload bytes, so it stays at or below that size.
    EXPECT_EQ(d.work().searched, body.size());
    EXPECT_LE(d.work().parsed, body.size());
  }
  std::string long_line =
      event_line(R"({"choices":[{"delta":{"content":")" + std::string(100000, 'x') + R"("}}]})");
  OpenAiStreamDecoder d;
  // A 100,000-byte line pushed one byte at a time: each push searches only the new byte, so
  // searched stays the line length rather than growing with the square.
  for (char c : long_line) d.push_bytes(std::string_view(&c, 1));
  EXPECT_EQ(d.content().size(), 100000u);
  EXPECT_EQ(d.work().searched, long_line.size());
  auto decoded = decode_response(body);
  ASSERT_TRUE(decoded.completion.ok()) << decoded.completion.error().display();
}

// Everything a decoder holds after a body, as one comparable text.
std::string full_state(OpenAiStreamDecoder& d, std::string_view body) {
  std::string out;
  for (const StreamDelta& delta : d.push_bytes(body))
    out += (delta.kind == DeltaKind::Content ? "C:" : "R:") + delta.text + '\x01';
  const StreamValidation& v = d.validation();
  auto opt = [&](const std::optional<std::string>& s) { out += (s ? "+" + *s : "-") + '\x01'; };
  opt(v.event);
  opt(v.response_id);
  opt(v.response_model);
  opt(v.finish_reason);
  opt(v.usage ? std::optional(json::to_text(*v.usage)) : std::nullopt);
  for (const auto& [index, call] : v.tool_calls)
    out += std::to_string(index) + call.name + '|' + call.arguments + '|' + call.id.value_or("-");
  opt(v.protocol_error ? std::optional(v.protocol_error->display()) : std::nullopt);
  opt(v.provider_error ? std::optional(v.provider_error->display()) : std::nullopt);
  if (d.usage_counts())
    out += std::to_string(d.usage_counts()->prompt) + "/" +
           std::to_string(d.usage_counts()->completion);
  // frames, the S and D flags, content and reasoning close the string, so any counter or flag that
  // differs makes the two strings differ.
  out += std::to_string(v.frames) + (v.choice_seen ? "S" : "-") + (d.done() ? "D" : "-") +
         d.content() + '\x01' + d.reasoning();
  return out;
}

// The one-pass chunk reader agrees with the general JSON reader on every chunk, taking only the
// ones it fully understands (`fast` counts them) and handing the rest over unchanged.
TEST(Sse, OnePassChunksMatchTheGeneralReader) {
  // The first frame is taken by the fast path in every case that starts with it. It sets ID "a"
  // and model "m", and its empty content emits no delta.
  const std::string head = event_line(
      R"({"id":"a","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
  auto with_delta = [&](std::string_view delta) {
    return head +
           event_line(R"({"id":"a","choices":[{"index":0,"delta":)" + std::string(delta) + "}]}");
  };
  // fast is the number of frames fast_chunks() should report, counting the head frame.
  struct Case {
    std::string name, body;
    uint64_t fast;
  };
  const Case cases[] = {
      {"simple escapes", with_delta(R"({"content":"q\"b\\s\/ \b\f\n\r\t."})"), 2},
      {"unicode escapes", with_delta(R"({"content":"\u00e9\u00C9\u4e2d\u0000x","reasoning":"é"})"),
       2},
      {"surrogate pair", with_delta(R"({"content":"\ud83d\ude00"})"), 1},
      {"lone surrogate", with_delta(R"({"content":"\ud83d x"})"), 1},
      {"bad escape", with_delta(R"({"content":"\x"})"), 1},
      {"short unicode escape", with_delta(R"({"content":"\u00e"})"), 1},
      {"raw control byte", with_delta("{\"content\":\"a\tb\"}"), 1},
      {"invalid UTF-8", with_delta("{\"content\":\"a\xff\"}"), 1},
      {"escaped key", with_delta(R"({"cont\u0065nt":"x"})"), 1},
      {"duplicate text key", with_delta(R"({"content":"x","content":"y"})"), 1},
      {"duplicate choices",
       head + event_line(R"({"choices":[],"choices":[{"delta":{"content":"z"}}]})"), 1},
      {"text of another type", with_delta(R"({"content":5})"), 1},
      {"nulls",
       with_delta(
           R"({"content":null,"reasoning_content":"r","reasoning":null,"role":null,"tool_calls":null,"refusal":null})") +
           event_line(
               R"({"id":null,"model":null,"usage":null,"choices":[{"index":0,"logprobs":null,"delta":{},"finish_reason":null}]})"),
       2},
      {"null delta", with_delta("null"), 1},
      {"array delta", with_delta("[]"), 1},
      {"non-assistant role", with_delta(R"({"role":"user","content":"x"})"), 1},
      {"unknown delta key", with_delta(R"({"content":"x","audio":"y"})"), 1},
      {"unknown top key", head + event_line(R"({"x":1,"choices":[{"delta":{"content":"x"}}]})"), 1},
      {"white space",
       head + event_line(" {\t\"id\" :\r\"a\" ,\t\"choices\" : [ { \"delta\" : { \"content\" : "
                         "\"w\" } } ] } "),
       2},
      {"trailing bytes",
       head + event_line(R"({"choices":[]} x)") + event_line(R"({"choices":[]}})"), 1},
      {"cut chunk", head + event_line(R"({"id":"a","choices":[{"delta":{"content":"x")"), 1},
      {"numbers",
       head +
           event_line(R"({"created":1700000000,"choices":[{"index":0,"delta":{"content":"n"}}]})") +
           event_line(R"({"created":9999999999999999999,"choices":[]})") +
           event_line(R"({"created":)" + std::string(400, '9') + R"(,"choices":[]})"),
       3},
      {"odd numbers",
       head + event_line(R"({"created":01,"choices":[]})") +
           event_line(R"({"created":1.5,"choices":[]})") +
           event_line(R"({"created":-1,"choices":[]})") +
           event_line(R"({"created":1e3,"choices":[]})"),
       1},
      {"index not zero", head + event_line(R"({"choices":[{"index":1,"delta":{"content":"x"}}]})"),
       1},
      {"odd indexes",
       head + event_line(R"({"choices":[{"index":00,"delta":{}}]})") +
           event_line(R"({"choices":[{"index":-0,"delta":{}}]})") +
           event_line(R"({"choices":[{"index":0.0,"delta":{}}]})") +
           event_line(R"({"choices":[{"index":"0","delta":{}}]})"),
       1},
      {"identity change",
       head + event_line(R"({"id":"b","choices":[]})") +
           event_line(R"({"model":"n","choices":[]})"),
       1},
      {"empty identity", head + event_line(R"({"id":"","choices":[]})"), 1},
      {"id before any",
       event_line(R"({"id":"x\n","model":"m\u00e9","choices":[]})") +
           event_line(R"({"id":"x\n","choices":[]})"),
       2},
      {"error object",
       head + event_line(R"({"object":"error","message":"m"})") +
           event_line(R"({"object":"chat.completion.chunk","choices":[]})"),
       2},
      {"error member", head + event_line(R"({"error":{"code":503},"choices":[]})"), 1},
      {"error event", "event: error\n" + head + "\n" + head, 1},
      {"finish then more",
       with_delta(R"({"content":"x"},"finish_reason":"stop")") +
           event_line(R"({"choices":[{"delta":{"content":"late"}}]})") +
           event_line(R"({"choices":[{"delta":{"content":null}}]})"),
       2},
      {"empty finish reason", with_delta(R"({},"finish_reason":"")"), 1},
      {"tool calls",
       with_delta(
           R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]})"),
       1},
      {"usage",
       head + event_line(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"), 1},
      {"two choices", head + event_line(R"({"choices":[{"delta":{}},{"delta":{}}]})"), 1},
      {"choices not a list",
       head + event_line(R"({"choices":{}})") + event_line(R"({"choices":[{}]})"), 1},
      {"not an object", head + event_line("[1]") + event_line("\"s\"") + event_line("nul"), 1},
      {"after done", head + event_line("[DONE]") + head, 2},
  };
  for (const Case& c : cases) {
    OpenAiStreamDecoder fast;
    // The false argument turns the fast path off, so this decoder reads every frame with the
    // general reader; its count must stay 0.
    OpenAiStreamDecoder general(false);
    // Equal states show that a fast frame changed exactly what the general path would, and that a
    // declined frame left nothing behind.
    EXPECT_EQ(full_state(fast, c.body), full_state(general, c.body)) << c.name;
    EXPECT_EQ(fast.fast_chunks(), c.fast) << c.name;
    EXPECT_EQ(general.fast_chunks(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zirm::inference
