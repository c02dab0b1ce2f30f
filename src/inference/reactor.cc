#include "inference/reactor.h"

#include <curl/curl.h>
#include <time.h>

#include <climits>

namespace zirm::inference {

namespace {
thread_local Reactor* t_current = nullptr;
}  // namespace

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
}

struct Reactor::Impl {
  Settle settle;
  TakeJobs take_jobs;
  CURLM* multi = nullptr;
};

Reactor::Reactor(Settle settle, TakeJobs take_jobs) : impl_(std::make_unique<Impl>()) {
  impl_->settle = std::move(settle);
  impl_->take_jobs = std::move(take_jobs);
  impl_->multi = curl_multi_init();
}

Reactor::~Reactor() = default;

Reactor& Reactor::current() { return *t_current; }

void Reactor::wake() { curl_multi_wakeup(impl_->multi); }

void Reactor::run() {
  t_current = this;
  std::deque<std::function<void()>> jobs;
  for (;;) {
    bool stop = impl_->take_jobs(jobs);
    if (stop) break;
    while (!jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
    curl_multi_poll(impl_->multi, nullptr, 0, INT_MAX, nullptr);
  }
  jobs.clear();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

void Reactor::start_chat(uint64_t id, std::shared_ptr<const BackendRecord>, ChatRequest, Runtime::ChatDone done) {
  if (impl_->settle(id)) done(err(InferenceError::plain("not yet")));
}
void Reactor::start_list_models(uint64_t id, std::shared_ptr<const BackendRecord>, Runtime::ListDone done) {
  if (impl_->settle(id)) done(err(InferenceError::plain("not yet")));
}
void Reactor::start_discover(uint64_t id, DiscoveryPlan, Runtime::DiscoverDone done) {
  if (impl_->settle(id)) done(err(InferenceError::plain("not yet")));
}
void Reactor::abort(uint64_t) {}
void Reactor::drop_pool(uint64_t) {}

}  // namespace zirm::inference
