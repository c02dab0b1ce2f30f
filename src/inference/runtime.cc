#include "inference/runtime.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/os.h"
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
std::optional<std::string> ca_file_of(Os& os) {
  std::optional<std::string> file = os.getenv("SSL_CERT_FILE");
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

// Reaches the runtime's state from this file's free functions.
struct RuntimeAccess {
  static Runtime::State& state(Runtime& rt) { return *rt.state_; }
};

namespace {
bool post_if_running(Runtime::State& st, std::function<void()> job);
}  // namespace

BackendRecord::~BackendRecord() {
  // The pool lives in the reactor of the process that made it; a runtime whose reactor never
  // started (or a child's fresh one, which never made this pool) has nothing to close, and is not
  // started for it.
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) {
    uint64_t s = serial;
    post_if_running(RuntimeAccess::state(*rt), [s] { Reactor::current().drop_pool(s); });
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

IResult<std::shared_ptr<const BackendRecord>> make_backend(Os& os, BackendKind kind,
                                                           std::string endpoint, std::string model,
                                                           std::optional<std::string> api_key,
                                                           Timeouts timeouts) {
  if (kind != BackendKind::Vllm || (api_key && api_key->empty())) api_key.reset();
  if (api_key && has_control(*api_key)) {
    return err(InferenceError::of_kind(ErrorKind::InvalidArgument,
                                       "api_key must not contain control characters"));
  }
  if (const char* failure = global_init_failure()) {
    return err(InferenceError::of_kind(ErrorKind::ClientInitFailed,
                                       std::string("build local inference client: ") + failure));
  }
  RetryPolicy retry = RetryPolicy::apply_env_overrides(RetryPolicy{}, os);
  std::optional<std::string> injected_fault;
#ifdef ZIRM_TEST_HOOKS
  injected_fault = os.getenv("ZIRM_TEST_TASK_FAULT");
#endif
  return make_record(kind, std::move(endpoint), std::move(model), std::move(api_key), timeouts,
                     retry, ca_file_of(os), std::move(injected_fault));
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

DiscoveryPlan discovery_plan(Os& os, std::string model, bool strict) {
  DiscoveryPlan plan;
  plan.model = std::move(model);
  plan.strict = strict;
  plan.env_host = os.getenv("OLLAMA_HOST");
  plan.candidates = default_endpoints();
  plan.retry = RetryPolicy::apply_env_overrides(RetryPolicy{}, os);
  plan.ca_file = ca_file_of(os);
  return plan;
}

InferenceError runtime_cannot_start(int os_error) {
  return InferenceError::plain("local inference runtime cannot start: " + os_error_text(os_error),
                               ErrorFacts::out_of_local(os_error));
}

// Shared between the callers' threads and the reactor thread; everything here is under `mu`.
struct Runtime::State {
  explicit State(Os& os) : os(os) {}
  Os& os;  // the reactor's
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  // Operations cancelled since the reactor last looked; it aborts them ahead of the queued jobs.
  std::vector<uint64_t> cancels;
  // Operations whose `done` may still be called: cancel removes its id here first, so that a
  // cancel that returned always wins over a completion not yet begun.
  std::unordered_set<uint64_t> live;
  bool stopped = false;
  std::atomic<uint64_t> next_id{1};
  // Made with its thread at the first operation, and then never replaced; when either cannot be
  // made, nothing of them is kept, and the next operation tries again.
  std::unique_ptr<Reactor> reactor;
  std::mutex join_mu;  // one joiner at a time
  std::thread thread;
};

Runtime::Runtime(Os& os) : state_(std::make_unique<State>(os)) {
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, forget_runtime_in_child); });
}

Runtime& Runtime::instance(Os& os) {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt != nullptr) return *rt;
  std::lock_guard<std::mutex> lock(g_runtime_mu);
  rt = g_runtime.load(std::memory_order_acquire);
  if (rt == nullptr) {
    rt = new Runtime(os);  // never deleted: a child may abandon it, and shutdown leaves it inert
    g_runtime.store(rt, std::memory_order_release);
  }
  return *rt;
}

