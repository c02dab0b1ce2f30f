// The ACP worker's reply to one `prompt` request, and the metrics it may carry. The worker is a
// separate program; this library only builds, writes and reads the record (task_reply_format.h).
// All four records are plain values that own their UTF-8 texts.
#ifndef ZIRM_ACP_TASK_REPLY_H_
#define ZIRM_ACP_TASK_REPLY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zirm::acp {

// Why a turn ended; the worker decides, the library carries it.
enum class EndReason : uint8_t {
  Completed,
  AwaitingOperator,
  NarrationCapExhausted,
  NarrationFinalRound,
  RoundCap,
  RunAllowance,
  NoProgress,
  Empty,
  Cancelled,
  Failed,
  RepairExhausted,
  VerificationIncomplete,
};
// The written names, in the order of the enumerators.
inline constexpr std::string_view kEndReasonNames[] = {
    "completed",
    "awaiting_operator",
    "narration_cap_exhausted",
    "narration_final_round",
    "round_cap",
    "run_allowance",
    "no_progress",
    "empty",
    "cancelled",
    "failed",
    "repair_exhausted",
    "verification_incomplete",
};

struct TokenUsage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
};

// Totals over the attempts of a turn; nothing checks that the figures agree.
struct UsageTotals {
  uint32_t attempts = 0;
  uint32_t usage_missing = 0;  // attempts that reported no usage
  uint64_t in_tokens = 0;
  uint64_t out_tokens = 0;
  bool usage_complete = false;
};

struct TurnMetrics {
  uint64_t elapsed_ms = 0;
  std::optional<TokenUsage> usage;
  std::optional<UsageTotals> attempts;
  std::optional<double> cost_usd;  // may hold NaN or an infinity, written as null
  std::string model_id;
  std::string endpoint;
  uint32_t hallucinations = 0;
  std::optional<EndReason> end_reason;
};

struct TaskReply {
  std::string model_id;
  std::string content;
  std::string diff;
  bool empty_diff = false;
  bool diff_applied = false;
  std::optional<std::string> emission_shape;  // free text
  std::optional<std::string> raw_emission;
  std::optional<TurnMetrics> metrics;
};

// A failure of the reply's constructor or of its wire format; `message` is the whole text.
struct AcpError {
  std::string message;

  const std::string& display() const { return message; }
};

// The blank rule: empty, or only Unicode white space (U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_blank(std::string_view text);

// A reply as a caller builds one: `model_id` must not be empty ("TaskReply.model_id is mandatory
// and must not be empty"); `empty_diff` follows from `diff` by the blank rule; no raw emission
// and no metrics (only the reader makes replies that hold them).
Result<TaskReply, AcpError> make_task_reply(std::string model_id, std::string content,
                                            std::string diff, bool diff_applied,
                                            std::optional<std::string> emission_shape);

}  // namespace zirm::acp

#endif  // ZIRM_ACP_TASK_REPLY_H_
