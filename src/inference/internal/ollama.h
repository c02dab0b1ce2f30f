// The Ollama chat exchange's pure parts: the request body and the fold of the newline-delimited
// stream into its terminal record.
#ifndef ZIRM_INFERENCE_INTERNAL_OLLAMA_H_
#define ZIRM_INFERENCE_INTERNAL_OLLAMA_H_

#include <string>
#include <string_view>

#include "inference/chat.h"
#include "inference/inference_error.h"
#include "json/json.h"

namespace zirm::inference {

// {"messages":[{"content":..,"role":..},..],"model":..,"options":null|{"num_predict":n},"stream":true}
std::string ollama_request_body(std::string_view model, const ChatRequest& request);

// Folds a whole body: the terminal record (the one with "done" true) whose "message"."content"
// holds the content of every record in stream order. One pass over the body; records are numbered
// by line, blank lines counted, from 1. Errors are plain texts, or an ObservedProviderError
// "Ollama response error: {}" for a record carrying "error".
// `work`, when given, counts what the fold did.
IResult<json::Value> fold_ollama_stream(std::string_view body, FoldWork* work = nullptr);

// The reply from a folded terminal record: its content through split_reasoning, the counts
// "prompt_eval_count" and "eval_count", and `model` (the server's "model" is not read).
ChatReply ollama_reply(const json::Value& terminal, std::string_view model);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_OLLAMA_H_
