#include "inference/sse_decoder.h"

#include "common/text.h"
#include "common/utf8.h"
#include "inference/reply.h"
#include "inference/retry.h"

namespace zirm::inference {

namespace {

using json::Value;
using Kind = json::Value::Kind;

constexpr std::string_view kData = "data:";
constexpr std::string_view kEvent = "event:";

bool is_string(const Value* v) { return v != nullptr && v->kind() == Kind::String; }
bool is_u64(const Value* v) { return v != nullptr && v->kind() == Kind::U64; }

InferenceError unsupported(const char* text) { return InferenceError::of_kind(ErrorKind::Unsupported, text); }

// A slot that keeps the first non-empty text given for it.
std::optional<InferenceError> identity(std::optional<std::string>& slot, const Value* v, std::string_view label) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() != Kind::String || v->as_string().empty()) {
    return InferenceError::of_kind(ErrorKind::Unsupported, "stream has invalid " + std::string(label));
  }
  if (!slot) {
    slot = v->as_string();
  } else if (*slot != v->as_string()) {
    return InferenceError::plain("stream changed " + std::string(label));
  }
  return std::nullopt;
}

// The response ID and model: a second, different text is an identity change, which the retry
// policy answers with one more attempt.
std::optional<InferenceError> stream_identity(std::optional<std::string>& slot, const Value* v, std::string_view label,
                                              uint64_t frame) {
  if (is_string(v) && !v->as_string().empty() && slot && *slot != v->as_string()) {
    return InferenceError::identity_changed(label, frame, slot->size(), v->as_string().size());
  }
  return identity(slot, v, label);
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

bool is_error_object(const Value& v) {
  if (v.kind() != Kind::Object) return false;
  if (present(v, "error") != nullptr) return true;
  const Value* type = member(v, "type");
  const Value* object = member(v, "object");
  return (is_string(type) && type->as_string() == "error") || (is_string(object) && object->as_string() == "error");
}

InferenceError provider_error_from_value(const Value& v) {
  const Value* error = present(v, "error");
  const Value& inner = error != nullptr ? *error : v;
  std::optional<uint64_t> code;
  if (const Value* c = member(inner, "code")) {
    if (c->kind() == Kind::U64) {
      code = c->as_u64();
    } else if (c->kind() == Kind::String) {
      std::string_view s = c->as_string();
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      code = parse_decimal_u64(s);
    }
  }
  std::string m;
  if (code && *code >= 400 && *code <= 599) {
    m = "OpenAI stream returned ";
    append_u64(*code, m);
    m += ": ";
  } else {
    m = "OpenAI stream error: ";
  }
  m += json::to_text(inner);
  return InferenceError::of_kind(ErrorKind::ProviderError, std::move(m));
}

std::vector<StreamDelta> OpenAiStreamDecoder::push_bytes(std::string_view text) {
  std::vector<StreamDelta> deltas;
  feed(text, &deltas);
  return deltas;
}

void OpenAiStreamDecoder::feed(std::string_view text, std::vector<StreamDelta>* deltas) {
  size_t at = 0;
  if (!buffer_.empty()) {
    // Only the new text is searched: the carried-over piece holds no line feed.
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      work_.searched += text.size();
      buffer_.append(text);
      return;
    }
    work_.searched += lf + 1;
    buffer_.append(text.substr(0, lf));
    push_line(without_line_end(buffer_), deltas);
    buffer_.clear();
    at = lf + 1;
  }
  for (size_t lf; (lf = text.find('\n', at)) != std::string_view::npos; at = lf + 1) {
    work_.searched += lf + 1 - at;
    push_line(without_line_end(text.substr(at, lf - at)), deltas);
  }
  work_.searched += text.size() - at;
  buffer_.append(text.substr(at));
}

void OpenAiStreamDecoder::record_protocol(InferenceError e) {
  if (!validation_.protocol_error) validation_.protocol_error = std::move(e);
}

void OpenAiStreamDecoder::push_line(std::string_view line, std::vector<StreamDelta>* deltas) {
  if (line.empty()) {
    validation_.event.reset();
    return;
  }
  if (line.size() >= kEvent.size() && line.substr(0, kEvent.size()) == kEvent) {
    validation_.event = std::string(trim_text(line.substr(kEvent.size())));
    return;
  }
  if (line.size() < kData.size() || line.substr(0, kData.size()) != kData) return;
  std::string_view payload = trim_text(line.substr(kData.size()));
  if (done_) record_protocol(InferenceError::plain("OpenAI stream sent data after [DONE]"));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  work_.parsed += payload.size();
  auto parsed = json::parse_text(payload);
  if (!parsed.ok()) {
    record_protocol(InferenceError::plain("OpenAI stream has a malformed data frame"));
    return;
  }
  const Value& chunk = parsed.value();
  validation_.frames += 1;
  if ((validation_.event && *validation_.event == "error") || is_error_object(chunk)) {
    if (!validation_.provider_error) validation_.provider_error = provider_error_from_value(chunk);
  } else if (auto bad = validate(chunk)) {
    record_protocol(std::move(*bad));
  }
  harvest(chunk, deltas);
}

