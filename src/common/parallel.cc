#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zirm {

size_t worker_count() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hardware, 1, 8);
}

void run_parts(size_t parts, FunctionRef<void(size_t part)> step) {
  if (parts == 0) return;
  std::atomic<bool> out_of_memory{false};
  // Part 0 is this thread's; the others are handed out from one counter, so a part whose thread
  // could not be started is taken by a thread that could.
  std::atomic<size_t> next{1};
  auto run = [&](size_t part) {
    try {
      step(part);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  };
  auto drain = [&] {
    for (size_t part; (part = next.fetch_add(1)) < parts;) run(part);
  };
  std::vector<std::thread> helpers;
  // The helpers are joined even when this thread runs out of memory, so that none outlives the
  // data it works on.
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (std::thread& t : threads) t.join();
    }
  } join{helpers};
  try {
    helpers.reserve(parts - 1);
    for (size_t i = 1; i < parts; ++i) helpers.emplace_back(drain);
  } catch (const std::system_error&) {
    // No more threads to be had (a process at its limit): the parts left run on those started.
  } catch (const std::bad_alloc&) {
  }
  run(0);
  drain();
  for (std::thread& t : helpers) t.join();
  helpers.clear();
  if (out_of_memory) throw std::bad_alloc();
}

void run_split(size_t n, size_t from, FunctionRef<void(size_t lo, size_t hi)> step) {
  const size_t parts = std::min(worker_count(), from == 0 ? n : n / from);
  if (parts < 2) {
    step(0, n);
    return;
  }
  run_parts(parts, [&](size_t part) { step(n * part / parts, n * (part + 1) / parts); });
}

Background::~Background() {
  for (std::thread& t : threads_) t.join();
}

void Background::start(std::function<void()> work) {
  auto guarded = [this, work = std::move(work)] {
    try {
      work();
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
    }
  };
  try {
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back(guarded);
  } catch (const std::system_error&) {
    guarded();  // no thread to be had: the work is done here instead
  }
}

void Background::wait() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (out_of_memory_.exchange(false)) throw std::bad_alloc();
}

}  // namespace zirm
