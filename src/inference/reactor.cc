#include "inference/internal/reactor.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "common/diagnostics.h"
#include "common/utf8.h"
#include "inference/exchange.h"
#include "inference/internal/body_text.h"
#include "inference/internal/ollama.h"

namespace zirm::inference {

namespace {

thread_local Reactor* t_current = nullptr;

constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kProbePath = "/api/tags";
constexpr std::string_view kListLabel = "vLLM list_models";
// The largest response head taken, every line counted. libcurl refuses a single header line
// longer than this for want of room in its buffer, so a head over it fails alike either way.
constexpr uint64_t kMaxHeadBytes = CURL_MAX_HTTP_HEADER;
constexpr std::string_view kHeadCut = "connection closed before the response head was complete";

void chosen(std::string_view message, std::string_view endpoint) {
  emit(Diagnostic{"info", "zirm_inference::local", message, {{"endpoint", endpoint}}});
}

}  // namespace

// The sockets of the reactor's connections. libcurl opens and closes every one of them through
// the reactor (open_socket, close_socket), so each connection's descriptor is known and can be
// found again by its addresses when libcurl hands the connection to a later request.
struct Sockets {
  struct Socket {
    // "local ip|local port|peer ip|peer port", empty until first asked for (a socket is not
    // connected yet when it is opened).
    std::string addresses;
    bool carried_request = false;  // a request has gone out on it
  };
  Os* os = nullptr;  // the reactor's
  std::unordered_map<curl_socket_t, Socket> by_fd;
  std::unordered_map<std::string, curl_socket_t> by_addresses;

  void opened(curl_socket_t fd) {
    // A descriptor number comes back once its socket is closed: nothing of the old one stays.
    forget(fd);
    by_fd.emplace(fd, Socket{});
  }
  void forget(curl_socket_t fd) {
    auto it = by_fd.find(fd);
    if (it == by_fd.end()) return;
    if (!it->second.addresses.empty()) by_addresses.erase(it->second.addresses);
    by_fd.erase(it);
  }
  // Our socket connected between these addresses, as libcurl writes them; nullptr when none is
  // ours. Each socket's addresses are asked of the kernel once.
  std::pair<curl_socket_t, Socket*> find(const std::string& key) {
    auto it = by_addresses.find(key);
    if (it == by_addresses.end()) {
      for (auto& [fd, socket] : by_fd) {
        if (socket.addresses.empty() && !(socket.addresses = addresses_of(fd)).empty())
          by_addresses.emplace(socket.addresses, fd);
      }
      it = by_addresses.find(key);
      if (it == by_addresses.end()) return {CURL_SOCKET_BAD, nullptr};
    }
    return {it->second, &by_fd.at(it->second)};
  }
  static std::string key(const char* local_ip, long local_port, const char* peer_ip,
                         long peer_port) {
    return std::string(local_ip) + "|" + std::to_string(local_port) + "|" + peer_ip + "|" +
           std::to_string(peer_port);
  }

 private:
  std::string addresses_of(curl_socket_t fd) {
    sockaddr_storage local{}, peer{};
    if (os->socket_addresses(fd, &local, &peer) != 0) return {};
    std::string local_ip, peer_ip;
    long local_port = 0, peer_port = 0;
    if (!ip_and_port(local, &local_ip, &local_port) || !ip_and_port(peer, &peer_ip, &peer_port))
      return {};
    return key(local_ip.c_str(), local_port, peer_ip.c_str(), peer_port);
  }
  static bool ip_and_port(const sockaddr_storage& a, std::string* ip, long* port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return false;
      *port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return false;
      *port = ntohs(v6.sin6_port);
    } else {
      return false;
    }
    *ip = text;
    return true;
  }
};

