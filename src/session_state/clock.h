// The session's monotonic clock: how long the session has existed, as navigation time is charged
// against it. Reading it never fails and never goes negative.
//
// Thread-safety: immutable after construction; any thread may read it, as far as its Os may be
// called from any thread (the real one may).
#ifndef ZIRM_SESSION_STATE_CLOCK_H_
#define ZIRM_SESSION_STATE_CLOCK_H_

#include <cstdint>

#include "common/os.h"

namespace zirm::session_state {

// A duration: whole seconds and nanoseconds below 1e9.
struct Elapsed {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// b - a, or zero when b lies before a.
Elapsed elapsed_between(const Elapsed& a, const Elapsed& b);
// a + b, saturating at the largest representable duration.
Elapsed saturating_add(const Elapsed& a, const Elapsed& b);

class Clock {
 public:
  // Reads `os`'s monotonic clock, which must outlive the clock; tests give a fake whose time goes
  // back.
  explicit Clock(Os& os) : os_(&os), start_(now()) {}

  // Time since construction; zero when the clock now reports an instant before the start.
  Elapsed elapsed() const { return elapsed_between(start_, now()); }

 private:
  Elapsed now() const;

  Os* os_;
  Elapsed start_;
};

}  // namespace zirm::session_state

#endif  // ZIRM_SESSION_STATE_CLOCK_H_
