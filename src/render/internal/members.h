// Read-only lookups into provider messages held as JSON values, shared by the renderers. Every
// answer is a pointer into the value it was given (null when absent or of another kind), so it
// lives only as long as that value and is never copied behind the caller's back.
#ifndef ZIRM_RENDER_INTERNAL_MEMBERS_H_
#define ZIRM_RENDER_INTERNAL_MEMBERS_H_

#include <string>
#include <string_view>

#include "json/json.h"

namespace zirm::render::detail {

// What joins system texts wherever a format gathers several into one: a merged system message,
// Anthropic's "system", Responses' "instructions".
inline constexpr std::string_view kSystemTextSeparator = "\n\n";

inline const json::Value* member(const json::Value& v, std::string_view key) {
  if (v.kind() != json::Value::Kind::Object) return nullptr;
  const json::Object& o = v.as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

inline const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind() == json::Value::Kind::String ? &m->as_string() : nullptr;
}

inline const json::Array* array_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->kind() == json::Value::Kind::Array ? &m->as_array() : nullptr;
}

inline bool string_member_is(const json::Value& v, std::string_view key, std::string_view text) {
  const std::string* s = string_member(v, key);
  return s != nullptr && *s == text;
}

}  // namespace zirm::render::detail

#endif  // ZIRM_RENDER_INTERNAL_MEMBERS_H_
