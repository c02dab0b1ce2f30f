// Item-level rules over provider messages that the renderers and the rest of the session share.
// Items come in the two shapes the journal records: chat messages ("role", "content",
// "tool_calls", "tool_call_id") and Responses items ("type": "function_call",
// "function_call_output", "reasoning", ..., with "call_id" and "output").
//
// Pure functions: none fails, none reads or writes anything outside its arguments; safe to call
// from any thread on values no one is mutating.
#ifndef ZIRM_RENDER_ITEMS_H_
#define ZIRM_RENDER_ITEMS_H_

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zirm::render {

// A message list with the text lifted out of the conversation into a top-level member of the
// request (the Anthropic "system" text, the Responses "instructions"). An absent text removes
// that member from the request; a present one, even empty, sets it.
struct LiftedMessages {
  std::optional<std::string> text;
  std::vector<json::Value> messages;
  // For each of `messages`, the position of the input message it passes through unchanged, or
  // kRebuilt. May be left empty (every message rebuilt).
  std::vector<size_t> unchanged_from;
};
inline constexpr size_t kRebuilt = static_cast<size_t>(-1);

// The Responses "input" items and "instructions" of a message list. System and developer
// messages, wherever they stand, give up their text to the instructions (joined by "\n\n"); items
// carrying a "type" member pass through untouched; every other message becomes exactly
// {"content": text, "role": role}, with "user" and "" standing in for a missing role or text.
// Takes the messages by value so a caller that moves them in pays no copies.
LiftedMessages render_responses_input(std::vector<json::Value> messages);

// The Anthropic tool use block {"id","input","name","type":"tool_use"} of one element of an
// assistant message's "tool_calls". Arguments given as JSON text are read into the value they
// hold; anything unreadable or of another shape gives the input {}.
json::Value anthropic_tool_use_block(const json::Value& call);

// The role of a transcript item: its string "role" whatever it says, else the role its string
// "type" implies (function_call and reasoning: "assistant"; function_call_output: "tool"), else
// "user". The view borrows from `item` or from static text; it must not outlive `item`.
std::string_view item_role(const json::Value& item);

// The members item_role reads, so that an item in compact text can be asked for them alone
// (json::CompactTop) instead of being read whole.
inline constexpr std::string_view kRoleMembers[] = {"role", "type"};
// An object of just the string members among `members` (the compact texts of kRoleMembers' members,
// in that order), which item_role and any other reader of those two members read as they read the
// whole item; a null value when the item is not an object. nullopt when one of them is a string
// with an escape.
std::optional<json::Value> role_members_of(
    bool object, std::span<const std::optional<std::string_view>> members);

// The tool identifiers an item names: its "tool_call_id" and "call_id", the "id" of each object in
// "tool_calls", and for each object block in "content" its "id" (tool_use blocks) or its
// "tool_use_id" (any other block). Only string members count.
std::set<std::string> tool_ids_of_item(const json::Value& item);

// The tool output texts an item carries, in item order: for a tool item its string "content"
// (or, when "content" is absent, its string "output"); for any other item the string "content" of
// each tool_result block of its "content" array. The views borrow from `item`.
std::vector<std::string_view> tool_output_content(const json::Value& item);

}  // namespace zirm::render

#endif  // ZIRM_RENDER_ITEMS_H_
