#include "inference/runtime.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "inference/internal/reactor.h"

namespace zirm::inference {

namespace {

std::atomic<uint64_t> g_next_serial{1};

// The runtime of this process. A forked child finds the pointer cleared by the fork handler and
// makes its own; the parent's object is abandoned there, never touched.
std::atomic<Runtime*> g_runtime{nullptr};
std::mutex g_runtime_mu;
// The runtimes a child has abandoned, kept reachable so a leak checker does not count them.
std::vector<Runtime*>* g_abandoned = nullptr;

void forget_runtime_in_child() {
  Runtime* parents = g_runtime.load(std::memory_order_relaxed);
  if (parents != nullptr) {
    if (g_abandoned == nullptr) g_abandoned = new std::vector<Runtime*>;
    g_abandoned->push_back(parents);
  }
  g_runtime.store(nullptr, std::memory_order_relaxed);
  // The mutex may have been held by another thread of the parent at the fork.
  new (&g_runtime_mu) std::mutex;
}

std::string_view kShutDown = "local inference runtime has shut down";

// libcurl's global set-up, once per process (a child inherits it).
const char* global_init_failure() {
  static const char* failure = [] {
    CURLcode c = curl_global_init(CURL_GLOBAL_DEFAULT);
    return c == CURLE_OK ? static_cast<const char*>(nullptr) : curl_easy_strerror(c);
  }();
  return failure;
}

// SSL_CERT_FILE, when set and not empty.
std::optional<std::string> ca_file_of(EnvLookup env) {
  std::optional<std::string> file = env("SSL_CERT_FILE");
  if (file && file->empty()) file.reset();
  return file;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

BackendRecord::BackendRecord(BackendKind kind, std::string endpoint, std::string model,
                             std::optional<std::string> api_key, Timeouts timeouts,
                             RetryPolicy retry, std::optional<std::string> ca_file, uint64_t serial)
    : kind(kind),
      endpoint(std::move(endpoint)),
      model(std::move(model)),
      api_key(std::move(api_key)),
      timeouts(timeouts),
      retry(retry),
      secrets(this->endpoint,
              this->api_key ? std::optional<std::string_view>(*this->api_key) : std::nullopt),
      ca_file(std::move(ca_file)),
      serial(serial) {}

BackendRecord::~BackendRecord() {
  // The pool lives in the runtime of the process that made it; a runtime that is not running (or
  // a child's fresh one, which never made this pool) has nothing to close.
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) {
    uint64_t s = serial;
    rt->post([s] { Reactor::current().drop_pool(s); });
  }
}

std::shared_ptr<const BackendRecord> make_record(BackendKind kind, std::string endpoint,
                                                 std::string model,
                                                 std::optional<std::string> api_key,
                                                 Timeouts timeouts, RetryPolicy retry,
                                                 std::optional<std::string> ca_file,
                                                 std::optional<std::string> injected_fault) {
  auto record = std::make_shared<BackendRecord>(kind, std::move(endpoint), std::move(model),
                                                std::move(api_key), timeouts, retry,
                                                std::move(ca_file), g_next_serial.fetch_add(1));
  record->injected_fault = std::move(injected_fault);
  return record;
}

IResult<std::shared_ptr<const BackendRecord>> make_backend(BackendKind kind, std::string endpoint,
                                                           std::string model,
                                                           std::optional<std::string> api_key,
                                                           EnvLookup env, Timeouts timeouts) {
  if (kind != BackendKind::Vllm || (api_key && api_key->empty())) api_key.reset();
  if (api_key && has_control(*api_key)) {
    return err(InferenceError::of_kind(ErrorKind::InvalidArgument,
                                       "api_key must not contain control characters"));
  }
  if (const char* failure = global_init_failure()) {
    return err(InferenceError::of_kind(ErrorKind::ClientInitFailed,
                                       std::string("build local inference client: ") + failure));
  }
  RetryPolicy retry = RetryPolicy::apply_env_overrides(RetryPolicy{}, env);
  std::optional<std::string> injected_fault;
#ifdef ZIRM_TEST_HOOKS
  injected_fault = env("ZIRM_TEST_TASK_FAULT");
#endif
  return make_record(kind, std::move(endpoint), std::move(model), std::move(api_key), timeouts,
                     retry, ca_file_of(env), std::move(injected_fault));
}

IResult<std::shared_ptr<const BackendRecord>> make_backend(BackendKind kind, std::string endpoint,
                                                           std::string model,
                                                           std::optional<std::string> api_key) {
  return make_backend(kind, std::move(endpoint), std::move(model), std::move(api_key),
                      [](const char* name) { return process_env(name); });
}

std::vector<std::string> default_endpoints() {
  return {
      "http://ollama-proxy.ollama.svc.cluster.local:11434",
      "http://ollama.internal:11434",
      "http://ollama.lan:11434",
      "http://ollama.home.arpa:11434",
      "http://127.0.0.1:11434",
  };
}

DiscoveryPlan discovery_plan(std::string model, bool strict, EnvLookup env) {
  DiscoveryPlan plan;
  plan.model = std::move(model);
  plan.strict = strict;
  plan.env_host = env("OLLAMA_HOST");
  plan.candidates = default_endpoints();
  plan.retry = RetryPolicy::apply_env_overrides(RetryPolicy{}, env);
  plan.ca_file = ca_file_of(env);
  return plan;
}

DiscoveryPlan discovery_plan(std::string model, bool strict) {
  return discovery_plan(std::move(model), strict,
                        [](const char* name) { return process_env(name); });
}

// Shared between the callers' threads and the reactor thread; everything here is under `mu`.
struct Runtime::State {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  // Operations whose `done` may still be called: cancel removes its id here first, so that a
  // cancel that returned always wins over a completion not yet begun.
  std::unordered_set<uint64_t> live;
  bool stopped = false;
  std::atomic<uint64_t> next_id{1};
  std::unique_ptr<Reactor> reactor;
  std::mutex join_mu;  // one joiner at a time
  std::thread thread;
};

Runtime::Runtime() : state_(std::make_unique<State>()) {
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, forget_runtime_in_child); });
  State* st = state_.get();
  st->reactor = std::make_unique<Reactor>(
      [st](uint64_t id) {
        std::lock_guard<std::mutex> lock(st->mu);
        return st->live.erase(id) == 1;
      },
      [st](std::deque<std::function<void()>>& into) {
        std::lock_guard<std::mutex> lock(st->mu);
        into.swap(st->jobs);
        return st->stopped;
      });
  st->thread = std::thread([st] { st->reactor->run(); });
}

