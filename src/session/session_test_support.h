// Helpers shared by the session's unit tests.
#ifndef ZIRM_SESSION_SESSION_TEST_SUPPORT_H_
#define ZIRM_SESSION_SESSION_TEST_SUPPORT_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "journal/harness_error.h"
#include "journal/record_io.h"
#include "json/json.h"
#include "session/session.h"

namespace zirm::session::testing {

// How in_child makes its child: fork(), or a bare clone system call, which runs none of the
// process's fork handlers.
enum class Spawn { Fork, BareClone };

// Runs `body` in a child process and returns the text it reports (" [child failed]" appended when
// the child does not exit cleanly). The child leaves with _exit, so nothing of the test framework
// runs twice and no destructor of the parent's objects runs there unless `body` runs it.
inline std::string in_child(Spawn spawn, const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  const long pid = spawn == Spawn::Fork ? ::fork() : ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    ::close(p[0]);
    std::string out = body();
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::write(p[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(static_cast<pid_t>(pid), &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    out += " [child failed]";
  }
  return out;
}
inline std::string in_child(const std::function<std::string()>& body) {
  return in_child(Spawn::Fork, body);
}

// A fresh directory, removed with its contents when the test ends.
struct TempDir {
  explicit TempDir(const char* prefix = "zirm-session") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// "ok", or the failure as Kind("message"): one string to compare covers kind and text.
template <class R>
std::string outcome(const R& r) {
  return r.ok() ? std::string("ok") : r.error().debug();
}

inline std::string integrity(const std::string& m) {
  return journal::HarnessError::integrity(m).debug();
}

// The check of SessionStore::write_head for a test that forges a head entry: none.
inline constexpr auto unchecked = []() -> journal::HStatus { return Unit{}; };

// A chat message {"content": content, "role": role}.
inline json::Value msg(std::string role, json::Value content) {
  json::Object o;
  o.emplace("content", std::move(content));
  o.emplace("role", json::Value(std::move(role)));
  return json::Value(std::move(o));
}
inline json::Value msg(std::string role, std::string content) {
  return msg(std::move(role), json::Value(std::move(content)));
}

// A session over a memory store, with the default settings.
inline Session memory_session() {
  auto created = Session::create_in_memory(real_os(), {});
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

// A JSON object of the given members.
inline json::Value object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.insert_or_assign(k, std::move(v));
  return json::Value(std::move(o));
}

// The number of journal nodes from `head` down to the run node, the run node included: the
// position at which the next record's events are admitted.
inline size_t journal_length(store::SessionStore& store, codec::ContentId head) {
  size_t n = 1;
  for (;;) {
    auto node = journal::load_journal_node(store, head);
    if (!node.ok() || node->parents.empty()) return n;
    head = node->parents.front();
    ++n;
  }
}

}  // namespace zirm::session::testing

#endif  // ZIRM_SESSION_SESSION_TEST_SUPPORT_H_
