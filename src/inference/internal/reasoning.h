// Inline reasoning in a model's reply: text between "<think>" and "</think>", or before a lone
// "</think>". The markers match byte for byte (lower case, no spaces, no attributes).
#ifndef ZIRM_INFERENCE_INTERNAL_REASONING_H_
#define ZIRM_INFERENCE_INTERNAL_REASONING_H_

#include <optional>
#include <string>
#include <string_view>

namespace zirm::inference {

struct SplitReply {
  std::string content;
  std::optional<std::string> reasoning;  // absent when none, or empty once trimmed
};

// Never fails. A text without either marker comes back unchanged (untrimmed); otherwise both
// parts are trimmed of Unicode white space. Linear in the text.
SplitReply split_reasoning(std::string_view text);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_REASONING_H_