Runtime& Runtime::instance() {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt != nullptr) return *rt;
  std::lock_guard<std::mutex> lock(g_runtime_mu);
  rt = g_runtime.load(std::memory_order_acquire);
  if (rt == nullptr) {
    rt = new Runtime();  // never deleted: a child may abandon it, and shutdown leaves it inert
    g_runtime.store(rt, std::memory_order_release);
  }
  return *rt;
}

namespace {

// Registers `id` as live and queues `job` for the reactor; false (nothing queued) after shutdown.
bool enqueue(Runtime::State& st, Reactor& reactor, uint64_t id, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.stopped) return false;
    if (id != 0) st.live.insert(id);
    st.jobs.push_back(std::move(job));
  }
  reactor.wake();
  return true;
}

}  // namespace

namespace {

// Starts an operation: `launch(reactor, id, done)` runs on the reactor thread, unless the
// operation was cancelled while its start waited in the queue (then nothing is begun, and no
// connection is opened only to be closed again); after shutdown, `done` gets the refusal at once
// instead.
template <class Done, class Launch>
uint64_t start_op(Runtime::State& st, Done done, Launch launch) {
  uint64_t id = st.next_id.fetch_add(1);
  auto shared = std::make_shared<Done>(std::move(done));
  Reactor* r = st.reactor.get();
  Runtime::State* state = &st;
  if (!enqueue(st, *r, id, [r, id, state, shared, launch = std::move(launch)]() mutable {
        {
          std::lock_guard<std::mutex> lock(state->mu);
          if (state->live.count(id) == 0) return;
        }
        launch(*r, id, std::move(*shared));
      })) {
    (*shared)(err(InferenceError::plain(std::string(kShutDown))));
  }
  return id;
}

}  // namespace

uint64_t Runtime::start_chat(std::shared_ptr<const BackendRecord> record, ChatRequest request,
                             ChatDone done) {
  return start_op(*state_, std::move(done),
                  [record = std::move(record), request = std::move(request)](
                      Reactor& r, uint64_t id, ChatDone d) mutable {
                    r.start_chat(id, std::move(record), std::move(request), std::move(d));
                  });
}

uint64_t Runtime::start_list_models(std::shared_ptr<const BackendRecord> record, ListDone done) {
  return start_op(*state_, std::move(done),
                  [record = std::move(record)](Reactor& r, uint64_t id, ListDone d) mutable {
                    r.start_list_models(id, std::move(record), std::move(d));
                  });
}

uint64_t Runtime::start_discover(DiscoveryPlan plan, DiscoverDone done) {
  return start_op(*state_, std::move(done),
                  [plan = std::move(plan)](Reactor& r, uint64_t id, DiscoverDone d) mutable {
                    r.start_discover(id, std::move(plan), std::move(d));
                  });
}

void Runtime::cancel(uint64_t id) {
  State& st = *state_;
  Reactor* r = st.reactor.get();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.stopped || st.live.erase(id) == 0) return;
    st.jobs.push_back([r, id] { r->abort(id); });
  }
  r->wake();
}

void Runtime::post(std::function<void()> job) {
  (void)enqueue(*state_, *state_->reactor, 0, std::move(job));
}

void Runtime::shutdown() {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.stopped = true;
    st.live.clear();
  }
  st.reactor->wake();
  // From the reactor thread itself (a `done` calling shutdown) there is nothing to wait for: the
  // loop ends when the callback returns, and a later call from another thread joins it.
  std::lock_guard<std::mutex> lock(st.join_mu);
  if (st.thread.joinable() && st.thread.get_id() != std::this_thread::get_id()) st.thread.join();
}

size_t Runtime::in_flight() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->live.size();
}

bool Runtime::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return !state_->stopped;
}

}  // namespace zirm::inference
