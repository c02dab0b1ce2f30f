// Awaitable calls: a call returns a future of the caller's running asyncio loop at once, its work
// runs on the inference runtime's reactor thread, and its outcome comes back to that loop.
//
// The road of one call:
//   1. the calling thread (interpreter lock held) has converted and copied the arguments;
//      awaitable() looks up the running loop (raising get_running_loop's RuntimeError when none
//      runs, before anything starts), copies the current context, creates the future and attaches
//      a done-callback that cancels the operation when the future ends cancelled, then lets
//      `start` hand the operation to the runtime and returns the future;
//   2. the reactor calls the operation's `done`, which only enqueues the outcome (a converter)
//      for the settler, so no transfer or timer ever waits for the interpreter lock;
//   3. the settler, one thread, takes the interpreter lock, converts the outcome and posts the
//      completion with loop.call_soon_threadsafe; the completion checks on the loop that the
//      future is still pending. A loop closed meanwhile refuses the post: the outcome is dropped.
//
// Cancelling the future cancels the runtime operation (its transfer and timers go, its `done` is
// not called) and nothing is posted. At interpreter exit an atexit hook stops the runtime and the
// settler and joins both before finalisation; calls made after it raise RuntimeError. A settler
// whose thread cannot start fails the call with RuntimeError, and the next call starts one. A
// forked child abandons its parent's runtime and settler untouched and starts fresh ones at its
// next call. An idle bridge sleeps: the settler waits on a condition without a time-out.
#ifndef ZIRM_PYTHON_INTERNAL_AWAITABLE_H_
#define ZIRM_PYTHON_INTERNAL_AWAITABLE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "inference/inference_error.h"
#include "inference/runtime.h"
#include "python/internal/kit.h"

namespace zirm::py {

// Gives the outcome as a new reference, or nullptr with the Python error set; run by the settler
// with the interpreter lock held. It must own only C++ values: it is made and may be destroyed
// on the reactor thread.
using Converter = std::function<PyObject*()>;

struct Pending;
class Settler;

// The `done` side of one call: hands a converter to the settler (from any thread, at once).
class Handoff {
 public:
  Handoff(std::shared_ptr<Pending> pending, Settler* settler)
      : pending_(std::move(pending)), settler_(settler) {}
  void operator()(Converter convert) const;
  // Whether the call's future has been cancelled (a job that has not begun yet skips its work).
  bool cancelled() const;

 private:
  std::shared_ptr<Pending> pending_;
  Settler* settler_;
};

// Runs step 1 above. `start(handoff, runtime)` hands the operation to `runtime` and gives its id
// (0 for a posted job, which cannot be withdrawn once begun); it must not raise, and hands the
// handoff a refusal when the runtime refuses the operation. `prefix` begins the message of the
// RuntimeError that a call raises itself: after the exit hook ran ("{prefix}local inference
// runtime has shut down"), or when the settler cannot start.
PyObject* awaitable(std::string_view prefix,
                    const std::function<uint64_t(Handoff, inference::Runtime&)>& start);

// The `done` of a runtime operation giving IResult<T>: the value shown by `show` (a new reference
// or nullptr with an error set), an error by `fail`, each run by the settler.
template <class T, class Show, class Fail>
std::function<void(inference::IResult<T>)> settle_with(Handoff handoff, Show show, Fail fail) {
  return [handoff = std::move(handoff), show, fail](inference::IResult<T> result) {
    handoff([result = std::move(result), show, fail]() mutable -> PyObject* {
      if (!result.ok()) return fail(result.error());
      return show(std::move(result).value());
    });
  };
}

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_AWAITABLE_H_