// One HTTP request on the multi handle. Its buffers live here so that libcurl's pointers into them
// stay valid until the handle is cleaned up.
struct Transfer {
  Os* os = nullptr;  // the reactor's: its clock and the sockets it opens
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  std::string body;        // the decoded body of the current response
  uint64_t ok_cap = 0;     // cap of a 2xx body; other bodies get kMaxSmallBodyBytes
  uint64_t cap = 0;        // the cap of the current response, once its head is in
  std::string_view label;  // names the body in the cap's error
  bool over_cap = false;
  uint64_t head_bytes = 0;  // of the current response's head so far
  bool head_over_cap = false;
  bool probe = false;  // stop as soon as a final head is in
  bool probe_ok = false;
  uint32_t status = 0;         // of the last complete head; 0 before one
  uint64_t head_at = 0;        // when the first head completed; 0 before
  uint64_t last_activity = 0;  // of the last header line or body chunk
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Where the header callback reports a first head, for the reactor to arm the body's timers.
  std::vector<uint64_t>* heads = nullptr;
  uint64_t op_id = 0;
  // Asked before a connection opens for the operation: a cancelled one gets none.
  const std::function<bool(uint64_t)>* live = nullptr;
  bool cancelled = false;  // a connection was refused because the operation had been cancelled
  Sockets* sockets = nullptr;
  bool stale_connection = false;  // it refused a pooled connection that held unread bytes
  bool fresh_connection = false;  // it is sent again, on a new connection only
  int socket_error = 0;           // the errno of a socket it could not open
  // A fault inside one of libcurl's callbacks, for the reactor to end the operation with; no
  // exception ever passes through libcurl.
  std::optional<InferenceError> fault;

  // Back to the state before any response, for the same request to be sent again.
  void restart() {
    body.clear();
    cap = kMaxSmallBodyBytes;
    over_cap = false;
    head_bytes = 0;
    head_over_cap = false;
    status = 0;
    head_at = 0;
    stale_connection = false;
    socket_error = 0;
    errbuf[0] = '\0';
  }

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

namespace {

// Runs the body of a libcurl callback: an exception becomes the transfer's fault, and the callback
// answers `failed`, which stops the transfer.
template <class R, class F>
R caught(Transfer* t, R failed, F body) {
  try {
    return body();
  } catch (const std::exception& e) {
    t->fault = InferenceError::task_fault(e.what());
  } catch (...) {
    t->fault = InferenceError::task_fault(nullptr);
  }
  return failed;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  return caught(t, size_t{0}, [&] {
    std::string_view line(data, len);
    t->last_activity = t->os->now_ms();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim answer) starts from an empty body.
      t->body.clear();
      t->status = 0;
      t->head_bytes = 0;
    }
    if (t->head_bytes + len > kMaxHeadBytes) {
      t->head_over_cap = true;
      return size_t{0};
    }
    t->head_bytes += len;
    if (line.rfind("HTTP/", 0) == 0) return len;
    if (line != "\r\n" && line != "\n") return len;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer, after which the real head follows; but a 101 (which nothing here asks
    // for) ends the exchange: libcurl takes whatever follows it for the body.
    if (code < 200 && code != 101) return len;
    t->status = static_cast<uint32_t>(code);
    if (t->head_at == 0) {
      t->head_at = t->last_activity;
      t->heads->push_back(t->op_id);
    }
    t->cap = (code >= 200 && code <= 299) ? t->ok_cap : kMaxSmallBodyBytes;
    if (t->probe && !(code >= 300 && code <= 399)) {
      // The body is never read: the answer is the status. Returning short stops the transfer.
      t->probe_ok = code >= 200 && code <= 299;
      return size_t{0};
    }
    return len;
  });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  return caught(t, size_t{0}, [&] {
    t->last_activity = t->os->now_ms();
    // The cap counts decoded bytes, so a small compressed body that inflates past it stops too.
    if (t->body.size() + len > t->cap) {
      t->over_cap = true;
      return size_t{0};
    }
    t->body.append(data, len);
    return len;
  });
}

// Opens every socket libcurl connects with, so that the reactor knows it; close-on-exec, so that
// no child process keeps a connection open. A socket that cannot be made leaves its errno.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  return caught(t, curl_socket_t{CURL_SOCKET_BAD}, [&] {
    // A transfer begun before its operation was cancelled may still be connecting in this turn;
    // once cancel has returned, nothing more is opened for it.
    if (!(*t->live)(t->op_id)) {
      t->cancelled = true;
      return curl_socket_t{CURL_SOCKET_BAD};
    }
    const int fd = t->os->socket(address->family, address->socktype, address->protocol);
    if (fd < 0) {
      t->socket_error = -fd;
      return curl_socket_t{CURL_SOCKET_BAD};
    }
    try {
      t->sockets->opened(fd);
    } catch (...) {
      t->os->close(fd);
      throw;
    }
    return curl_socket_t{fd};
  });
}

