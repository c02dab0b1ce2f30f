#include "common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zirm {
namespace {

TEST(Parallel, EveryPartRunsOnceAndPartZeroOnTheCaller) {
  for (size_t parts = 0; parts <= 20; ++parts) {
    std::vector<std::atomic<int>> runs(parts);
    std::thread::id first;
    run_parts(parts, [&](size_t part) {
      if (part == 0) first = std::this_thread::get_id();
      ++runs[part];
    });
    for (size_t i = 0; i < parts; ++i) EXPECT_EQ(runs[i].load(), 1) << parts << " " << i;
    if (parts > 0) EXPECT_EQ(first, std::this_thread::get_id());
  }
}

TEST(Parallel, SplitRangesCoverEveryItemOnce) {
  for (size_t n : {0, 1, 5, 63, 64, 65, 1000}) {
    std::vector<std::atomic<int>> seen(n);
    std::atomic<size_t> ranges{0};
    run_split(n, 16, [&](size_t lo, size_t hi) {
      ++ranges;
      for (size_t i = lo; i < hi; ++i) ++seen[i];
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " " << i;
    EXPECT_LE(ranges.load(), std::max<size_t>(1, std::min(worker_count(), n / 16)));
  }
}

TEST(Parallel, OutOfMemoryInAHelperIsRaisedOnTheCaller) {
  EXPECT_THROW(run_parts(3, [](size_t part) {
                 if (part == 2) throw std::bad_alloc();
               }),
               std::bad_alloc);
}

}  // namespace
}  // namespace zirm
