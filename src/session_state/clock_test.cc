#include "session_state/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zirm::session_state {
namespace {

TEST(SessionClock, NeverRunsBackwardsOrWraps) {
  static Elapsed now{10, 500};
  Clock clock([] { return now; });
  now = {12, 100};
  EXPECT_EQ(clock.elapsed(), (Elapsed{1, 999999600}));
  now = {9, 0};
  EXPECT_EQ(clock.elapsed(), Elapsed{});
  EXPECT_EQ(saturating_add({UINT64_MAX, 999999999}, {0, 1}), (Elapsed{UINT64_MAX, 999999999}));
  EXPECT_EQ(saturating_add({1, 999999999}, {0, 2}), (Elapsed{2, 1}));
}

}  // namespace
}  // namespace zirm::session_state
