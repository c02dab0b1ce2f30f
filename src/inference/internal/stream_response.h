// The fold of a whole buffered chat-completion body into the object a non-streaming request would
// have returned. A body that begins (after white space) with "{" or "[" is a plain JSON body;
// anything else is an event stream, decoded by OpenAiStreamDecoder and then checked as a whole.
#ifndef ZIRM_INFERENCE_INTERNAL_STREAM_RESPONSE_H_
#define ZIRM_INFERENCE_INTERNAL_STREAM_RESPONSE_H_

#include <optional>
#include <string_view>

#include "inference/chat.h"
#include "inference/inference_error.h"
#include "json/json.h"

namespace zirm::inference {

struct DecodedResponse {
  IResult<json::Value> completion;
  // The event stream's last complete usage counts, also when `completion` failed; never set on
  // the JSON path.
  std::optional<TokenUsage> usage;
};

// Linear in the body; the body is read in place, never copied whole.
DecodedResponse decode_response(std::string_view body);

// The reply from a chat completion: the first choice's "message"."content" through
// split_reasoning, "model" when it is a text (else `model`), and "usage"'s two counts.
ChatReply completion_reply(const json::Value& completion, std::string_view model);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_STREAM_RESPONSE_H_
