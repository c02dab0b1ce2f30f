/*
 * Turns an OpenAI chat response body into one completion JSON value. decode_response sends a body
 * whose first non-space character is { or [ down the JSON path (json_body), and anything else
 * through OpenAiStreamDecoder as server-sent events. completion_of then checks the decoder's
 * gathered validation, content and reasoning and assembles them into a single-choice completion.
 * Both paths look only at the part of the body before its first bad UTF-8 byte. completion_reply
 * reads a completion value into a ChatReply.
 */
#include "inference/internal/stream_response.h"

#include "common/utf8.h"
#include "inference/internal/reply.h"
#include "inference/internal/sse_decoder.h"

namespace zirm::inference {

namespace {

using json::Value;
using Kind = json::Value::Kind;

// A streamed call as a completion's tool call: name and arguments cleaned up when the call is
// well formed (a name, and arguments that are empty or a JSON object), else passed on as sent.
Value tool_call_object(const StreamedToolCall& call) {
  json::Object function;
  std::string_view name = trim_text(call.name);
  std::string_view arguments = trim_text(call.arguments);
  std::optional<Value> parsed;
  // Blank arguments count as an empty object, so a call sent with only a name still comes out with
  // "{}".
  if (arguments.empty()) {
    parsed = Value(json::Object{});
  } else if (auto v = json::parse_text(arguments); v.ok() && v.value().kind() == Kind::Object) {
    parsed = std::move(v).value();
  }
  if (!name.empty() && parsed) {
    function.emplace("name", Value(std::string(name)));
    // Well-formed arguments are written again with to_text, so the stream's spacing is dropped.
    function.emplace("arguments", Value(json::to_text(*parsed)));
  } else {
    // Otherwise both fields go out untrimmed, exactly as streamed, even when only one of them was
    // bad.
    function.emplace("name", Value(call.name));
    function.emplace("arguments", Value(call.arguments));
  }
  json::Object o;
  o.emplace("type", Value(std::string("function")));
  o.emplace("function", Value(std::move(function)));
  // The id appears only when the stream supplied one.
  if (call.id) o.emplace("id", Value(*call.id));
  return Value(std::move(o));
}

IResult<Value> json_body(std::string_view prefix, bool valid) {
  auto parsed = json::parse_text(prefix);
  // The checks run in this order. A parse error beats a provider error object, and an error object
  // beats bad UTF-8 after it. Only a well-formed, non-error body reports the bad tail.
  if (!parsed.ok()) return err(InferenceError::plain(parsed.error().display()));
  Value& v = parsed.value();
  if (is_error_object(v)) return err(provider_error_from_value(v));
  if (!valid) return err(InferenceError::plain("OpenAI response has invalid UTF-8"));
  return IResult<Value>(std::move(v));
}

IResult<Value> completion_of(StreamValidation v, std::string content, std::string reasoning,
                             bool utf8_invalid, bool cut_or_valid, bool protocol_before_last_line,
                             bool done) {
  // Bad UTF-8 becomes a protocol error only when the decoder had none, so an earlier violation
  // keeps its own message.
  if (utf8_invalid && !v.protocol_error)
    v.protocol_error = InferenceError::plain("OpenAI stream has invalid UTF-8");
  // Errors are ranked as a provider error, then a missing [DONE], then a protocol error, then the
  // content checks below. The missing-[DONE] cut applies only when the body was valid or merely
  // ended inside a character, and when no complete line had already broken the protocol. A body
  // with a bad byte in its middle reports invalid UTF-8 instead.
  if (v.provider_error) return err(std::move(*v.provider_error));
  if (cut_or_valid && !protocol_before_last_line && !done) return err(InferenceError::stream_cut());
  if (v.protocol_error) return err(std::move(*v.protocol_error));
  if (!v.choice_seen) return err(InferenceError::plain("OpenAI stream contained no choice"));
  if (!v.finish_reason) return err(InferenceError::plain("OpenAI stream has no finish reason"));
  const std::string& finish = *v.finish_reason;
  // A tool batch may end with tool_calls or, when truncated, with length; any other reason is
  // refused, and tool_calls without any calls is refused too.
  if (!v.tool_calls.empty() && finish != "tool_calls" && finish != "length") {
    return err(InferenceError::plain("streamed tool batch did not finish with tool_calls"));
  }
  if (v.tool_calls.empty() && finish == "tool_calls") {
    return err(InferenceError::plain("stream finished tool_calls without any calls"));
  }
  json::Array calls;
  // Indices must run 0, 1, 2 and so on in the order v.tool_calls yields them: with indices 0 and
  // 2, index 2 meets expected 1 and fails.
  uint64_t expected = 0;
  for (const auto& [index, call] : v.tool_calls) {
    if (index != expected++)
      return err(InferenceError::plain("streamed tool call indices have a gap"));
    calls.push_back(tool_call_object(call));
  }
  json::Object message;
  message.emplace("role", Value(std::string("assistant")));
  // content is always present, even as an empty string; reasoning_content and tool_calls appear
  // only when non-empty.
  message.emplace("content", Value(std::move(content)));
  if (!reasoning.empty()) message.emplace("reasoning_content", Value(std::move(reasoning)));
  if (!calls.empty()) message.emplace("tool_calls", Value(std::move(calls)));
  json::Object choice;
  // The merged stream becomes one choice with index 0; id, model and usage are added only when
  // some chunk carried them.
  choice.emplace("index", Value(uint64_t{0}));
  choice.emplace("message", Value(std::move(message)));
  choice.emplace("finish_reason", Value(finish));
  json::Object completion;
  completion.emplace("choices", Value(json::Array{Value(std::move(choice))}));
  if (v.response_id) completion.emplace("id", Value(std::move(*v.response_id)));
  if (v.response_model) completion.emplace("model", Value(std::move(*v.response_model)));
  if (v.usage) completion.emplace("usage", std::move(*v.usage));
  return Value(std::move(completion));
}

}  // namespace

DecodedResponse decode_response(std::string_view body) {
  std::optional<CommonError> bad = check_utf8(body);
  bool valid = !bad;
  // An error_len of 0 means the body ends inside a character rather than holding a bad byte, as
  // with a body whose last byte is a lone 0xC3 lead byte.
  bool cut = bad && bad->error_len == 0;
  // Both paths see only the part before the first bad byte.
  std::string_view prefix = bad ? body.substr(0, bad->valid_up_to) : body;
  // Only the front matters here: trimming the end would walk the whole body.
  size_t first = 0;
  for (uint32_t cp = 0, len; first < prefix.size(); first += len) {
    len = decode_utf8_char(prefix, first, &cp);
    // A byte that does not decode also stops the scan.
    if (len == 0 || !is_unicode_white_space(cp)) break;
  }
  // On the JSON path the usage slot is left empty.
  if (first < prefix.size() && (prefix[first] == '{' || prefix[first] == '[')) {
    return {json_body(prefix, valid), std::nullopt};
  }
  OpenAiStreamDecoder decoder;
  decoder.feed(prefix, nullptr);
  // This is recorded before the unterminated last line is pushed, so a violation found only in a
  // truncated line does not outrank the missing-[DONE] error.
  bool protocol_before_last_line = decoder.validation().protocol_error.has_value();
  if (!decoder.pending().empty()) {
    // A final line without a line end stays pending after feed. It is trimmed of trailing CR and
    // LF and then pushed, so "data: [DONE]" at the very end still counts.
    std::string last = decoder.pending();
    while (!last.empty() && (last.back() == '\r' || last.back() == '\n')) last.pop_back();
    decoder.push_line(last, nullptr);
  }
  // Usage is returned even when the completion turns out to be an error.
  std::optional<TokenUsage> usage = decoder.usage_counts();
  bool done = decoder.done();
  return {completion_of(decoder.take_validation(), decoder.take_content(), decoder.take_reasoning(),
                        !valid, valid || cut, protocol_before_last_line, done),
          usage};
}

ChatReply completion_reply(const Value& completion, std::string_view model) {
  // answer is the first choice's message content when both exist, else null; assemble_reply
  // receives it whatever its kind.
  const Value* answer = nullptr;
  if (const Value* choices = member(completion, "choices");
      choices != nullptr && choices->kind() == Kind::Array && !choices->as_array().empty()) {
    if (const Value* message = member(choices->as_array().front(), "message"))
      answer = member(*message, "content");
  }
  const Value* server_model = member(completion, "model");
  // The server's model wins when it is a string; otherwise the model that was asked for is used.
  std::string model_id(server_model != nullptr && server_model->kind() == Kind::String
                           ? server_model->as_string()
                           : std::string(model));
  std::optional<TokenUsage> usage;
  // The usage object's prompt_tokens and completion_tokens are handed to token_usage_of, which
  // decides whether they form a usage.
  if (const Value* u = member(completion, "usage")) {
    usage = token_usage_of(member(*u, "prompt_tokens"), member(*u, "completion_tokens"));
  }
  return assemble_reply(answer, std::move(model_id), usage);
}

}  // namespace zirm::inference