// The first failing check, or none. A chunk that passes every check with one choice sets
// choice_seen; one with an empty choices array (a usage-only chunk) passes without it.
std::optional<InferenceError> OpenAiStreamDecoder::validate(const Value& chunk) {
  StreamValidation& s = validation_;
  if (auto e = stream_identity(s.response_id, present(chunk, "id"), "response ID", s.frames)) return e;
  if (auto e = stream_identity(s.response_model, present(chunk, "model"), "response model", s.frames)) return e;
  if (const Value* usage = present(chunk, "usage")) {
    if (usage->kind() != Kind::Object) return unsupported("invalid stream usage object");
    s.usage = *usage;
  }
  const Value* choices = member(chunk, "choices");
  if (choices == nullptr || choices->kind() != Kind::Array) return unsupported("stream chunk has no choices array");
  const json::Array& list = choices->as_array();
  if (list.size() > 1) return unsupported("multiple streamed choices are unsupported");
  if (list.empty()) return std::nullopt;
  const Value& choice = list.front();
  if (const Value* index = present(choice, "index"); index != nullptr && !(is_u64(index) && index->as_u64() == 0)) {
    return unsupported("streamed choice index is not zero");
  }
  const Value* delta = member(choice, "delta");
  if (delta == nullptr || delta->kind() != Kind::Object) return unsupported("streamed choice has no delta object");
  if (s.finish_reason) {
    for (const auto& [name, value] : delta->as_object()) {
      if (!value.is_null()) return InferenceError::plain("stream changed a choice after its finish reason");
    }
  }
  for (std::string_view name : {"content", "reasoning_content", "reasoning"}) {
    const Value* text = present(*delta, name);
    if (text != nullptr && text->kind() != Kind::String) return unsupported("streamed text delta has an invalid shape");
  }
  if (const Value* role = present(*delta, "role"); role != nullptr && !(is_string(role) && role->as_string() == "assistant")) {
    return unsupported("streamed choice has a non-assistant role");
  }
  if (const Value* calls = present(*delta, "tool_calls")) {
    if (calls->kind() != Kind::Array) return unsupported("streamed tool calls are not an array");
    for (const Value& call : calls->as_array()) {
      const Value* index = present(call, "index");
      if (!is_u64(index)) return InferenceError::plain("streamed tool call has no integer index");
      StreamedToolCall& entry = s.tool_calls[index->as_u64()];
      const Value* id = present(call, "id");
      if (is_string(id) && id->as_string().empty()) {
        if (entry.id) return InferenceError::plain("stream changed tool-call ID");
      } else if (id != nullptr && id->kind() != Kind::String) {
        return InferenceError::plain("stream has invalid tool-call ID");
      } else if (auto e = identity(entry.id, id, "tool-call ID")) {
        return e;
      }
      if (const Value* type = present(call, "type"); type != nullptr && !(is_string(type) && type->as_string() == "function")) {
        return unsupported("streamed tool call is not a function");
      }
      if (const Value* function = present(call, "function")) {
        if (function->kind() != Kind::Object) return unsupported("streamed tool function is not an object");
        if (const Value* name = present(*function, "name")) {
          if (name->kind() != Kind::String) return unsupported("streamed function fragment is not a string");
          entry.name += name->as_string();
        }
        if (const Value* arguments = present(*function, "arguments")) {
          if (arguments->kind() != Kind::String) return unsupported("streamed function fragment is not a string");
          entry.arguments += arguments->as_string();
        }
      }
    }
  }
  if (auto e = identity(s.finish_reason, present(choice, "finish_reason"), "finish reason")) return e;
  s.choice_seen = true;
  return std::nullopt;
}

void OpenAiStreamDecoder::harvest(const Value& chunk, std::vector<StreamDelta>* deltas) {
  if (const Value* usage = member(chunk, "usage")) {
    if (auto counts = token_usage_of(member(*usage, "prompt_tokens"), member(*usage, "completion_tokens"))) {
      usage_counts_ = counts;
    }
  }
  const Value* choices = member(chunk, "choices");
  if (choices == nullptr || choices->kind() != Kind::Array || choices->as_array().empty()) return;
  const Value* delta = member(choices->as_array().front(), "delta");
  if (delta == nullptr || delta->kind() != Kind::Object) return;
  auto take = [&](std::string_view name, DeltaKind kind, std::string& into) {
    const Value* text = member(*delta, name);
    if (!is_string(text) || text->as_string().empty()) return;
    into += text->as_string();
    if (deltas != nullptr) deltas->push_back({kind, text->as_string()});
  };
  take("reasoning_content", DeltaKind::Reasoning, reasoning_);
  take("reasoning", DeltaKind::Reasoning, reasoning_);
  take("content", DeltaKind::Content, content_);
}

}  // namespace zirm::inference
