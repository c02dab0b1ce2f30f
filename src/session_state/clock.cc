/*
 * Arithmetic on monotonic durations of whole seconds plus nanoseconds below one second, and the
 * clock that samples them. A clock records its start instant at construction and reports elapsed
 * time as the difference from each new reading. That difference clamps to zero when a reading
 * precedes the start, and the sum clamps to the largest value instead of wrapping.
 */
#include "session_state/clock.h"

namespace zirm::session_state {

namespace {
constexpr uint32_t kNanosPerSecond = 1000000000;
}

Elapsed elapsed_between(const Elapsed& a, const Elapsed& b) {
  // Equal instants also give zero, so the subtraction below never underflows.
  if (b.seconds < a.seconds || (b.seconds == a.seconds && b.nanos <= a.nanos)) return {};
  Elapsed d{b.seconds - a.seconds, 0};
  if (b.nanos >= a.nanos) {
    d.nanos = b.nanos - a.nanos;
  } else {
    // Borrow one second: a={10,500}, b={12,100} gives {1, 999999600}.
    d.seconds -= 1;
    d.nanos = kNanosPerSecond - a.nanos + b.nanos;
  }
  return d;
}

Elapsed saturating_add(const Elapsed& a, const Elapsed& b) {
  uint64_t nanos = uint64_t{a.nanos} + b.nanos;
  uint64_t carry = nanos / kNanosPerSecond;
  Elapsed r{a.seconds, static_cast<uint32_t>(nanos % kNanosPerSecond)};
  // Each nanos is below 1e9, so carry is 0 or 1; the check is split so that neither test itself
  // overflows.
  if (r.seconds > UINT64_MAX - b.seconds || r.seconds + b.seconds > UINT64_MAX - carry) {
    return {UINT64_MAX, kNanosPerSecond - 1};
  }
  r.seconds += b.seconds + carry;
  return r;
}

Elapsed Clock::now() const {
  // CLOCK_MONOTONIC cannot fail with a valid clock id and buffer, and never reads negative.
  const timespec ts = os_->monotonic_now();
  return {static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

}  // namespace zirm::session_state
