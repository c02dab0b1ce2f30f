// The decoder of an OpenAI chat-completions event stream (server-sent events, one JSON chunk per
// "data:" line, "[DONE]" last). It accumulates the answer text, the reasoning text, the tool calls
// and the usage counts, and checks every chunk against the shape this system accepts, recording
// the first violation (and, apart, the first error the server reported) instead of stopping.
//
// One decoder per body, used by one caller at a time. Work is linear in the bytes pushed: each
// byte is looked at by the line split once, and a line cut across pushes is carried over, never
// scanned again from its start.
#ifndef ZIRM_INFERENCE_INTERNAL_SSE_DECODER_H_
#define ZIRM_INFERENCE_INTERNAL_SSE_DECODER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/chat.h"
#include "inference/inference_error.h"
#include "json/json.h"

namespace zirm::inference {

enum class DeltaKind : uint8_t { Content, Reasoning };

struct StreamDelta {
  DeltaKind kind;
  std::string text;
  friend bool operator==(const StreamDelta&, const StreamDelta&) = default;
};

struct StreamedToolCall {
  std::string name;       // every name fragment, concatenated
  std::string arguments;  // every arguments fragment, concatenated
  std::optional<std::string> id;
};

struct StreamValidation {
  std::optional<std::string> event;  // the last "event:" name; an empty line clears it
  std::optional<std::string> response_id;
  std::optional<std::string> response_model;
  std::optional<std::string> finish_reason;
  std::optional<json::Value> usage;  // the last "usage" object, unchanged
  std::map<uint64_t, StreamedToolCall> tool_calls;
  uint64_t frames = 0;  // data lines whose payload parsed as JSON, "[DONE]" excluded
  std::optional<InferenceError> protocol_error;
  std::optional<InferenceError> provider_error;
  bool choice_seen = false;
};

class OpenAiStreamDecoder {
 public:
  // `fast_chunks` off reads every chunk into a general JSON value; on, the chunks of the common
  // shape are read in one pass straight from their bytes, with the same outcome.
  explicit OpenAiStreamDecoder(bool fast_chunks = true) : fast_chunks_(fast_chunks) {}

  // Appends `text` (valid UTF-8) and handles every line it completes; the returned fragments are
  // in stream order. Never fails: violations go to the validation state.
  std::vector<StreamDelta> push_bytes(std::string_view text);
  // The same, harvesting into `deltas` when it is not null.
  void feed(std::string_view text, std::vector<StreamDelta>* deltas);
  // Handles one line without its line end; appends what it harvests to `deltas` when not null.
  void push_line(std::string_view line, std::vector<StreamDelta>* deltas);

  // Text pushed after the last line feed, not yet handled.
  const std::string& pending() const { return buffer_; }
  const std::string& content() const { return content_; }
  const std::string& reasoning() const { return reasoning_; }
  const std::optional<TokenUsage>& usage_counts() const { return usage_counts_; }
  bool done() const { return done_; }
  const StreamValidation& validation() const { return validation_; }
  // The end of a decoder: its state moved out, for the caller that folds it into one object.
  StreamValidation take_validation() { return std::move(validation_); }
  std::string take_content() { return std::move(content_); }
  std::string take_reasoning() { return std::move(reasoning_); }
  const FoldWork& work() const { return work_; }
  // Chunks taken by the one-pass reader.
  uint64_t fast_chunks() const { return fast_count_; }

 private:
  bool fast_chunk(std::string_view payload, std::vector<StreamDelta>* deltas);
  void record_protocol(InferenceError e);
  std::optional<InferenceError> validate(const json::Value& chunk);
  void harvest(const json::Value& chunk, std::vector<StreamDelta>* deltas);

  std::string buffer_;  // at most one line, cut by the end of a push
  std::string content_;
  std::string reasoning_;
  std::optional<TokenUsage> usage_counts_;
  bool done_ = false;
  StreamValidation validation_;
  FoldWork work_;
  bool fast_chunks_;
  uint64_t fast_count_ = 0;
  std::string scratch_[7];  // decoded strings of the chunk being read, when they hold escapes
};

// An object whose "error" is present and not null, or whose "type" or "object" is "error".
bool is_error_object(const json::Value& v);
// ProviderError "OpenAI stream returned {code}: {json}" for a code from 400 to 599 (the code its
// status fact), else "OpenAI stream error: {json}", of the "error" member when present, else of
// the value itself.
InferenceError provider_error_from_value(const json::Value& v);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_SSE_DECODER_H_
