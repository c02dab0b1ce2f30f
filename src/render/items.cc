#include "render/items.h"

#include <utility>

#include "json/canonical.h"
#include "render/internal/members.h"

namespace zirm::render {

using detail::array_member;
using detail::member;
using detail::string_member;
using detail::string_member_is;

namespace {

using Kind = json::Value::Kind;

// Moves the member `key` out of `o` when it is a string, else yields the empty string value. The
// message it came from is dropped by the caller, so moving spares a copy of large texts.
json::Value take_text(json::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.kind() != Kind::String) return json::Value(std::string());
  return std::move(it->second);
}

}  // namespace

LiftedMessages render_responses_input(std::vector<json::Value> messages) {
  LiftedMessages out;
  out.messages.reserve(messages.size());
  for (json::Value& m : messages) {
    if (member(m, "type") != nullptr) {
      out.messages.push_back(std::move(m));
      continue;
    }
    json::Value role = json::Value(std::string("user"));
    json::Value text = json::Value(std::string());
    if (m.kind() == Kind::Object) {
      json::Object& o = m.as_object();
      if (string_member(m, "role") != nullptr) role = std::move(o.find("role")->second);
      text = take_text(o, "content");
    }
    const std::string& r = role.as_string();
    if (r == "system" || r == "developer") {
      if (out.text.has_value()) {
        *out.text += detail::kSystemTextSeparator;
      } else {
        out.text.emplace();
      }
      *out.text += text.as_string();
      continue;
    }
    json::Object item;
    item.emplace("content", std::move(text));
    item.emplace("role", std::move(role));
    out.messages.emplace_back(std::move(item));
  }
  return out;
}

json::Value anthropic_tool_use_block(const json::Value& call) {
  const json::Value* function_member = member(call, "function");
  const json::Value& function =
      function_member != nullptr && function_member->kind() == Kind::Object ? *function_member
                                                                            : call;

  const std::string* name = string_member(function, "name");

  const json::Value* arguments = member(function, "arguments");
  if (arguments == nullptr || arguments->is_null()) arguments = member(function, "input");

  json::Value input{json::Object()};
  if (arguments != nullptr) {
    if (arguments->kind() == Kind::String) {
      // Providers send arguments as JSON text; text that does not read as one value is not
      // arguments at all, and the block still needs an input.
      auto parsed = json::parse_text(arguments->as_string());
      if (parsed.ok()) input = std::move(parsed).value();
    } else if (arguments->kind() == Kind::Object) {
      input = *arguments;
    }
  }

  // Only the call's own "id" correlates the tool result; an "id" inside the function does not.
  const std::string* id = string_member(call, "id");

  json::Object block;
  block.emplace("id", json::Value(id != nullptr ? *id : std::string()));
  block.emplace("input", std::move(input));
  block.emplace("name", json::Value(name != nullptr ? *name : std::string()));
  block.emplace("type", json::Value(std::string("tool_use")));
  return json::Value(std::move(block));
}

std::string_view item_role(const json::Value& item) {
  if (const std::string* role = string_member(item, "role")) return *role;
  if (const std::string* type = string_member(item, "type")) {
    if (*type == "function_call" || *type == "reasoning") return "assistant";
    if (*type == "function_call_output") return "tool";
  }
  return "user";
}

std::optional<json::Value> role_members_of(
    bool object, std::span<const std::optional<std::string_view>> members) {
  if (!object) return json::Value();
  json::Object o;
  for (size_t k = 0; k < std::size(kRoleMembers) && k < members.size(); ++k) {
    if (!members[k] || members[k]->front() != '"') continue;  // absent, or not a string
    std::optional<std::string_view> text = json::plain_string(*members[k]);
    if (!text) return std::nullopt;
    o.emplace(std::string(kRoleMembers[k]), json::Value(std::string(*text)));
  }
  return json::Value(std::move(o));
}

std::set<std::string> tool_ids_of_item(const json::Value& item) {
  std::set<std::string> ids;
  if (item.kind() != Kind::Object) return ids;
  auto add = [&ids](const std::string* s) {
    if (s != nullptr) ids.insert(*s);
  };
  add(string_member(item, "tool_call_id"));
  add(string_member(item, "call_id"));
  if (const json::Array* calls = array_member(item, "tool_calls")) {
    for (const json::Value& call : *calls) add(string_member(call, "id"));
  }
  if (const json::Array* blocks = array_member(item, "content")) {
    for (const json::Value& block : *blocks) {
      if (block.kind() != Kind::Object) continue;
      add(string_member(block, string_member_is(block, "type", "tool_use") ? "id" : "tool_use_id"));
    }
  }
  return ids;
}

std::vector<std::string_view> tool_output_content(const json::Value& item) {
  std::vector<std::string_view> texts;
  if (item_role(item) == "tool") {
    // A present "content" decides, even when it is not text: "output" is only the Responses
    // spelling of an item that has no "content" at all.
    const json::Value* content = member(item, "content");
    const json::Value* chosen = content != nullptr ? content : member(item, "output");
    if (chosen != nullptr && chosen->kind() == Kind::String) texts.push_back(chosen->as_string());
    return texts;
  }
  if (const json::Array* blocks = array_member(item, "content")) {
    for (const json::Value& block : *blocks) {
      if (!string_member_is(block, "type", "tool_result")) continue;
      if (const std::string* text = string_member(block, "content")) texts.push_back(*text);
    }
  }
  return texts;
}

}  // namespace zirm::render
