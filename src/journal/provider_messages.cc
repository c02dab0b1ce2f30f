#include "journal/provider_messages.h"

#include <string_view>

namespace zirm::journal {

namespace {

// The member `name` of `item`, when `item` is an object that has it.
const json::Value* member(const json::Value& item, std::string_view name) {
  if (item.kind() != json::Value::Kind::Object) return nullptr;
  const json::Object& o = item.as_object();
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

bool member_is(const json::Value& item, std::string_view name, std::string_view text) {
  const json::Value* m = member(item, name);
  return m != nullptr && m->kind() == json::Value::Kind::String && m->as_string() == text;
}

}  // namespace

json::Value json_user_role() { return json::Value(std::string("user")); }

bool any_structured_content(const std::vector<json::Value>& messages) {
  for (const json::Value& m : messages) {
    const json::Value* content = member(m, "content");
    if (content != nullptr && content->kind() != json::Value::Kind::String && !content->is_null()) {
      return true;
    }
  }
  return false;
}

std::optional<size_t> rfind_user_or_call_output(const std::vector<json::Value>& items) {
  for (size_t i = items.size(); i-- > 0;) {
    // A user message qualifies through its role before its type is looked at.
    if (member_is(items[i], "role", "user")) return i;
    if (member_is(items[i], "type", "function_call_output")) return i;
  }
  return std::nullopt;
}

}  // namespace zirm::journal
