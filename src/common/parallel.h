// Splitting a batch of independent, pure steps across the calling thread and a few helper threads.
// The helpers (worker_count() - 1 of them) are started on first use and kept for the life of the
// process; a forked child, which has none of its parent's threads, starts its own. Any thread may
// run batches, several at once; a batch always finishes, since its caller works on it too.
#ifndef ZIRM_COMMON_PARALLEL_H_
#define ZIRM_COMMON_PARALLEL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "common/function_ref.h"

namespace zirm {

// How many threads a batch may use at most: the machine's hardware threads, at least 1 and at
// most 8 (past that, the batches this system splits are bound by memory, not by cores).
size_t worker_count();

// The calling process's id, kept by a fork handler rather than asked of the kernel on every call.
pid_t this_process();

// Calls step(part) once for every part in [0, parts): part 0 on this thread, the others on
// whichever helpers are free, and on this thread after part 0 when none is. Every part runs
// exactly once. `step` must only touch what its own part owns and must not call into Python.
// Returns after every part is done. Exhausted memory in a helper is raised again (std::bad_alloc)
// on this thread once all parts have finished; any other exception a step lets out ends the
// process, as it would on this thread.
void run_parts(size_t parts, FunctionRef<void(size_t part)> step);

// One step of waiting for another thread without giving up the processor: work it is about to
// hand over comes sooner than a sleeping thread wakes.
void spin_pause();

// Wakes the helpers ahead of batches this thread will run shortly (after a sequential step), so
// that they are running when the parts are handed out; they look for work, without sleeping, for
// at most `for_how_long`.
void wake_helpers(std::chrono::microseconds for_how_long);

// Calls step(lo, hi) over contiguous ranges covering [0, n), one range per thread, using as many
// threads as worker_count() allows while every range keeps at least `from` items; in one call on
// this thread when n is below 2 * from. Same rules for `step` as run_parts.
void run_split(size_t n, size_t from, FunctionRef<void(size_t lo, size_t hi)> step);

// Work handed to the helper threads and never waited for, such as freeing what a call no longer
// needs after it has returned; done on this thread when the process has no helpers. Same rules as
// run_parts for what it may touch; exhausted memory in it is ignored.
void run_detached(std::function<void()> work);

// Hands what `held` keeps to the helpers to free, so that the caller goes on at once (a long
// conversation's parsed messages or drafts are thousands of allocations, most made on other
// threads); when handing it over fails for want of memory, it is freed here. Never throws.
template <class... T>
void free_detached(std::shared_ptr<T>... held) noexcept {
  try {
    run_detached([... kept = std::move(held)] {});
  } catch (const std::bad_alloc&) {
    // Then it goes with the parameters, here.
  }
}

// Work handed to the helper threads while this thread goes on with something else, and waited
// for later: by wait(), and at the latest when the group goes away. Work no helper has taken by
// then is done by the waiting thread itself. Same rules as run_parts for what the work may touch;
// exhausted memory in it is raised again by wait(). One thread uses a group at a time.
class Background {
 public:
  Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  // `work` on up to `copies` threads at once, handed out as one batch: a burst of separate
  // starts would have every looking helper contend for the queue once per start.
  void start(std::function<void()> work, size_t copies = 1);
  void wait();

 private:
  struct Task;
  std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace zirm

#endif  // ZIRM_COMMON_PARALLEL_H_
