#include "render/internal/chat_builders.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "render/internal/members.h"

namespace zirm::render {

using detail::array_member;
using detail::string_member;
using detail::string_member_is;
using journal::HarnessError;
using journal::HResult;

namespace {

using Kind = json::Value::Kind;

// The refusals of one chat dialect; both dialects apply the same system-run rules and differ only
// in how they name themselves.
struct SystemRunRule {
  std::string_view order_error;
  std::string_view content_error;
};
constexpr SystemRunRule kOpenAiRule = {
    "invalid OpenAI chat message order: system messages must precede conversation history",
    "invalid OpenAI chat system message: content must be text before coalescing",
};
constexpr SystemRunRule kAnthropicRule = {
    "invalid Anthropic message order: system messages must precede conversation history",
    "invalid Anthropic system message: content must be text before coalescing",
};

bool has_role(const json::Value& m, std::string_view role) {
  return string_member_is(m, "role", role);
}

// The length of the leading run of system messages, refusing a system message after it: a
// provider would otherwise see instructions the conversation has already moved past.
HResult<size_t> leading_system_run(size_t count, FunctionRef<bool(size_t)> is_system,
                                   const SystemRunRule& rule) {
  size_t n = 0;
  while (n < count && is_system(n)) ++n;
  for (size_t i = n; i < count; ++i) {
    if (is_system(i)) return err(HarnessError::proposal(std::string(rule.order_error)));
  }
  return n;
}
HResult<size_t> leading_system_run(const std::vector<json::Value>& messages,
                                   const SystemRunRule& rule) {
  return leading_system_run(
      messages.size(), [&](size_t i) { return has_role(messages[i], "system"); }, rule);
}

// The string contents of the first `n` messages joined by the separator; a merged system message
// must be text, since structured blocks have no faithful text join.
HResult<std::string> joined_system_text(const std::vector<json::Value>& messages, size_t n,
                                        const SystemRunRule& rule) {
  std::string joined;
  for (size_t i = 0; i < n; ++i) {
    const std::string* content = string_member(messages[i], "content");
    if (content == nullptr) return err(HarnessError::proposal(std::string(rule.content_error)));
    if (i > 0) joined += detail::kSystemTextSeparator;
    joined += *content;
  }
  return joined;
}

json::Value text_block(json::Value text) {
  json::Object block;
  block.emplace("text", std::move(text));
  block.emplace("type", json::Value(std::string("text")));
  return json::Value(std::move(block));
}

// Moves the member `key` out of `m` when it is a non-empty string; the message is dropped after,
// so large texts are never copied.
std::optional<json::Value> take_nonempty_text(json::Value& m, std::string_view key) {
  const std::string* s = string_member(m, key);
  if (s == nullptr || s->empty()) return std::nullopt;
  return std::move(m.as_object().find(key)->second);
}

// The same for any string, with "" standing in for a missing or non-string member.
json::Value take_text_or_empty(json::Value& m, std::string_view key) {
  if (string_member(m, key) == nullptr) return json::Value(std::string());
  return std::move(m.as_object().find(key)->second);
}

// Anthropic has a closed set of turn roles: assistant text and tool use in assistant turns, tool
// results and every other speaker's text in user turns.
void append_anthropic_turn(json::Value& m, std::vector<json::Value>& out) {
  std::vector<json::Value> blocks;
  if (has_role(m, "assistant")) {
    if (auto text = take_nonempty_text(m, "content"))
      blocks.push_back(text_block(std::move(*text)));
    if (const json::Array* calls = array_member(m, "tool_calls")) {
      for (const json::Value& call : *calls) blocks.push_back(anthropic_tool_use_block(call));
    }
    append_turn_blocks("assistant", std::move(blocks), out);
    return;
  }
  if (has_role(m, "tool")) {
    json::Object block;
    block.emplace("content", take_text_or_empty(m, "content"));
    block.emplace("tool_use_id", take_text_or_empty(m, "tool_call_id"));
    block.emplace("type", json::Value(std::string("tool_result")));
    blocks.emplace_back(std::move(block));
    append_turn_blocks("user", std::move(blocks), out);
    return;
  }
  if (auto text = take_nonempty_text(m, "content")) {
    blocks.push_back(text_block(std::move(*text)));
    append_turn_blocks("user", std::move(blocks), out);
  }
}

// Anthropic refuses a final assistant turn that ends in white space, so the closing text of a
// prefilled assistant turn is trimmed; the block stays even when nothing is left of it.
void trim_closing_assistant_text(std::vector<json::Value>& out) {
  if (out.empty() || !has_role(out.back(), "assistant")) return;
  json::Object& turn = out.back().as_object();
  auto content = turn.find("content");
  if (content == turn.end() || content->second.kind() != Kind::Array) return;
  json::Array& blocks = content->second.as_array();
  if (blocks.empty()) return;
  json::Value& last = blocks.back();
  TextBlockView view = text_of_text_block(last);
  if (view.kind != TextBlockView::Kind::Text) return;
  size_t keep = trim_white_space_end(view.text).size();
  if (keep == view.text.size()) return;
  last.as_object()["text"] = json::Value(std::string(view.text.substr(0, keep)));
}

}  // namespace

HResult<std::vector<json::Value>> render_openai_chat_messages(std::vector<json::Value> messages) {
  ZIRM_ASSIGN_OR_RETURN(size_t n, leading_system_run(messages, kOpenAiRule));
  if (n <= 1) return messages;
  std::vector<json::Value> leading(
      std::make_move_iterator(messages.begin()),
      std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(n)));
  ZIRM_ASSIGN_OR_RETURN(json::Value merged, openai_merged_system(std::move(leading)));
  messages[0] = std::move(merged);
  messages.erase(messages.begin() + 1, messages.begin() + static_cast<std::ptrdiff_t>(n));
  return messages;
}