namespace {

// Under st.mu: the reactor, running on its thread, made now when there is none yet.
Status<InferenceError> start_reactor(Runtime::State& st) {
  if (st.reactor) return Unit{};
  Runtime::State* s = &st;
  Reactor::Hooks hooks;
  hooks.settle = [s](uint64_t id) {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->live.erase(id) == 1;
  };
  hooks.live = [s](uint64_t id) {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->live.count(id) == 1;
  };
  hooks.take = [s](std::deque<std::function<void()>>* jobs, std::vector<uint64_t>& cancels) {
    std::lock_guard<std::mutex> lock(s->mu);
    cancels.swap(s->cancels);
    if (jobs != nullptr) jobs->swap(s->jobs);
    return s->stopped;
  };
  auto made = Reactor::make(st.os, std::move(hooks));
  if (!made.ok()) return err(runtime_cannot_start(made.error()));
  std::unique_ptr<Reactor> reactor = std::move(made).value();
  try {
    // The thread waits for `mu`, held here, before it takes its first jobs.
    st.thread = std::thread([r = reactor.get()] { r->run(); });
  } catch (const std::system_error& e) {
    return err(runtime_cannot_start(e.code().value()));
  }
  st.reactor = std::move(reactor);
  return Unit{};
}

// Registers `id` as live (unless 0) and queues `job` for the reactor, starting it first when it
// has not started; the refusal, with nothing queued, after shutdown or when the reactor cannot
// start.
Status<InferenceError> enqueue(Runtime::State& st, uint64_t id, std::function<void()> job) {
  Reactor* reactor = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.stopped) return err(InferenceError::plain(std::string(kShutDown)));
    ZIRM_TRY(start_reactor(st));
    if (id != 0) st.live.insert(id);
    st.jobs.push_back(std::move(job));
    reactor = st.reactor.get();
  }
  reactor->wake();
  return Unit{};
}

// Queues `job` only when the reactor is running; true when queued.
bool post_if_running(Runtime::State& st, std::function<void()> job) {
  Reactor* reactor = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.stopped || !st.reactor) return false;
    st.jobs.push_back(std::move(job));
    reactor = st.reactor.get();
  }
  reactor->wake();
  return true;
}

// Starts an operation: `launch(reactor, id, done)` runs on the reactor thread, unless the
// operation was cancelled while its start waited in the queue (then nothing is begun, and no
// connection is opened only to be closed again); when it cannot be queued (shutdown, or a reactor
// that cannot start), `done` gets the refusal at once instead, on the calling thread.
template <class Done, class Launch>
uint64_t start_op(Runtime::State& st, Done done, Launch launch) {
  uint64_t id = st.next_id.fetch_add(1);
  auto shared = std::make_shared<Done>(std::move(done));
  Runtime::State* state = &st;
  Status<InferenceError> queued =
      enqueue(st, id, [id, state, shared, launch = std::move(launch)]() mutable {
        {
          std::lock_guard<std::mutex> lock(state->mu);
          if (state->live.count(id) == 0) return;
        }
        launch(Reactor::current(), id, std::move(*shared));
      });
  if (!queued.ok()) (*shared)(err(std::move(queued).error()));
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
  Reactor* reactor = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    // A live operation was queued, so the reactor runs.
    if (st.stopped || st.live.erase(id) == 0) return;
    st.cancels.push_back(id);
    reactor = st.reactor.get();
  }
  reactor->wake();
}

Status<InferenceError> Runtime::post(std::function<void()> job) {
  return enqueue(*state_, 0, std::move(job));
}

void Runtime::shutdown() {
  State& st = *state_;
  Reactor* reactor = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.stopped = true;
    st.live.clear();
    reactor = st.reactor.get();
  }
  if (reactor != nullptr) reactor->wake();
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
