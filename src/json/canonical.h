// Recognising a text that is already in compact form: exactly what write_value writes for the value
// parse_bytes reads from it. A reader that only needs to know this, and a few top-level members,
// then neither builds the value nor writes it again.
//
// Pure functions; safe on any thread.
#ifndef ZIRM_JSON_CANONICAL_H_
#define ZIRM_JSON_CANONICAL_H_

#include <optional>
#include <span>
#include <string_view>

namespace zirm::json {

// Arrays and objects nest at most this deep in a text is_compact_text recognises; a deeper one is
// left to the full reader (which allows json::kMaxDepth).
inline constexpr int kCompactDepth = 32;

// What is_compact_text found of the outermost value.
struct CompactTop {
  bool object = false;
  // For each of the keys asked for: the compact text of the outermost object's member of that key
  // (a string with its quotes), or nullopt when there is no such member.
  std::span<std::optional<std::string_view>> members;
};

// The text a compact string value stands for, when it is a string without escapes; else nullopt.
std::optional<std::string_view> plain_string(std::string_view compact_value);

// True only when `bytes` parses with parse_bytes and to_text of the result is `bytes`: valid UTF-8
// strings, no white space, the members of every object in strictly ascending byte order of their
// keys, the writer's own escapes. False says nothing more: texts this does not recognise, such as
// one with a number that is not a small integer, a key with an escape, nesting beyond
// kCompactDepth, are left to the full reader. `keys` and `found.members` have the same length;
// `found` means something only when true is returned, and its views are into `bytes`.
bool is_compact_text(std::string_view bytes, std::span<const std::string_view> keys,
                     CompactTop& found);

// The room compact_text_into needs past the text's own size.
inline constexpr size_t kCompactRoomSlack = 16;
// Writes at `out`, which has room for text.size() + kCompactRoomSlack bytes, exactly to_text of
// the value a Reader reads from `text` after nest(1) and cap_strings(max_string), as one element
// of an array, sets `written` to its length and returns true; or returns false when it cannot be
// sure, leaving the room in an unspecified state. Recognised: what is_compact_text recognises,
// with white space between tokens, members in any order (a key repeated is not), and any escape
// (a lone surrogate is not). Every string, once decoded, must be at most `max_string` bytes long.
// `found` is as for is_compact_text, except that its views are into `out`.
bool compact_text_into(std::string_view text, size_t max_string,
                       std::span<const std::string_view> keys, char* out, size_t& written,
                       CompactTop& found);

}  // namespace zirm::json

#endif  // ZIRM_JSON_CANONICAL_H_
