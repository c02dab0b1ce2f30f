// The pieces of a chat exchange the two kinds of backend share: the message array of a request
// body, member access and reply assembly.
#ifndef ZIRM_INFERENCE_INTERNAL_REPLY_H_
#define ZIRM_INFERENCE_INTERNAL_REPLY_H_

#include <optional>
#include <string_view>

#include "inference/chat.h"
#include "json/json.h"

namespace zirm::inference {

// `s` without Unicode white space at either end, as trim_white_space, but without decoding the
// text when its ends are ASCII (the common case for stream records).
std::string_view trim_text(std::string_view s);

// [{"content":..,"role":..},..], one object per message, in order.
json::Array request_messages(const ChatRequest& request);

// `name` of `object` when `object` is an object holding it (null included); else nullptr.
const json::Value* member(const json::Value& object, std::string_view name);
// Like member, but a null value counts as absent.
const json::Value* present(const json::Value& object, std::string_view name);
// Both counts as unsigned JSON integers (no fraction or exponent), each cut to its low 32 bits;
// none when either is missing or of another form.
std::optional<TokenUsage> token_usage_of(const json::Value* prompt, const json::Value* completion);
// The reply: `answer` (a text, else the empty text) through split_reasoning, the model and usage.
ChatReply assemble_reply(const json::Value* answer, std::string model_id,
                         std::optional<TokenUsage> usage);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_REPLY_H_
