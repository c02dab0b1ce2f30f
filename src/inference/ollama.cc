/*
 * Builds Ollama chat request bodies and turns a buffered Ollama reply stream into one reply.
 * fold_ollama_stream checks the body's UTF-8, reads one JSON record per line, concatenates every
 * record's message content, and returns the record whose "done" is true with that text placed in
 * its message. ollama_reply then reads the answer and token counts from that record.
 */
#include "inference/internal/ollama.h"

#include "common/text.h"
#include "common/utf8.h"
#include "inference/internal/reply.h"

namespace zirm::inference {

namespace {

using json::Value;
using Kind = json::Value::Kind;

InferenceError fold_error(const char* text) { return InferenceError::plain(text); }

}  // namespace

std::string ollama_request_body(std::string_view model, const ChatRequest& request) {
  json::Object body;
  body.emplace("messages", Value(request_messages(request)));
  body.emplace("model", Value(std::string(model)));
  if (request.max_tokens) {
    json::Object options;
    options.emplace("num_predict", Value(uint64_t{*request.max_tokens}));
    body.emplace("options", Value(std::move(options)));
  } else {
    // Without a token limit, "options" is written as null rather than left out.
    body.emplace("options", Value());
  }
  body.emplace("stream", Value(true));
  return json::to_text(Value(std::move(body)));
}

IResult<Value> fold_ollama_stream(std::string_view body, FoldWork* work) {
  FoldWork local;
  // A caller passing null gets its counts kept in a local that is then dropped.
  if (work == nullptr) work = &local;
  if (auto bad = check_utf8(body))
    return err(InferenceError::plain("invalid Ollama stream UTF-8: " + bad->display()));
  std::string content;
  std::optional<Value> terminal;
  uint64_t line_number = 0;
  // One cursor over the body: each byte is looked at by the line split once and by the reader of
  // its own record once.
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    // Counts the line and its line feed, so over a whole body `searched` equals the body's size.
    work->searched += end - at + (end < body.size() ? 1 : 0);
    // Trimming removes a carriage return and white-space padding, so CRLF endings and blank lines
    // need no special case; blank lines still advance line_number.
    std::string_view line = trim_text(body.substr(at, end - at));
    at = end + 1;
    ++line_number;
    if (line.empty()) continue;
    work->parsed += line.size();
    auto parsed = json::parse_text(line);
    if (!parsed.ok()) {
      std::string m = "invalid Ollama stream record ";
      append_u64(line_number, m);
      m += ": ";
      m += parsed.error().display();
      return err(InferenceError::plain(std::move(m)));
    }
    // This is checked only after parsing, so a malformed record after the terminal one reports its
    // parse error instead.
    if (terminal) return err(fold_error("Ollama stream continued after its terminal frame"));
    Value& record = parsed.value();
    if (record.kind() != Kind::Object)
      return err(fold_error("Ollama stream frame is not an object"));
    // present() skips a null "error". quoted_from marks where the provider's own text begins in
    // the message.
    if (const Value* e = present(record, "error")) {
      std::string m = "Ollama response error: ";
      size_t quoted_from = m.size();
      m += e->kind() == Kind::String ? e->as_string() : json::to_text(*e);
      return err(
          InferenceError::quoting(ErrorKind::ObservedProviderError, std::move(m), quoted_from));
    }
    if (const Value* message = present(record, "message")) {
      if (message->kind() != Kind::Object)
        return err(fold_error("Ollama stream message is not an object"));
      if (const Value* piece = present(*message, "content")) {
        if (piece->kind() != Kind::String)
          return err(fold_error("Ollama stream content is not a string"));
        content += piece->as_string();
      }
    }
    // member() is used, not present(), so a null "done" is not a Bool and fails here.
    const Value* done = member(record, "done");
    if (done == nullptr || done->kind() != Kind::Bool)
      return err(fold_error("Ollama stream frame has no boolean done marker"));
    // The terminal record is kept whole; its own content was already appended above.
    if (done->as_bool()) terminal = std::move(record);
  }
  if (!terminal) return err(fold_error("Ollama stream ended before done"));
  json::Object& record = terminal->as_object();
  // A terminal record with no "message" gets an empty object. A null one, which present() let
  // through earlier, fails the kind check below.
  auto [it, inserted] = record.try_emplace("message", Value(json::Object{}));
  if (it->second.kind() != Kind::Object)
    return err(fold_error("Ollama stream message is not an object"));
  // The record's content is replaced by every record's content in order; for example, "Hel", "lo"
  // and "" give "Hello".
  it->second.as_object().insert_or_assign("content", Value(std::move(content)));
  return std::move(*terminal);
}

ChatReply ollama_reply(const Value& terminal, std::string_view model) {
  const Value* message = member(terminal, "message");
  // The reply's model is always the asked `model`, never the record's "model".
  const Value* answer = message == nullptr ? nullptr : member(*message, "content");
  return assemble_reply(
      answer, std::string(model),
      token_usage_of(member(terminal, "prompt_eval_count"), member(terminal, "eval_count")));
}

}  // namespace zirm::inference
