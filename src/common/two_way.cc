#include "common/two_way.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

namespace zirm {

void run_two_way(size_t n, size_t from, FunctionRef<void(size_t lo, size_t hi)> step) {
  if (n < from || n < 2) {
    step(0, n);
    return;
  }
  const size_t half = n / 2;
  std::atomic<bool> out_of_memory{false};
  std::thread helper;
  try {
    helper = std::thread([&] {
      try {
        step(half, n);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had (a process at its limit): the work is done here instead.
    step(0, n);
    return;
  }
  // The helper is joined even when this part runs out of memory, so that it never outlives the
  // data it works on.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  };
  {
    Join join{helper};
    step(0, half);
  }
  if (out_of_memory) throw std::bad_alloc();
}

}  // namespace zirm
