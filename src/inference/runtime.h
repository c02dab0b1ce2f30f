// The network side of the local inference backends: the immutable backend record, and the one
// process-wide runtime that carries out chat exchanges, model listings and discovery on a single
// reactor thread.
//
// Threads. The runtime starts one thread, the reactor, at its first operation, and no other. Every
// transfer, timer (send deadline, idle window, total deadline, retry delay, probe time-out) and
// posted job runs on it; an idle runtime sleeps in one poll without a time-out and uses no CPU.
// (Debian's libcurl resolves a host name on a short-lived thread of its own, one per lookup;
// an address literal needs none. Nothing of ours runs there.)
//
// Start. The reactor (its wake-up descriptor, its libcurl multi handle and its thread) is made at
// the first operation. When any of them cannot be made (a process out of descriptors, memory or
// threads), that operation fails with "local inference runtime cannot start: {system text}",
// nothing of the reactor is kept, and the next operation tries to make it again.
//
// Completion. Each start_* call returns at once with an operation id. Its `done` is called
// exactly once, on the reactor thread, unless cancel(id) returned before `done` began (or, when
// the operation could not be queued, at once on the calling thread). A fault
// thrown inside an operation (a failed allocation) ends it with an ErrorKind::InternalFault
// "internal fault in an inference task: {what}" rather than escaping the reactor. `done`
// must not block (it may call post, cancel and start_*, which only enqueue); the reactor runs
// nothing else while it runs. Callbacks and jobs are destroyed on the reactor thread (or, after
// shutdown, on the caller's): they must not own objects that need a lock to release.
//
// fork(). A child process abandons its parent's runtime without touching it (no join, no clean-up
// of the parent's transfers or connections, which the parent still owns); the child's next call
// starts a fresh runtime with empty pools.
#ifndef ZIRM_INFERENCE_RUNTIME_H_
#define ZIRM_INFERENCE_RUNTIME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "inference/chat.h"
#include "inference/exchange.h"
#include "inference/inference_error.h"
#include "inference/retry.h"

namespace zirm::inference {

// The time-outs of a record, in milliseconds. The defaults are the system's; tests inject short
// ones. `head`: the response head must arrive within this of an attempt's start (send deadline);
// `idle`: each body chunk within this of the previous one; `total`: the whole body within this of
// the head; `probe`: one discovery probe, start to response head.
struct Timeouts {
  uint64_t head_ms = kTimeoutNanos / 1'000'000;
  uint64_t idle_ms = kTimeoutNanos / 1'000'000;
  uint64_t total_ms = kTotalReadNanos / 1'000'000;
  uint64_t probe_ms = 500;
};

// One configured backend: never changed after make_backend returns, shared by reference counting
// between the Python object, registry entries and the calls running on it. Destroying it from any
// thread is safe; its connection pool goes with it.
//
// Pooling: the runtime keeps one libcurl share of connections per record (keyed by `serial`),
// made at the record's first transfer and closed when the record is destroyed, so every call on a
// record reuses that record's idle connections and no other record's.
struct BackendRecord {
  BackendKind kind;
  std::string endpoint;                // as given, trailing "/" included
  std::string model;                   // as given
  std::optional<std::string> api_key;  // never empty; always none for the Ollama kind
  Timeouts timeouts;
  RetryPolicy retry;  // defaults, then the environment overrides read at construction
  Secrets secrets;    // the key and the endpoint's user-info, kept out of every text
  std::optional<std::string> ca_file;  // SSL_CERT_FILE at construction, when set
  uint64_t serial = 0;                 // unique within the process; names the record's pool
  // Tests only: a fault each chat attempt throws on the reactor, as a failed allocation would.
  // Set from ZIRM_TEST_TASK_FAULT by builds with ZIRM_TEST_HOOKS (the test build), else never.
  std::optional<std::string> injected_fault;

