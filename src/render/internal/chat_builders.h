// The chat-shaped builders of the provider renderers: the OpenAI chat list (a leading run of
// system messages merged into one) and the Anthropic list (system messages lifted out, every
// other message rebuilt as a turn of content blocks). Both refuse a system message that follows
// conversation history. Input messages are in the OpenAI chat shape the journal records.
//
// Pure functions over their arguments; failures are Proposal errors and leave no partial output.
// The list builders take the messages by value so that a caller that moves them in pays no copies.
#ifndef ZIRM_RENDER_INTERNAL_CHAT_BUILDERS_H_
#define ZIRM_RENDER_INTERNAL_CHAT_BUILDERS_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "journal/harness_error.h"
#include "json/json.h"
#include "render/items.h"

namespace zirm::render {

// The list unchanged when it has at most one leading system message; otherwise the leading system
// messages merged into one: a copy of the first with "content" set to all their string contents
// joined by "\n\n", followed by the rest of the list.
// Proposal "invalid OpenAI chat message order: system messages must precede conversation history"
// when a system message follows a non-system one; Proposal "invalid OpenAI chat system message:
// content must be text before coalescing" when a merged system message has no string content.
journal::HResult<std::vector<json::Value>> render_openai_chat_messages(
    std::vector<json::Value> messages);

// The two steps of render_openai_chat_messages for a caller that holds the messages as texts: the
// length of the leading system run, from whether each of `count` messages is a system message
// (its "role" is the string "system"), with the order refusal; and the merged message the first
// `leading.size()` (at least two) messages make, with the content refusal.
journal::HResult<size_t> openai_system_run(size_t count, FunctionRef<bool(size_t)> is_system);
journal::HResult<json::Value> openai_merged_system(std::vector<json::Value> leading);

// The Anthropic system text (leading system contents joined by "\n\n"; absent when there are none
// or they join to "") and the Anthropic turns of the remaining messages: assistant messages give
// a text block and tool use blocks, tool messages a tool_result block in a user turn, every other
// message with non-empty string content a text block in a user turn; consecutive turns of one
// role merge; trailing white space of a closing assistant text is removed.
// Proposal "invalid Anthropic message order: system messages must precede conversation history"
// or "invalid Anthropic system message: content must be text before coalescing", checked in
// that order.
journal::HResult<LiftedMessages> render_anthropic_messages(std::vector<json::Value> messages);

// Appends `blocks` to `messages` as one turn of `role`: into the last message's "content" array
// when that message has the same string role, else as a new {"content", "role"} message. An
// empty block list appends nothing.
void append_turn_blocks(std::string_view role, std::vector<json::Value> blocks,
                        std::vector<json::Value>& messages);

// What a value is as an Anthropic text block. `text` borrows from the block and is set only for
// kind Text.
struct TextBlockView {
  enum class Kind {
    NotTextBlock,  // not an object, or its "type" is not the string "text"
    NoText,        // a text block whose "text" is missing or not a string
    Text,
  };
  Kind kind = Kind::NotTextBlock;
  std::string_view text;
};
TextBlockView text_of_text_block(const json::Value& block);

}  // namespace zirm::render

#endif  // ZIRM_RENDER_INTERNAL_CHAT_BUILDERS_H_