int close_socket(void* user, curl_socket_t fd) {
  auto* sockets = static_cast<Sockets*>(user);
  sockets->forget(fd);
  return sockets->os->close(fd) == 0 ? 0 : 1;
}

// Called once a connection is ready for a request (each hop of a redirect included), before
// anything is sent on it. HTTP/1.1 answers requests in order, with nothing that ties an answer to
// its request: bytes waiting on a connection that has carried a request before (a response pushed
// while it was idle, by a server or a proxy in between) would be read as this request's answer.
// Such a connection, or one that cannot be found among ours, is refused: the transfer stops here,
// before sending, libcurl closes the connection, and the reactor sends the request again on a new
// one. A new connection is not asked: what a TLS server sends right after its handshake (session
// tickets) may be waiting on it, and nothing was asked on it before.
int before_request(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  return caught(t, int{CURL_PREREQFUNC_ABORT}, [&] {
    auto [fd, socket] = t->sockets->find(Sockets::key(local_ip, local_port, peer_ip, peer_port));
    if (socket != nullptr) {
      pollfd ready{fd, POLLIN | POLLRDHUP, 0};
      if (!socket->carried_request || t->os->poll(&ready, 1, 0) == 0) {
        socket->carried_request = true;
        return int{CURL_PREREQFUNC_OK};
      }
    }
    // A request sent again gets a new connection, which has carried nothing: it goes, found or not.
    if (t->fresh_connection) return int{CURL_PREREQFUNC_OK};
    t->stale_connection = true;
    return int{CURL_PREREQFUNC_ABORT};
  });
}

// The text of a failed transfer: libcurl's detailed message when it wrote one.
std::string client_error(const Transfer& t, CURLcode code) {
  return t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
}

}  // namespace

struct Reactor::Op {
  enum class Kind : uint8_t { Chat, List, Discover };
  uint64_t id = 0;
  Kind kind = Kind::Chat;
  std::shared_ptr<const BackendRecord> record;
  ChatRequest request;
  RetryState retry;
  Runtime::ChatDone chat_done;
  Runtime::ListDone list_done;
  Runtime::DiscoverDone discover_done;
  DiscoveryPlan plan;
  std::vector<std::string> candidates;
  size_t next_candidate = 0;
  std::unique_ptr<Transfer> transfer;
  uint64_t started_at = 0;  // of the current attempt or probe
  uint64_t due = 0;         // the op's one timer; 0 when none
};

struct Reactor::Impl {
  Os* os = nullptr;
  Hooks hooks;
  CURLM* multi = nullptr;
  // The one wake-up of the reactor's wait: an eventfd of its own, so that a reactor is either
  // made whole or not at all (libcurl's own wake-up pair, when it cannot be made, fails silently
  // and would leave a reactor that no call can wake).
  int wake_fd = -1;
  std::unordered_map<uint64_t, std::unique_ptr<Op>> ops;
  std::set<std::pair<uint64_t, uint64_t>> timers;  // (due, op id)
  std::unordered_map<uint64_t, CURLSH*> pools;     // by record serial
  std::vector<uint64_t> heads;                     // ops whose first head came in this turn
  Sockets sockets;                                 // of every connection, pooled or in use

  Op& add(uint64_t id, Op::Kind kind) {
    auto op = std::make_unique<Op>();
    op->id = id;
    op->kind = kind;
    return *ops.emplace(id, std::move(op)).first->second;
  }

  void set_timer(Op& op, uint64_t due) {
    if (op.due != 0) timers.erase({op.due, op.id});
    op.due = due;
    if (due != 0) timers.insert({due, op.id});
  }

  ~Impl() {
    // Only a reactor that was never run is destroyed: one that ran is never freed (see run()).
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (wake_fd >= 0) os->close(wake_fd);
  }

