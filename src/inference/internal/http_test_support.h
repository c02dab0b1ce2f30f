// A small HTTP/1.1 server on 127.0.0.1 for the runtime's tests: each connection is served on a
// thread of its own, requests are read whole (Content-Length bodies only) and answered by a
// script that writes raw bytes, so a test can send exactly the faults it needs.
#ifndef ZIRM_INFERENCE_INTERNAL_HTTP_TEST_SUPPORT_H_
#define ZIRM_INFERENCE_INTERNAL_HTTP_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zirm::inference::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

class Connection {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Waits up to `ms` for the client to close the connection (or the server to stop); true when
  // the client closed it.
  bool wait_for_close(int ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, ms) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // Sleeps `ms` unless the server stops first.
  void pause(int ms) {
    pollfd fd{stop_fd_, POLLIN, 0};
    ::poll(&fd, 1, ms);
  }

 private:
  int fd_;
  int stop_fd_;
};

// Answers one request; returns false to close the connection afterwards.
using Handler = std::function<bool(const HttpRequest&, Connection&)>;

class TestServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a port the system picks).
  explicit TestServer(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Wait until the acceptor runs: a test that forks right after making its server must not
    // fork while the thread is still being started, or the child inherits the thread
    // bookkeeping's locks held (the sanitizer's among them) and hangs starting a thread of its own.
    std::promise<void> started;
    acceptor_ = std::thread([this, &started] {
      started.set_value();
      accept_loop();
    });
    started.get_future().wait();
  }
  ~TestServer() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fds_.size();
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Connection conn(fd, stop_fd_);
    std::string in;
    for (;;) {
      std::optional<HttpRequest> request = read_request(fd, in);
      if (!request) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(*request);
      }
      if (!handler_(*request, conn)) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  static std::optional<HttpRequest> read_request(int fd, std::string& in) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, in)) return std::nullopt;
    }
    HttpRequest r;
    std::string_view head(in.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    r.method = std::string(first.substr(0, sp1));
    r.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t content_length = 0;
    while (line_end != std::string_view::npos) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string_view line =
          head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                   : next - line_end - 2);
      line_end = next;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") content_length = std::stoul(std::string(value));
      r.headers.emplace_back(std::move(name), std::string(value));
    }
    in.erase(0, end + 4);
    while (in.size() < content_length) {
      if (!read_more(fd, in)) return std::nullopt;
    }
    r.body = in.substr(0, content_length);
    in.erase(0, content_length);
    return r;
  }

  static bool read_more(int fd, std::string& in) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

// A whole response with a Content-Length: "HTTP/1.1 {code} {reason}", the extra header lines
// (each ending in CRLF), then the body.
inline std::string http_response(int code, std::string_view body,
                                 std::string_view extra_headers = "",
                                 std::string_view reason = "OK") {
  std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  r += extra_headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace zirm::inference::testing

#endif  // ZIRM_INFERENCE_INTERNAL_HTTP_TEST_SUPPORT_H_
