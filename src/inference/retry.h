// The retry policy of the chat exchanges: which failed attempts are tried again, and after how
// long. Everything here is a pure decision over values (and the one process-wide jitter state,
// seeded from the wall clock of the Os given to the first jittered delay); the waiting itself
// belongs to whoever drives the attempts, which must wait without holding a thread.
#ifndef ZIRM_INFERENCE_RETRY_H_
#define ZIRM_INFERENCE_RETRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/os.h"
#include "inference/inference_error.h"

namespace zirm::inference {

// A plain value, copied into every backend record when it is built. Delays are whole
// milliseconds, kept as unsigned 64-bit counts so that every value up to 2^64 - 1 ms is exact.
struct RetryPolicy {
  uint32_t max_retries = 4;   // retries after the first attempt
  uint64_t base_delay = 500;  // ms, before the first retry, before capping and jitter
  uint64_t max_delay = 8000;  // ms, upper bound of every delay
  bool jitter = true;

  // The policy with ZIRM_HTTP_MAX_RETRIES, ZIRM_HTTP_BACKOFF_BASE_MS, ZIRM_HTTP_BACKOFF_MAX_MS and
  // ZIRM_HTTP_JITTER of the environment of `os` applied, in that order; a value that is unset, not
  // UTF-8 or not accepted leaves its setting as it was, silently. Numbers are trimmed decimal
  // digits with an optional leading "+"; jitter is off for "false", "off" or "0" (trimmed, ASCII
  // letters lower-cased). The caller keeps the environment still meanwhile (the Python
  // constructors hold the interpreter lock).
  static RetryPolicy apply_env_overrides(RetryPolicy policy, Os& os);

  // The delay in milliseconds after the n-th failed attempt (n from 1): base * 2^min(n-1, 31),
  // saturating at 2^64 - 1, capped at max_delay; with jitter, a draw between half and all of it
  // (draw_jitter(os)).
  uint64_t backoff(Os& os, uint32_t n) const;
};

// One or more decimal digits and nothing else, at most 2^64 - 1; none otherwise.
std::optional<uint64_t> parse_decimal_u64(std::string_view digits);
// A trimmed, optionally "+"-prefixed decimal number of at most 2^64 - 1; none otherwise.
std::optional<uint64_t> parse_env_u64(std::string_view text);
// The variable of the environment of `os` read by parse_env_u64; none when unset, not UTF-8 or
// not accepted.
std::optional<uint64_t> env_u64(Os& os, const char* name);

// Equal jitter of a delay d (d > 0): d/2 + r mod (d - d/2 + 1).
uint64_t jittered_delay(uint64_t d, uint64_t r);
// One xorshift64* step over a Weyl-sequence state value.
uint64_t jitter_mix(uint64_t state);
// The state a process seeds with: the sub-second nanoseconds of the wall clock, mixed, odd.
uint64_t jitter_seed(uint64_t subsec_nanos);
// The next draw of the process-wide generator, seeded at the first draw from the wall clock of
// `os`. Thread-safe: each concurrent draw sees a distinct state (one atomic fetch-and-add); seeding
// is a plain load and store, and a racing seed is as good as any other.
uint64_t draw_jitter(Os& os);

enum class RetryClass : uint8_t { Retryable, IdentityRecovery, ContextOverflow, Fatal };

// The class of a failed attempt, by its chain and its facts (see retry.cc for the order of the
// tests).
RetryClass classify_error(const InferenceError& e);

// The state of one completion call, fresh for every call.
struct RetryState {
  uint32_t retries = 0;
  bool identity_retry_used = false;
};

// What the driver does after a failed attempt: wait `delay_ms` and attempt again, or stop and
// return the attempt's error unchanged.
struct RetryDecision {
  bool retry = false;
  uint64_t delay_ms = 0;
};

// Decides after one failed attempt and advances `state`; a jittered delay is drawn with `os`.
// Emits the warnings "retrying inference request" (attempt, delay_ms, error) and "stream identity
// recovery exhausted" (attempt, error) under the target zirm_core::retry.
RetryDecision decide_retry(Os& os, const RetryPolicy& policy, RetryState& state,
                           const InferenceError& error);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_RETRY_H_