  // The record's pool, made at its first transfer; one that cannot be made is not remembered, so
  // that the record's next transfer tries again (this one goes without).
  CURLSH* pool(uint64_t serial) {
    auto it = pools.find(serial);
    if (it != pools.end()) return it->second;
    CURLSH* share = curl_share_init();
    if (share == nullptr) return nullptr;
    // Only this thread touches the share, so it needs no lock callbacks.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    try {
      pools.emplace(serial, share);
    } catch (...) {
      curl_share_cleanup(share);
      throw;
    }
    return share;
  }

  // Removes the op's transfer from the multi handle. An unfinished transfer's connection is
  // closed rather than returned to the pool.
  void close_transfer(Op& op) {
    if (!op.transfer) return;
    curl_multi_remove_handle(multi, op.transfer->easy);
    op.transfer.reset();
  }

  // Ends an op: its transfer and timer go, then its `done` runs unless the op was cancelled.
  std::unique_ptr<Op> take(Op& op) {
    close_transfer(op);
    set_timer(op, 0);
    auto it = ops.find(op.id);
    std::unique_ptr<Op> owned = std::move(it->second);
    ops.erase(it);
    return owned;
  }
  template <class Done, class Value>
  void finish(Op& op, Done Op::*done, Value value) {
    std::unique_ptr<Op> owned = take(op);
    if (hooks.settle(owned->id)) (owned.get()->*done)(std::move(value));
  }

  // Starts a transfer for `op`: GET, or POST of `body` when `post`. False when libcurl could not
  // make the transfer or take it in (which it fails only for want of memory): then `op` has no
  // transfer, and the caller ends the attempt (could_not_begin).
  [[nodiscard]] bool begin(Op& op, const std::string& url, std::string_view label, uint64_t ok_cap,
                           bool post, std::string body, const std::optional<std::string>& api_key,
                           const std::optional<std::string>& ca_file, uint64_t serial) {
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    t->label = label;
    t->ok_cap = ok_cap;
    t->cap = kMaxSmallBodyBytes;
    t->request_body = std::move(body);
    t->os = os;
    t->last_activity = os->now_ms();
    op.started_at = t->last_activity;
    t->heads = &heads;
    t->op_id = op.id;
    t->live = &hooks.live;
    t->sockets = &sockets;
    CURL* e = t->easy;
    if (e == nullptr) return false;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &op);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    // A connection outlives the request that opened it, so its closing reaches the socket table.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &sockets);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    if (ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
    if (serial != 0) {
      if (CURLSH* share = pool(serial)) curl_easy_setopt(e, CURLOPT_SHARE, share);
    }
    // A body of any size goes at once, without waiting for an interim 100 answer.
    t->headers = curl_slist_append(t->headers, "Expect:");
    if (post) {
      t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request_body.size()));
    }
    if (api_key) {
      // The key holds no control character (make_backend refuses them), so it cannot end the line.
      // libcurl sends a custom Authorization header only while scheme, host and port stay those of
      // the first request. The key is not wiped from memory anywhere: the record keeps it for its
      // life, and libcurl copies the header into buffers of its own.
      t->headers = curl_slist_append(t->headers, ("Authorization: Bearer " + *api_key).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    // A transfer libcurl did not take in would never run, and its call would wait out its
    // deadline for nothing.
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return false;
    op.transfer = std::move(t);
    return true;
  }

  // Ends the attempt or probe whose transfer could not begin: a chat attempt or a listing fails
  // as a process out of memory does (not retried); discovery passes over the candidate.
  void could_not_begin(Op& op) {
    op.transfer.reset();
    switch (op.kind) {
      case Op::Kind::Chat:
        return attempt_failed(
            op, request_failed(op.record->kind, "out of memory", ErrorFacts::out_of_local(ENOMEM)));
      case Op::Kind::List:
        return finish(op, &Op::list_done,
                      IResult<std::vector<ModelInfo>>(zirm::err(list_models_request_failed(
                          "out of memory", ErrorFacts::out_of_local(ENOMEM)))));
      case Op::Kind::Discover:
        return probe_next(op);
    }
  }

  // -- chat ----------------------------------------------------------------------------------

  void attempt(Op& op) {
    const BackendRecord& r = *op.record;
    if (r.injected_fault) throw std::runtime_error(*r.injected_fault);
    const KindInfo& info = kind_info(r.kind);
    std::string body = r.kind == BackendKind::Ollama ? ollama_request_body(r.model, op.request)
                                                     : vllm_request_body(r.model, op.request);
    if (!begin(op, endpoint_url(r.endpoint, info.chat_path), info.label, kMaxChatBodyBytes, true,
               std::move(body), r.api_key, r.ca_file, r.serial)) {
      return could_not_begin(op);
    }
    set_timer(op, deadline_after(op.started_at, r.timeouts.head_ms));
  }

  void attempt_failed(Op& op, InferenceError e) {
    close_transfer(op);
    RetryDecision d = decide_retry(*os, op.record->retry, op.retry, e);
    if (!d.retry) return finish(op, &Op::chat_done, IResult<ChatReply>(zirm::err(std::move(e))));
    set_timer(op, deadline_after(os->now_ms(), d.delay_ms));
  }

  // The attempt's outcome once its transfer has ended (`read_failure` set when the body was cut).
  void attempt_ended(Op& op, std::optional<std::string> before_head,
                     std::optional<std::string> read_failure, ErrorFacts facts) {
    const BackendRecord& r = *op.record;
    Transfer& t = *op.transfer;
    if (t.over_cap) return attempt_failed(op, body_too_large(t.label, t.cap));
    if (t.head_over_cap) return attempt_failed(op, head_too_large(t.label, kMaxHeadBytes));
    if (before_head) return attempt_failed(op, request_failed(r.kind, *before_head, facts));
    IResult<ChatReply> reply =
        finish_attempt(r.kind, r.model, t.status, t.body, read_failure, r.secrets);
    if (!reply.ok()) return attempt_failed(op, std::move(reply).error());
    finish(op, &Op::chat_done, std::move(reply));
  }

  // -- model listing ---------------------------------------------------------------------------

  void list_ended(Op& op, std::optional<std::string> before_head,
                  std::optional<std::string> read_failure, ErrorFacts facts) {
    const BackendRecord& r = *op.record;
    Transfer& t = *op.transfer;
    using Out = IResult<std::vector<ModelInfo>>;
    auto fail = [&](InferenceError e) { finish(op, &Op::list_done, Out(zirm::err(std::move(e)))); };
    if (t.over_cap) return fail(body_too_large(t.label, t.cap));
    if (t.head_over_cap) return fail(head_too_large(t.label, kMaxHeadBytes));
    if (before_head) return fail(list_models_request_failed(*before_head, facts));
    if (t.status < 200 || t.status > 299) {
      char* content_type = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &content_type);
      return fail(list_models_status(
          t.status,
          read_failure ? std::string() : body_text(t.body, content_type ? content_type : ""),
          r.secrets));
    }
    if (read_failure) {
      return fail(InferenceError::plain(std::move(*read_failure),
                                        ErrorFacts::of_transport(Transport::Failed)));
    }
    auto ids = parse_model_list(t.body);
    if (!ids.ok()) return fail(std::move(ids).error());
    std::vector<ModelInfo> models;
    models.reserve(ids->size());
    for (std::string& id : ids.value()) models.push_back(ModelInfo{std::move(id)});
    finish(op, &Op::list_done, Out(std::move(models)));
  }

  // -- discovery -----------------------------------------------------------------------------

  void probe_next(Op& op) {
    close_transfer(op);
    if (op.next_candidate == op.candidates.size()) {
      std::string n = std::to_string(op.candidates.size());
      std::string m =
          op.plan.strict
              ? "discover_strict: no reachable Ollama endpoint (tried " + n + " candidates)"
              : "no reachable Ollama endpoint found (tried " + n + " candidates)";
      return finish(op, &Op::discover_done,
                    IResult<std::shared_ptr<const BackendRecord>>(
                        zirm::err(InferenceError::plain(std::move(m)))));
    }
    const std::string& candidate = op.candidates[op.next_candidate++];
    // Probes share no pool (serial 0): each is stopped at its head, so its connection is closed.
    if (!begin(op, endpoint_url(candidate, kProbePath), kProbePath, kMaxSmallBodyBytes, false, {},
               std::nullopt, op.plan.ca_file, 0)) {
      return could_not_begin(op);
    }
    op.transfer->probe = true;
    set_timer(op, deadline_after(op.started_at, op.plan.timeouts.probe_ms));
  }

  void choose(Op& op, std::string endpoint, std::string_view message) {
    chosen(message, endpoint);
    auto record = make_record(BackendKind::Ollama, std::move(endpoint), op.plan.model, std::nullopt,
                              op.plan.timeouts, op.plan.retry, op.plan.ca_file);
    finish(op, &Op::discover_done,
           IResult<std::shared_ptr<const BackendRecord>>(std::move(record)));
  }

  void probe_ended(Op& op) {
    if (!op.transfer->probe_ok) return probe_next(op);
    choose(op, op.candidates[op.next_candidate - 1],
           op.plan.strict ? "Ollama endpoint chosen (strict)"
                          : "Ollama endpoint chosen by discovery probe");
  }

  // -- events ----------------------------------------------------------------------------------

  // libcurl's words for a failed transfer, with the record's secrets scrubbed out of them.
  static std::string client_error_of(const Op& op, CURLcode code) {
    std::string text = client_error(*op.transfer, code);
    return op.record ? op.record->secrets.scrub(text) : text;
  }

  void transfer_done(Op& op, CURLcode code) {
    Transfer& t = *op.transfer;
    if (t.fault) return fail_op(op, *t.fault);
    // Its `done` is not called (cancel took it out of the live set); the abort queued behind
    // the cancel finds nothing left.
    if (t.cancelled) return (void)take(op);
    if (t.stale_connection && code == CURLE_ABORTED_BY_CALLBACK) {
      // Nothing was sent: the same request goes out again, on a connection of its own.
      t.restart();
      t.fresh_connection = true;
      curl_multi_remove_handle(multi, t.easy);
      curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
      if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) return could_not_begin(op);
      return;
    }
    std::optional<std::string> before_head;
    std::optional<std::string> read_failure;
    ErrorFacts facts = ErrorFacts::of_transport(Transport::Failed);
    // A transfer that ended before a final head (none at all, or one that was being redirected)
    // never reached a response; one that failed after it had its body cut.
    bool redirected = t.status >= 300 && t.status <= 399;
    if (code == CURLE_OK && t.status == 0) {
      // libcurl takes a connection that closes inside the head for a response without one.
      before_head = std::string(kHeadCut);
    } else if (code != CURLE_OK && (t.status == 0 || redirected)) {
      before_head = client_error_of(op, code);
      if (is_local_shortage(t.socket_error)) {
        // libcurl reports a socket it could not make as a server it could not reach.
        before_head = no_connection_text(t.socket_error);
        facts = ErrorFacts::out_of_local(t.socket_error);
      }
      // libcurl keeps a header line in a buffer of kMaxHeadBytes, and reports a longer one as
      // memory it could not have.
      if (code == CURLE_OUT_OF_MEMORY) t.head_over_cap = true;
    } else if (code != CURLE_OK) {
      read_failure = client_error_of(op, code);
    }
    switch (op.kind) {
      case Op::Kind::Chat:
        return attempt_ended(op, std::move(before_head), std::move(read_failure), facts);
      case Op::Kind::List:
        return list_ended(op, std::move(before_head), std::move(read_failure), facts);
      case Op::Kind::Discover:
        return probe_ended(op);
    }
  }

  static bool is_local_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
  }

  // Ends the operation with `e` (an internal fault), its `done` called unless it was cancelled.
  void fail_op(Op& op, InferenceError e) {
    switch (op.kind) {
      case Op::Kind::Chat:
        return finish(op, &Op::chat_done, IResult<ChatReply>(zirm::err(std::move(e))));
      case Op::Kind::List:
        return finish(op, &Op::list_done, IResult<std::vector<ModelInfo>>(zirm::err(std::move(e))));
      case Op::Kind::Discover:
        return finish(op, &Op::discover_done,
                      IResult<std::shared_ptr<const BackendRecord>>(zirm::err(std::move(e))));
    }
  }

  // Runs one step of operation `id`. A fault thrown by it (an allocation that failed, a fault of
  // ours) ends that operation with an InternalFault, which fails its awaitable, instead of
  // unwinding into the reactor's loop. A fault thrown by an operation's own `done` leaves nothing
  // to deliver it to: the operation has already ended.
  template <class Step>
  void guarded(uint64_t id, Step step) {
    std::optional<InferenceError> fault;
    try {
      step();
      return;
    } catch (const std::exception& e) {
      fault = InferenceError::task_fault(e.what());
    } catch (...) {
      fault = InferenceError::task_fault(nullptr);
    }
    try {
      if (auto it = ops.find(id); it != ops.end()) fail_op(*it->second, std::move(*fault));
    } catch (...) {
      // Nothing is left to tell; the operation is gone either way.
    }
  }

  void timer_fired(Op& op, uint64_t now) {
    op.due = 0;
    if (!op.transfer) {
      // A retry delay ran out.
      return attempt(op);
    }
    Transfer& t = *op.transfer;
    if (op.kind == Op::Kind::Discover) return probe_next(op);
    const Timeouts& to = op.record->timeouts;
    if (op.kind == Op::Kind::List || t.head_at == 0) {
      // The listing's one deadline, or the send deadline of a chat attempt.
      if (op.kind == Op::Kind::List) {
        return finish(op, &Op::list_done,
                      IResult<std::vector<ModelInfo>>(zirm::err(deadline_elapsed())));
      }
      return attempt_failed(op, deadline_elapsed());
    }
    uint64_t total = deadline_after(t.head_at, to.total_ms);
    uint64_t idle = deadline_after(t.last_activity, to.idle_ms);
    std::optional<std::string> failure;
    if (now >= total) {
      failure = total_deadline_failure();
    } else if (now >= idle) {
      failure = idle_deadline_failure();
    } else {
      return set_timer(op, std::min(total, idle));
    }
    // Between a redirect's head and the next response's there is no body to speak of.
    if (t.status == 0 || (t.status >= 300 && t.status <= 399))
      return attempt_ended(op, failure, std::nullopt,
                           ErrorFacts::of_transport(Transport::TimedOut));
    attempt_ended(op, std::nullopt, failure, {});
  }

  void fire_timers() {
    uint64_t now = os->now_ms();
    while (!timers.empty() && timers.begin()->first <= now) {
      uint64_t id = timers.begin()->second;
      timers.erase(timers.begin());
      auto it = ops.find(id);
      if (it != ops.end()) guarded(id, [&] { timer_fired(*it->second, now); });
    }
  }

  // A chat attempt whose head is in trades its send deadline for the body's: the smaller of the
  // idle window and the total deadline. Later chunks move the idle window without touching the
  // timer set; a timer that fires early re-arms itself.
  void arm_body_timers() {
    for (uint64_t id : heads) {
      auto it = ops.find(id);
      if (it == ops.end() || it->second->kind != Op::Kind::Chat || !it->second->transfer) continue;
      Op& op = *it->second;
      const Timeouts& to = op.record->timeouts;
      set_timer(op, std::min(deadline_after(op.transfer->head_at, to.total_ms),
                             deadline_after(op.transfer->last_activity, to.idle_ms)));
    }
    heads.clear();
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURLcode code = m->data.result;
      void* p = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
      Op& op = *static_cast<Op*>(p);
      guarded(op.id, [&] { transfer_done(op, code); });
    }
  }

  int poll_timeout() const {
    if (timers.empty()) return INT_MAX;
    uint64_t now = os->now_ms();
    uint64_t due = timers.begin()->first;
    if (due <= now) return 0;
    return static_cast<int>(std::min<uint64_t>(due - now, INT_MAX));
  }

  void abort(uint64_t id) {
    auto it = ops.find(id);
    if (it != ops.end()) (void)take(*it->second);
  }
  void abort_all(std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) abort(id);
    ids.clear();
  }

  void close_all() {
    for (auto& [id, op] : ops) close_transfer(*op);
    ops.clear();
    timers.clear();
    for (auto& [serial, share] : pools) {
      if (share != nullptr) curl_share_cleanup(share);
    }
    pools.clear();
  }
};

