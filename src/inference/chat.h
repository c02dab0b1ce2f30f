// The values a chat exchange reads and produces, and the two kinds of local backend with the
// words and paths that tell them apart.
#ifndef ZIRM_INFERENCE_CHAT_H_
#define ZIRM_INFERENCE_CHAT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirm::inference {

struct Message {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::vector<Message> messages;
  std::optional<uint32_t> max_tokens;
};

struct TokenUsage {
  uint32_t prompt = 0;
  uint32_t completion = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ChatReply {
  std::string content;
  std::string model_id;
  std::optional<TokenUsage> token_usage;
};

// What a fold of a body has done, for tests of its cost: the bytes the line split looked at and
// the bytes handed to the JSON reader. A linear fold keeps both within the body's size.
struct FoldWork {
  uint64_t searched = 0;
  uint64_t parsed = 0;
};

enum class BackendKind : uint8_t { Ollama, Vllm };

struct KindInfo {
  std::string_view name;       // "ollama-local"
  std::string_view label;      // "Ollama", the word error texts begin with
  std::string_view chat_path;  // "/api/chat"
};
const KindInfo& kind_info(BackendKind kind);

// The endpoint with every trailing "/" removed, then `path`. The endpoint is not otherwise
// validated or normalised.
std::string endpoint_url(std::string_view endpoint, std::string_view path);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_CHAT_H_
