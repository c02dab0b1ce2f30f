/*
 * Tests of the retry decisions: how errors are classed, how delays double, cap and jitter, how the
 * shared generator is seeded and advanced, how environment overrides are parsed, and how
 * decide_retry counts retries and emits warnings, which a scoped diagnostic sink captures as JSON.
 */
#include "inference/retry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "common/os_fault_test_support.h"
#include "inference/exchange.h"
#include "json/diagnostics_test_support.h"

namespace zirm::inference {
namespace {

using zirm::testing::Environment;
using zirm::testing::FaultyOs;

// Builds an error from explicit chain links and facts; the facts default to none, so no status or
// transport counts.
InferenceError chain(std::initializer_list<ErrorLink> links, ErrorFacts facts = {}) {
  return InferenceError{links, facts};
}
// A single plain link carrying the facts of a server that answered with `status`.
InferenceError answered(uint32_t status, std::string text) {
  return InferenceError::plain(std::move(text), ErrorFacts::answered(status));
}

// The facts decide, never the words: a status, a transport that failed or ran out of time.
TEST(RetryClassify, TheFirstMatchingTestDecides) {
  using K = ErrorKind;
  // Pairs of error and expected class; many texts mimic a status that the facts lack or
  // contradict, so only the facts and the context phrases decide.
  const std::pair<InferenceError, RetryClass> cases[] = {
      {answered(503, "Ollama returned 503 Service Unavailable: loading"), RetryClass::Retryable},
      {answered(429, "vLLM returned 429 Too Many Requests: slow down"), RetryClass::Retryable},
      {answered(408, "vLLM returned 408 Request Timeout: "), RetryClass::Retryable},
      {answered(599, "Ollama returned 599 <unknown status code>: busy"), RetryClass::Retryable},
      {answered(404, "Ollama returned 404 Not Found: no model"), RetryClass::Fatal},
      {answered(101, "Ollama returned 101 Switching Protocols: "), RetryClass::Fatal},
      // A body's words make no failure transient.
      {answered(400, "vLLM returned 400 Bad Request: validation of your request failed"),
       RetryClass::Fatal},
      {InferenceError::plain("local inference request failed: x"), RetryClass::Fatal},
      {InferenceError::plain("returned 503 Service Unavailable"), RetryClass::Fatal},
      {answered(500, "vLLM returned 500 Internal Server Error: prompt is too long: 9000 tokens"),
       RetryClass::ContextOverflow},
      {deadline_elapsed(), RetryClass::Retryable},
      {InferenceError::plain("vLLM request failed: refused",
                             ErrorFacts::of_transport(Transport::Failed)),
       RetryClass::Retryable},
      {InferenceError::plain("vLLM request failed: cannot open a connection",
                             ErrorFacts::out_of_local(24)),
       RetryClass::Fatal},
      {InferenceError::plain("Ollama stream ended before done"), RetryClass::Fatal},
      // A context phrase in a cause wins over a transient status outside.
      {chain({{K::Plain, "vLLM returned 503 Service Unavailable: x"},
              {K::ProviderError, "This model's maximum context length is 4096"}},
             ErrorFacts::answered(503)),
       RetryClass::ContextOverflow},
      // An identity change anywhere in the chain, even under a failed transport.
      {chain({{K::Plain, "vLLM request failed: x"},
              {K::IdentityChanged,
               "stream changed response ID at data frame 2 (1-byte value became 2-byte value)"}},
             ErrorFacts::of_transport(Transport::Failed)),
       RetryClass::IdentityRecovery},
      // The facts are those of the outermost failure: a cause's status does not count.
      {chain({{K::Plain, "vLLM response: boom"},
              {K::ProviderError, "OpenAI stream returned 503: {}"}}),
       RetryClass::Fatal},
      {chain({{K::Plain,
               "vLLM response: OpenAI stream returned 503: {}; response body read failure: x"},
              {K::ProviderError, "OpenAI stream returned 503: {}"}},
             ErrorFacts::answered(503)),
       RetryClass::Retryable},
      {InferenceError::of_kind(K::ProviderError, "OpenAI stream returned 429: {\"code\":429}",
                               ErrorFacts::answered(429)),
       RetryClass::Retryable},
      {InferenceError::plain("Context size has been exceeded"), RetryClass::ContextOverflow},
      {InferenceError::of_kind(K::ObservedProviderError, "Ollama response error: model not found"),
       RetryClass::Fatal},
      // The capped body stops a call for good.
      {body_too_large("Ollama", kMaxChatBodyBytes), RetryClass::Fatal},
      {body_too_large("vLLM", kMaxSmallBodyBytes), RetryClass::Fatal},
  };
  for (const auto& [e, expected] : cases) EXPECT_EQ(classify_error(e), expected) << e.display();
  EXPECT_EQ(body_too_large("Ollama", kMaxChatBodyBytes).display(),
            "Ollama response body exceeds 67108864 bytes");
}

// With jitter off, n of 0 gives the same delay as n of 1, then each step doubles from 500 until
// the 8000 cap holds.
TEST(RetryBackoff, DelaysDoubleUpToTheCapAndSaturate) {
  FaultyOs os;
  RetryPolicy p;
  p.jitter = false;
  std::vector<uint64_t> got;
  for (uint32_t n = 0; n <= 7; ++n) got.push_back(p.backoff(os, n));
  EXPECT_EQ(got, (std::vector<uint64_t>{500, 500, 1000, 2000, 4000, 8000, 8000, 8000}));
  // n of 40 uses the exponent 31; 2^40 * 2^31 saturates at 2^64 - 1 before the cap.
  p.base_delay = uint64_t{1} << 40;
  p.max_delay = UINT64_MAX;
  EXPECT_EQ(p.backoff(os, 40), UINT64_MAX);
  p.max_delay = 3000;
  EXPECT_EQ(p.backoff(os, 40), 3000u);
  p.base_delay = 3;
  p.max_delay = UINT64_MAX;
  // The exponent stops at 31 for n of 32 and above, so the result is 3 shifted by 31, far below
  // saturation.
  EXPECT_EQ(p.backoff(os, 40), uint64_t{3} << 31);
  p.base_delay = 0;
  p.jitter = true;
  EXPECT_EQ(p.backoff(os, 3), 0u);
}

TEST(RetryBackoff, JitterStaysBetweenHalfAndAll) {
  FaultyOs os;
  RetryPolicy p;
  for (uint32_t n = 1; n <= 6; ++n) {
    uint64_t d = std::min<uint64_t>(500ull << (n - 1), 8000);
    for (int i = 0; i < 200; ++i) {
      uint64_t got = p.backoff(os, n);
      EXPECT_GE(got, d / 2);
      EXPECT_LE(got, d);
    }
  }
  // For d of 1, half is 0 and the span is 1, so r mod 2 picks 0 or 1.
  EXPECT_EQ(jittered_delay(1, 0), 0u);
  EXPECT_EQ(jittered_delay(1, 1), 1u);
  // For d of 2^64 - 1, half is 2^63 - 1 and the span is 2^63; r mod (2^63 + 1) is 2^63 - 2, giving
  // 2^64 - 3.
  EXPECT_EQ(jittered_delay(UINT64_MAX, UINT64_MAX), UINT64_MAX - 2);  // no wrap at the top
  // Half of 500 is 250 and the span is 250; 251 mod 251 is 0, so the floor 250 comes back.
  EXPECT_EQ(jittered_delay(500, 251), 250u);
}

TEST(RetryBackoff, TheGeneratorIsXorshiftStarOverAWeylSequence) {
  // Reference values worked out by hand from the definition.
  EXPECT_EQ(jitter_seed(0), 0x9E3779B97F4A7C15ull);
  // The seed ORs in 1 after the XOR, so inputs 0 and 1 both give the odd constant itself, while 2
  // flips its second bit.
  EXPECT_EQ(jitter_seed(1), 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(jitter_seed(2), 0x9E3779B97F4A7C17ull);
  EXPECT_EQ(jitter_mix(1), 0x47E4CE4B896CDD1Dull);
  // Concurrent-safe draws advance one shared state: consecutive draws differ.
  std::set<uint64_t> seen;
  FaultyOs os;
  // Each draw advances the shared state by one Weyl step, so the 1000 draws are expected to be
  // distinct.
  for (int i = 0; i < 1000; ++i) seen.insert(draw_jitter(os));
  EXPECT_EQ(seen.size(), 1000u);
}

// The process's first draw seeds the generator from the wall clock of the Os it is given: here in
// a fresh run of this test program, where nothing has drawn yet.
TEST(RetryBackoff, TheSeedIsTheWallClockOfTheOsGiven) {
  // The threadsafe style re-executes the test binary for the child, whose generator has not drawn
  // yet, so its first draw seeds from this Os.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FaultyOs os;
  os.wall_clock = timespec{1700000000, 12345};
  // The first draw mixes the seed itself, since the fetch-and-add returns the state before the
  // step; the comparison travels back as the exit code.
  EXPECT_EXIT(std::exit(draw_jitter(os) == jitter_mix(jitter_seed(12345)) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(RetryEnv, OverridesAreTrimmedPlusSignedAndRanged) {
  FaultyOs os;
  auto policy_with = [&](Environment vars) {
    os.env = std::move(vars);
    return RetryPolicy::apply_env_overrides(RetryPolicy{}, os);
  };
  // Plain, plus-signed, and ASCII- or Unicode-space-padded forms all parse to 7.
  for (std::string v : {" 7 ", "+7", "\u00a07\u3000", "7"})
    EXPECT_EQ(policy_with({{"ZIRM_HTTP_MAX_RETRIES", v}}).max_retries, 7u) << v;
  // Each is refused and leaves the default 4: a sign other than one plus, no digits, trailing
  // text, a value above 2^32 - 1, hex, or bytes that are not UTF-8.
  for (std::string v : {"-1", "", "+", "7x", "4294967296", "++7", "0x7", "\xff"}) {
    EXPECT_EQ(policy_with({{"ZIRM_HTTP_MAX_RETRIES", v}}).max_retries, 4u) << v;
  }
  EXPECT_EQ(policy_with({{"ZIRM_HTTP_MAX_RETRIES", "4294967295"}}).max_retries, 4294967295u);
  EXPECT_EQ(policy_with({{"ZIRM_HTTP_MAX_RETRIES", "0"}}).max_retries, 0u);
  EXPECT_EQ(policy_with({{"ZIRM_HTTP_BACKOFF_BASE_MS", "18446744073709551615"}}).base_delay,
            UINT64_MAX);
  EXPECT_EQ(policy_with({{"ZIRM_HTTP_BACKOFF_BASE_MS", "18446744073709551616"}}).base_delay, 500u);
  EXPECT_EQ(policy_with({{"ZIRM_HTTP_BACKOFF_MAX_MS", " +0 "}}).max_delay, 0u);
  for (std::string v : {"OFF", " False ", "0", "off\t"})
    EXPECT_FALSE(policy_with({{"ZIRM_HTTP_JITTER", v}}).jitter) << v;
  // Only false, off and 0 turn jitter off; anything else, even an empty value or invalid UTF-8,
  // leaves it on.
  for (std::string v : {"no", "1", "", "true", "\xff"})
    EXPECT_TRUE(policy_with({{"ZIRM_HTTP_JITTER", v}}).jitter) << v;

  // Not compared with each other: a base above the cap takes effect unchanged.
  RetryPolicy p = policy_with({{"ZIRM_HTTP_BACKOFF_BASE_MS", "1000"},
                               {"ZIRM_HTTP_BACKOFF_MAX_MS", "3000"},
                               {"ZIRM_HTTP_JITTER", "off"}});
  // With base 1000 and cap 3000, the third delay, 4000, is cut to 3000.
  EXPECT_EQ((std::vector<uint64_t>{p.backoff(os, 1), p.backoff(os, 2), p.backoff(os, 3),
                                   p.backoff(os, 4)}),
            (std::vector<uint64_t>{1000, 2000, 3000, 3000}));
  RetryPolicy q =
      policy_with({{"ZIRM_HTTP_BACKOFF_BASE_MS", "9000"}, {"ZIRM_HTTP_BACKOFF_MAX_MS", "0"}});
  EXPECT_EQ(q.base_delay, 9000u);
  EXPECT_EQ(q.max_delay, 0u);
  // A cap of 0 wins over the larger base: every delay is 0.
  EXPECT_EQ(q.backoff(os, 1), 0u);
}

std::vector<std::string> events;
void record(const Diagnostic& d) { events.push_back(testing::event_json(d)); }

// Installs record for one test and restores the previous sink on destruction; events is cleared on
// entry so counts start at zero.
struct SinkScope {
  SinkScope() {
    events.clear();
    previous = set_diagnostic_sink(record);
  }
  ~SinkScope() { set_diagnostic_sink(previous); }
  DiagnosticSink previous;
};

TEST(RetryDriver, FiveAttemptsForAServerThatKeepsFailing) {
  SinkScope sink;
  FaultyOs os;
  RetryPolicy p;
  p.jitter = false;
  RetryState state;
  InferenceError e = answered(503, "Ollama returned 503 Service Unavailable: loading");
  std::vector<uint64_t> waits;
  // Calls until the first refusal; with max_retries 4 the fifth call stops, leaving four waits
  // that double from 500.
  for (RetryDecision d; (d = decide_retry(os, p, state, e)).retry;) waits.push_back(d.delay_ms);
  EXPECT_EQ(waits, (std::vector<uint64_t>{500, 1000, 2000, 4000}));
  ASSERT_EQ(events.size(), 4u);
  // The attempt field is the retry count after the increment, so the first warning says 1.
  EXPECT_EQ(
      events[0],
      R"({"fields":{"attempt":"1","delay_ms":"500","error":"Ollama returned 503 Service Unavailable: loading"},)"
      R"("level":"warn","message":"retrying inference request","target":"zirm_core::retry"})");
  EXPECT_EQ(state.retries, 4u);
}

TEST(RetryDriver, OneIdentityRecoveryPerCallWithinTheBudget) {
  SinkScope sink;
  FaultyOs os;
  RetryPolicy p;
  p.jitter = false;
  InferenceError changed = InferenceError::identity_changed("response ID", 2, 1, 2);
  InferenceError busy = answered(503, "vLLM returned 503 Service Unavailable: x");
  RetryState state;
  // The identity change takes one retry from the budget and uses up the call's single identity
  // recovery.
  EXPECT_TRUE(decide_retry(os, p, state, changed).retry);
  EXPECT_TRUE(decide_retry(os, p, state, busy).retry);
  // A second identity change is refused even with budget left; retries stays at 2, and the
  // warning's attempt is retries + 1, here 3.
  EXPECT_FALSE(decide_retry(os, p, state, changed).retry);
  EXPECT_EQ(state.retries, 2u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(
      events[2],
      R"x({"fields":{"attempt":"3","error":"stream changed response ID at data frame 2 (1-byte value became 2-byte value)"},)x"
      R"("level":"warn","message":"stream identity recovery exhausted","target":"zirm_core::retry"})");

  // No retries allowed: the first identity change is already the last.
  p.max_retries = 0;
  RetryState none;
  events.clear();
  // With no budget the first identity change is refused, yet the flag is still set and the warning
  // reports attempt 1.
  EXPECT_FALSE(decide_retry(os, p, none, changed).retry);
  EXPECT_TRUE(none.identity_retry_used);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("attempt":"1")"), std::string::npos);

  // Fatal and context-overflow errors stop at once, silently.
  RetryState fresh;
  events.clear();
  EXPECT_FALSE(decide_retry(os, RetryPolicy{}, fresh,
                            InferenceError::plain("Ollama stream ended before done"))
                   .retry);
  EXPECT_FALSE(
      decide_retry(os, RetryPolicy{}, fresh, InferenceError::plain("prompt is too long: 5")).retry);
  // Neither the fatal stream error nor the context-length phrase emits a warning.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace zirm::inference
