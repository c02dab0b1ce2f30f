/*
 * Helpers for one chat exchange: a JSON array of content and role objects from a request's
 * messages, object member lookups, token counts, and the reply built from the answer text, which
 * keeps only the content part of split_reasoning.
 */
#include "inference/internal/reply.h"

#include "common/utf8.h"
#include "inference/internal/reasoning.h"

namespace zirm::inference {

std::string_view trim_text(std::string_view s) {
  // Covers the space and the bytes from tab through carriage return.
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  // Multi-byte UTF-8 sequences start and end with bytes of 0x80 or above, so when both ends are
  // ASCII no Unicode white space can remain there, and the full trim is skipped.
  if (s.empty() ||
      (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80))
    return s;
  return trim_white_space(s);
}

json::Array request_messages(const ChatRequest& request) {
  json::Array messages;
  messages.reserve(request.messages.size());
  for (const Message& m : request.messages) {
    json::Object o;
    o.emplace("content", json::Value(m.content));
    o.emplace("role", json::Value(m.role));
    messages.emplace_back(std::move(o));
  }
  return messages;
}

const json::Value* member(const json::Value& object, std::string_view name) {
  if (object.kind() != json::Value::Kind::Object) return nullptr;
  const json::Object& o = object.as_object();
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

// A JSON null counts as absent.
const json::Value* present(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<TokenUsage> token_usage_of(const json::Value* prompt, const json::Value* completion) {
  auto u64 = [](const json::Value* v) {
    return v != nullptr && v->kind() == json::Value::Kind::U64;
  };
  // Both counts must be unsigned integers; if either is missing or of another kind, there is no
  // usage at all.
  if (!u64(prompt) || !u64(completion)) return std::nullopt;
  return TokenUsage{static_cast<uint32_t>(prompt->as_u64()),
                    static_cast<uint32_t>(completion->as_u64())};
}

ChatReply assemble_reply(const json::Value* answer, std::string model_id,
                         std::optional<TokenUsage> usage) {
  std::string_view text;
  if (answer != nullptr && answer->kind() == json::Value::Kind::String) text = answer->as_string();
  // A missing or non-string answer splits as empty text, giving empty content.
  return ChatReply{split_reasoning(text).content, std::move(model_id), usage};
}

}  // namespace zirm::inference
