/*
 * Drives a clock with a fake OS whose monotonic reading is set by hand, so it can step backwards
 * past the start.
 */
#include "session_state/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/os_fault_test_support.h"

namespace zirm::session_state {
namespace {

TEST(SessionClock, NeverRunsBackwardsOrWraps) {
  testing::FaultyOs os;
  os.monotonic_clock = timespec{10, 500};
  Clock clock(os);
  os.monotonic_clock = timespec{12, 100};
  EXPECT_EQ(clock.elapsed(), (Elapsed{1, 999999600}));
  os.monotonic_clock = timespec{9, 0};
  EXPECT_EQ(clock.elapsed(), Elapsed{});
  // The first case saturates at the maximum; the second carries 999999999 + 2 nanoseconds into one
  // whole second.
  EXPECT_EQ(saturating_add({UINT64_MAX, 999999999}, {0, 1}), (Elapsed{UINT64_MAX, 999999999}));
  EXPECT_EQ(saturating_add({1, 999999999}, {0, 2}), (Elapsed{2, 1}));
}

}  // namespace
}  // namespace zirm::session_state