  BackendRecord(BackendKind kind, std::string endpoint, std::string model,
                std::optional<std::string> api_key, Timeouts timeouts, RetryPolicy retry,
                std::optional<std::string> ca_file, uint64_t serial);
  ~BackendRecord();
  BackendRecord(const BackendRecord&) = delete;
  BackendRecord& operator=(const BackendRecord&) = delete;
};

// Builds a record. The API key is taken for the vLLM kind only, an empty key counting as none.
// The retry policy's environment overrides and SSL_CERT_FILE (the CA bundle, when set) are read
// from the environment of `os` now (the caller keeps the environment still meanwhile, e.g. by
// holding the interpreter lock).
// Errors:
// - ErrorKind::InvalidArgument "api_key must not contain control characters": a key holding a
//   C0 control character (NUL included) or DEL; raised in Python as ValueError.
// - ErrorKind::ClientInitFailed "build local inference client: {}": the HTTP library could not be
//   initialised.
// A build with ZIRM_TEST_HOOKS also reads ZIRM_TEST_TASK_FAULT into `injected_fault`.
IResult<std::shared_ptr<const BackendRecord>> make_backend(Os& os, BackendKind kind,
                                                           std::string endpoint, std::string model,
                                                           std::optional<std::string> api_key,
                                                           Timeouts timeouts = {});

// One model a server lists.
struct ModelInfo {
  std::string id;
};

// The built-in discovery candidates, in probing order: the in-cluster proxy service, three
// private-network names and the IPv4 loopback address, all "http://…:11434". Candidates other
// than the local host are host names, never literal addresses.
std::vector<std::string> default_endpoints();

// What one discovery call probes. `env_host` is OLLAMA_HOST as read by the caller (none when unset
// or not UTF-8): plain discovery takes it unprobed; strict discovery probes it first.
struct DiscoveryPlan {
  std::string model;
  bool strict = false;
  std::optional<std::string> env_host;
  std::vector<std::string> candidates;  // default_endpoints() outside tests
  Timeouts timeouts;                    // `probe_ms` bounds each probe; the rest go to the record
  RetryPolicy retry;                    // the chosen record's, overrides read when the plan is made
  std::optional<std::string> ca_file;   // SSL_CERT_FILE when the plan is made
};
// The plan of discover(model) / discover_strict(model): OLLAMA_HOST, SSL_CERT_FILE and the retry
// overrides read from the environment of `os` now, the built-in candidates, the default time-outs.
DiscoveryPlan discovery_plan(Os& os, std::string model, bool strict);

// "local inference runtime cannot start: {system text}", a local shortage (not retried), with
// the positive errno of what could not be made.
InferenceError runtime_cannot_start(int os_error);

// The process-wide runtime. All members are thread-safe.
class Runtime {
 public:
  using ChatDone = std::function<void(IResult<ChatReply>)>;
  using ListDone = std::function<void(IResult<std::vector<ModelInfo>>)>;
  using DiscoverDone = std::function<void(IResult<std::shared_ptr<const BackendRecord>>)>;

  // The runtime of this process, made at the first call (and again in a forked child) on that
  // call's `os`, which must live as long as the process: the reactor's clock, its wake-up
  // descriptor and the sockets it opens for libcurl go through it (see internal/reactor.h). A
  // later call gets that runtime whatever Os it names; the binding always names real_os(). Never
  // destroyed; shutdown() stops it.
  static Runtime& instance(Os& os);

  // The chat exchange of the record's kind, with retries under the record's policy. The request is
  // taken by value; the record is held until the call ends.
  uint64_t start_chat(std::shared_ptr<const BackendRecord> record, ChatRequest request,
                      ChatDone done);
  // GET {endpoint}/v1/models, one attempt.
  uint64_t start_list_models(std::shared_ptr<const BackendRecord> record, ListDone done);
  // Discovery (see DiscoveryPlan); the record it yields is built as make_backend builds an Ollama
  // record, with the plan's retry policy and time-outs.
  uint64_t start_discover(DiscoveryPlan plan, DiscoverDone done);

  // Stops the operation: its `done` is not called once cancel has returned (a `done` already
  // running finishes), no connection is opened for it any more, and its transfer (with its
  // connection) and timers are removed on the reactor thread, ahead of the starts and jobs queued
  // before the cancel. An unknown or finished id is ignored.
  void cancel(uint64_t id);
  // Runs `job` on the reactor thread, after the jobs posted before it; the refusal, with `job`
  // dropped, after shutdown or when the reactor cannot start (see Start).
  Status<InferenceError> post(std::function<void()> job);

  // Stops the reactor and joins it; the operations in flight are dropped without their `done`,
  // their transfers and pools closed. Safe to call twice, from any thread and from an atexit hook;
  // called from the reactor thread (inside a `done`), it stops without joining, and a later call
  // elsewhere joins. Afterwards start_* call `done` at once on the calling thread
  // with "local inference runtime has shut down", and post refuses with the same text.
  void shutdown();

  // For tests: operations started and not yet ended, and whether the runtime has not been shut
  // down.
  size_t in_flight() const;
  bool running() const;

  struct State;

 private:
  explicit Runtime(Os& os);
  ~Runtime() = delete;
  std::unique_ptr<State> state_;
  friend struct RuntimeAccess;
};

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_RUNTIME_H_