HResult<size_t> openai_system_run(size_t count, FunctionRef<bool(size_t)> is_system) {
  return leading_system_run(count, is_system, kOpenAiRule);
}

HResult<json::Value> openai_merged_system(std::vector<json::Value> leading) {
  ZIRM_ASSIGN_OR_RETURN(std::string joined,
                        joined_system_text(leading, leading.size(), kOpenAiRule));
  // The first system message keeps its other members; those of the later ones are dropped.
  leading[0].as_object()["content"] = json::Value(std::move(joined));
  return std::move(leading[0]);
}

HResult<LiftedMessages> render_anthropic_messages(std::vector<json::Value> messages) {
  ZIRM_ASSIGN_OR_RETURN(size_t n, leading_system_run(messages, kAnthropicRule));
  LiftedMessages out;
  if (n > 0) {
    ZIRM_ASSIGN_OR_RETURN(std::string joined, joined_system_text(messages, n, kAnthropicRule));
    if (!joined.empty()) out.text = std::move(joined);
  }
  for (size_t i = n; i < messages.size(); ++i) append_anthropic_turn(messages[i], out.messages);
  trim_closing_assistant_text(out.messages);
  return out;
}

void append_turn_blocks(std::string_view role, std::vector<json::Value> blocks,
                        std::vector<json::Value>& messages) {
  if (blocks.empty()) return;
  if (!messages.empty() && has_role(messages.back(), role)) {
    json::Object& last = messages.back().as_object();
    auto content = last.find("content");
    if (content != last.end() && content->second.kind() == Kind::Array) {
      json::Array& target = content->second.as_array();
      for (json::Value& b : blocks) target.push_back(std::move(b));
      return;
    }
  }
  json::Object turn;
  turn.emplace("content", json::Value(std::move(blocks)));
  turn.emplace("role", json::Value(std::string(role)));
  messages.emplace_back(std::move(turn));
}

TextBlockView text_of_text_block(const json::Value& block) {
  if (!string_member_is(block, "type", "text")) return {};
  const std::string* text = string_member(block, "text");
  if (text == nullptr) return {TextBlockView::Kind::NoText, {}};
  return {TextBlockView::Kind::Text, *text};
}

}  // namespace zirm::render
