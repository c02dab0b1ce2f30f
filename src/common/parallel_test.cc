#include "common/parallel.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// Batches from several threads at once, some started from inside another batch's part, share the
// helpers without losing or repeating a part.
TEST(Parallel, ConcurrentAndNestedBatchesEachRunEveryPartOnce) {
  std::atomic<int> wrong{0};
  auto batch = [&](size_t parts) {
    std::vector<std::atomic<int>> runs(parts);
    run_parts(parts, [&](size_t part) {
      ++runs[part];
      if (part == 1) {
        std::vector<std::atomic<int>> inner(3);
        run_parts(3, [&](size_t k) { ++inner[k]; });
        for (auto& r : inner) wrong += r.load() != 1;
      }
    });
    for (auto& r : runs) wrong += r.load() != 1;
  };
  std::vector<std::thread> callers;
  for (size_t t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (size_t round = 0; round < 200; ++round) batch(2 + (t + round) % 9);
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Helpers woken ahead of a batch look for work without sleeping for a while, then sleep again;
// batches handed out in the window, just after it or long after it all run every part once.
TEST(Parallel, BatchesAroundAWakeWindowEachRunEveryPartOnce) {
  using std::chrono::microseconds;
  int wrong = 0;
  for (int round = 0; round < 60; ++round) {
    wake_helpers(microseconds(round % 3 == 0 ? 0 : 200 * (round % 4)));
    std::this_thread::sleep_for(microseconds(round % 5 == 0 ? 900 : 50 * (round % 3)));
    const size_t parts = 2 + round % 23;
    std::vector<std::atomic<int>> runs(parts);
    run_parts(parts, [&](size_t part) { ++runs[part]; });
    for (auto& r : runs) wrong += r.load() != 1;
  }
  EXPECT_EQ(wrong, 0);
}

// Detached work runs once each, among batches, without anyone waiting; what it holds is freed
// with it.
TEST(Parallel, DetachedWorkRunsOnceAndFreesWhatItHolds) {
  std::atomic<int> runs{0};
  auto held = std::make_shared<int>(7);
  for (int round = 0; round < 200; ++round) {
    run_detached([&runs, held] { runs += *held == 7; });
    if (round % 10 == 0) {
      std::vector<std::atomic<int>> parts(5);
      run_parts(5, [&](size_t part) { ++parts[part]; });
      for (auto& p : parts) EXPECT_EQ(p.load(), 1);
    }
  }
  for (int waited = 0; waited < 10000 && (runs.load() < 200 || held.use_count() > 1); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(runs.load(), 200);
  EXPECT_EQ(held.use_count(), 1);
  // Handed over to be freed: gone without the caller freeing it.
  std::weak_ptr<int> watched = held;
  auto other = std::make_shared<std::vector<int>>(1000, 1);
  std::weak_ptr<std::vector<int>> watched_other = other;
  free_detached(std::move(held), std::move(other));
  for (int waited = 0; waited < 10000 && !(watched.expired() && watched_other.expired()); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(watched_other.expired());
}

// A forked child has none of its parent's threads; its batches still run every part.
TEST(Parallel, BatchesRunInAForkedChild) {
  run_parts(4, [](size_t) {});  // the parent's helpers exist before the fork
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::atomic<int>> runs(6);
    run_parts(6, [&](size_t part) { ++runs[part]; });
    bool all = true;
    for (auto& r : runs) all &= r.load() == 1;
    _exit(all ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Background work runs exactly once, whether a helper or the waiting thread takes it, and is
// finished by wait() or, without one, by the group going away.
TEST(Parallel, BackgroundWorkIsDoneOnceAndWaitedFor) {
  std::vector<std::atomic<int>> runs(24);
  {
    Background background;
    for (size_t i = 0; i < 12; ++i) {
      background.start([&runs, i] {
        run_parts(3, [](size_t) {});  // work that itself splits
        ++runs[i];
      });
    }
    background.wait();
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    for (size_t i = 12; i < 24; ++i) background.start([&runs, i] { ++runs[i]; });
  }
  for (size_t i = 12; i < 24; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  // Copies of one work run that many times in all, also when the group goes without a wait.
  std::atomic<int> copies{0};
  {
    Background background;
    background.start([&copies] { ++copies; }, 5);
    background.start([&copies] { copies += 100; }, 0);
  }
  EXPECT_EQ(copies.load(), 5);
  Background failing;
  failing.start([] { throw std::bad_alloc(); });
  EXPECT_THROW(failing.wait(), std::bad_alloc);
}

TEST(Parallel, OutOfMemoryInAHelperIsRaisedOnTheCaller) {
  EXPECT_THROW(run_parts(3, [](size_t part) {
                 if (part == 2) throw std::bad_alloc();
               }),
               std::bad_alloc);
}

}  // namespace
}  // namespace zirm
