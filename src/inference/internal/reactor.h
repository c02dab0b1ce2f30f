// The reactor behind Runtime: one libcurl multi handle, one timer set and the operations in flight,
// all touched by the reactor thread alone (wake() excepted). Internal to runtime.cc.
#ifndef ZIRM_INFERENCE_INTERNAL_REACTOR_H_
#define ZIRM_INFERENCE_INTERNAL_REACTOR_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/os.h"
#include "inference/runtime.h"

namespace zirm::inference {

// A record as make_backend builds it, once its arguments have been checked.
std::shared_ptr<const BackendRecord> make_record(BackendKind kind, std::string endpoint,
                                                 std::string model,
                                                 std::optional<std::string> api_key,
                                                 Timeouts timeouts, RetryPolicy retry,
                                                 std::optional<std::string> ca_file,
                                                 std::optional<std::string> injected_fault = {});

class Reactor {
 public:
  // What the reactor asks of the runtime that feeds it; each is called on the reactor thread.
  struct Hooks {
    // True when the operation's `done` may be called (it was not cancelled); from then on it can
    // no longer be cancelled.
    std::function<bool(uint64_t id)> settle;
    // True while the operation has been neither cancelled nor settled.
    std::function<bool(uint64_t id)> live;
    // Swaps in the ids cancelled since the last take and, unless `jobs` is null, the queued jobs;
    // true once the runtime has stopped.
    std::function<bool(std::deque<std::function<void()>>* jobs, std::vector<uint64_t>& cancels)>
        take;
  };

  // A reactor ready to run, or the errno of what could not be made (its multi handle, for want of
  // memory, or its wake-up descriptor); nothing of a reactor that fails is kept. Its clock, its
  // wake-up descriptor (wake() excepted) and the sockets it opens, asks and closes for libcurl go
  // through `os`, which must outlive it; `os` is called here and then on the reactor thread alone.
  static Result<std::unique_ptr<Reactor>, int> make(Os& os, Hooks hooks);
  ~Reactor();

  // The reactor of the calling thread (only on the reactor thread).
  static Reactor& current();

  // Runs until `take` reports a stop, then closes every transfer and pool and returns.
  void run();
  // Thread-safe: ends the current wait.
  void wake();

  void start_chat(uint64_t id, std::shared_ptr<const BackendRecord> record, ChatRequest request,
                  Runtime::ChatDone done);
  void start_list_models(uint64_t id, std::shared_ptr<const BackendRecord> record,
                         Runtime::ListDone done);
  void start_discover(uint64_t id, DiscoveryPlan plan, Runtime::DiscoverDone done);
  // Removes the operation, its transfer and its timers; its `done` is not called.
  void abort(uint64_t id);
  void drop_pool(uint64_t serial);

  struct Op;
  struct Impl;

 private:
  Reactor(Os& os, Hooks hooks);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_REACTOR_H_