Reactor::Reactor(Os& os, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->os = &os;
  impl_->sockets.os = &os;
  impl_->hooks = std::move(hooks);
}

Result<std::unique_ptr<Reactor>, int> Reactor::make(Os& os, Hooks hooks) {
  std::unique_ptr<Reactor> reactor(new Reactor(os, std::move(hooks)));
  Impl& m = *reactor->impl_;
  m.wake_fd = os.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake_fd < 0) return err(-m.wake_fd);
  m.multi = curl_multi_init();
  if (m.multi == nullptr) return err(ENOMEM);
  return reactor;
}

Reactor::~Reactor() = default;

Reactor& Reactor::current() { return *t_current; }

void Reactor::wake() {
  // A counter already at its maximum still wakes the wait; nothing is lost when this write fails.
  // Made from any thread, so not through the Os, which only the reactor's own thread asks.
  uint64_t one = 1;
  ssize_t written = ::write(impl_->wake_fd, &one, sizeof one);
  (void)written;
}

void Reactor::run() {
  t_current = this;
  Impl& m = *impl_;
  std::deque<std::function<void()>> jobs;
  std::vector<uint64_t> cancels;
  int running = 0;
  curl_waitfd woken{m.wake_fd, CURL_WAIT_POLLIN, 0};
  for (;;) {
    // Cancels go first, ahead of the starts queued with them (which find their calls no longer
    // live and begin nothing).
    if (m.hooks.take(&jobs, cancels)) break;
    m.abort_all(cancels);
    while (!jobs.empty()) {
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      // An operation's steps catch their own faults (Impl::guarded); a posted job that throws has
      // no operation to fail, and the loop goes on without it.
      try {
        job();
      } catch (...) {}
    }
    // The calls cancelled while those jobs ran go before anything of this turn connects.
    if (m.hooks.take(nullptr, cancels)) break;
    m.abort_all(cancels);
    curl_multi_perform(m.multi, &running);
    m.drain_messages();
    m.arm_body_timers();
    m.fire_timers();
    // Waits for a socket, libcurl's own next timer, ours, or a wake-up; with nothing in flight,
    // for a wake-up alone.
    woken.revents = 0;
    curl_multi_wait(m.multi, &woken, 1, m.poll_timeout(), nullptr);
    if (woken.revents != 0) {
      uint64_t count = 0;
      ssize_t got = m.os->read(m.wake_fd, &count, sizeof count);
      (void)got;
    }
  }
  jobs.clear();
  m.close_all();
  // The multi handle and the wake-up descriptor stay: a late wake() from another thread may still
  // use them.
}

