#include "inference/retry.h"

#include <atomic>
#include <ctime>

#include "common/diagnostics.h"
#include "common/text.h"
#include "common/utf8.h"

namespace zirm::inference {

namespace {

constexpr uint64_t kWeyl = 0x9E3779B97F4A7C15ull;

// 0 until the first jittered delay seeds it; afterwards it only advances.
std::atomic<uint64_t> jitter_state{0};

constexpr std::string_view kContextPhrases[] = {
    "Context size has been exceeded",
    "prompt is too long:",
    "This model's maximum context length is",
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void warn(std::string_view message, uint64_t attempt, const uint64_t* delay_ms,
          const InferenceError& e) {
  std::string attempt_text = u64_text(attempt);
  std::string delay_text;
  Diagnostic d{"warn", "zirm_core::retry", message, {{"attempt", attempt_text}}};
  if (delay_ms != nullptr) {
    delay_text = u64_text(*delay_ms);
    d.fields.emplace_back("delay_ms", delay_text);
  }
  d.fields.emplace_back("error", e.display());
  emit(d);
}

}  // namespace

std::optional<uint64_t> parse_env_u64(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return parse_decimal_u64(t);
}

std::optional<uint64_t> parse_decimal_u64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<uint64_t> env_u64(Os& os, const char* name) {
  std::optional<std::string> raw = os.getenv(name);
  if (!raw || !is_utf8(*raw)) return std::nullopt;
  return parse_env_u64(*raw);
}

RetryPolicy RetryPolicy::apply_env_overrides(RetryPolicy policy, Os& os) {
  if (auto n = env_u64(os, "ZIRM_HTTP_MAX_RETRIES"); n && *n <= UINT32_MAX)
    policy.max_retries = static_cast<uint32_t>(*n);
  if (auto ms = env_u64(os, "ZIRM_HTTP_BACKOFF_BASE_MS")) policy.base_delay = *ms;
  if (auto ms = env_u64(os, "ZIRM_HTTP_BACKOFF_MAX_MS")) policy.max_delay = *ms;
  if (std::optional<std::string> raw = os.getenv("ZIRM_HTTP_JITTER"); raw && is_utf8(*raw)) {
    std::string v(trim_white_space(*raw));
    for (char& c : v)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    policy.jitter = !(v == "false" || v == "off" || v == "0");
  }
  return policy;
}

uint64_t RetryPolicy::backoff(Os& os, uint32_t n) const {
  uint32_t k = n == 0 ? 0 : n - 1;
  if (k > 31) k = 31;
  // base * 2^k saturates instead of wrapping: every delay stays within 2^64 - 1 ms.
  uint64_t raw = base_delay > (UINT64_MAX >> k) ? UINT64_MAX : base_delay << k;
  uint64_t d = raw < max_delay ? raw : max_delay;
  if (d == 0 || !jitter) return d;
  return jittered_delay(d, draw_jitter(os));
}

uint64_t jittered_delay(uint64_t d, uint64_t r) {
  uint64_t half = d / 2;
  uint64_t span = d - half;
  // span + 1 cannot wrap: span is at most 2^63.
  return half + r % (span + 1);
}

uint64_t jitter_mix(uint64_t x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1Dull;
}

uint64_t jitter_seed(uint64_t subsec_nanos) { return (subsec_nanos ^ kWeyl) | 1; }

uint64_t draw_jitter(Os& os) {
  if (jitter_state.load(std::memory_order_relaxed) == 0) {
    const timespec ts = os.now();
    const uint64_t nanos = ts.tv_sec >= 0 ? static_cast<uint64_t>(ts.tv_nsec) : 0;
    jitter_state.store(jitter_seed(nanos), std::memory_order_relaxed);
  }
  return jitter_mix(jitter_state.fetch_add(kWeyl, std::memory_order_relaxed));
}

// The first test that matches decides: a context-length phrase in any link (only the server's
// own words can say that the prompt does not fit); an identity change in any link; a transport that
// failed or ran out of time; a transient status. Nothing else is retried: a process out of
// descriptors will not have one a moment later, and no text of a body makes a failure transient.
RetryClass classify_error(const InferenceError& e) {
  for (const ErrorLink& link : e.chain) {
    for (std::string_view phrase : kContextPhrases) {
      if (contains(link.text, phrase)) return RetryClass::ContextOverflow;
    }
  }
  if (e.has_kind(ErrorKind::IdentityChanged)) return RetryClass::IdentityRecovery;
  if (e.facts.transport == Transport::Failed || e.facts.transport == Transport::TimedOut)
    return RetryClass::Retryable;
  if (std::optional<uint32_t> code = e.facts.status;
      code && (*code == 408 || *code == 429 || (*code >= 500 && *code <= 599))) {
    return RetryClass::Retryable;
  }
  return RetryClass::Fatal;
}

RetryDecision decide_retry(Os& os, const RetryPolicy& policy, RetryState& state,
                           const InferenceError& error) {
  switch (classify_error(error)) {
    case RetryClass::Retryable:
      if (state.retries >= policy.max_retries) return {};
      break;
    case RetryClass::IdentityRecovery:
      if (state.identity_retry_used || state.retries >= policy.max_retries) {
        state.identity_retry_used = true;
        warn("stream identity recovery exhausted", uint64_t{state.retries} + 1, nullptr, error);
        return {};
      }
      state.identity_retry_used = true;
      break;
    case RetryClass::ContextOverflow:
    case RetryClass::Fatal:
      return {};
  }
  state.retries += 1;
  uint64_t delay = policy.backoff(os, state.retries);
  warn("retrying inference request", state.retries, &delay, error);
  return {true, delay};
}

}  // namespace zirm::inference