void Reactor::start_chat(uint64_t id, std::shared_ptr<const BackendRecord> record,
                         ChatRequest request, Runtime::ChatDone done) {
  Op& o = impl_->add(id, Op::Kind::Chat);
  o.record = std::move(record);
  o.request = std::move(request);
  o.chat_done = std::move(done);
  impl_->guarded(id, [&] { impl_->attempt(o); });
}

void Reactor::start_list_models(uint64_t id, std::shared_ptr<const BackendRecord> record,
                                Runtime::ListDone done) {
  Op& o = impl_->add(id, Op::Kind::List);
  o.record = std::move(record);
  o.list_done = std::move(done);
  impl_->guarded(id, [&] {
    const BackendRecord& r = *o.record;
    if (!impl_->begin(o, endpoint_url(r.endpoint, kModelsPath), kListLabel, kMaxSmallBodyBytes,
                      false, {}, r.api_key, r.ca_file, r.serial)) {
      return impl_->could_not_begin(o);
    }
    impl_->set_timer(o, deadline_after(o.started_at, r.timeouts.head_ms));
  });
}

void Reactor::start_discover(uint64_t id, DiscoveryPlan plan, Runtime::DiscoverDone done) {
  Op& o = impl_->add(id, Op::Kind::Discover);
  o.plan = std::move(plan);
  o.discover_done = std::move(done);
  impl_->guarded(id, [&] {
    if (!o.plan.strict && o.plan.env_host) {
      return impl_->choose(o, *o.plan.env_host,
                           "Ollama endpoint chosen via OLLAMA_HOST (verbatim, not probed)");
    }
    if (o.plan.strict && o.plan.env_host) o.candidates.push_back(*o.plan.env_host);
    o.candidates.insert(o.candidates.end(), o.plan.candidates.begin(), o.plan.candidates.end());
    impl_->probe_next(o);
  });
}

void Reactor::abort(uint64_t id) { impl_->abort(id); }

void Reactor::drop_pool(uint64_t serial) {
  auto it = impl_->pools.find(serial);
  if (it == impl_->pools.end()) return;
  if (it->second != nullptr) curl_share_cleanup(it->second);
  impl_->pools.erase(it);
}

}  // namespace zirm::inference
