// Helpers shared by the session's unit tests.
#ifndef ZIRM_SESSION_SESSION_TEST_SUPPORT_H_
#define ZIRM_SESSION_SESSION_TEST_SUPPORT_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "journal/harness_error.h"
#include "json/json.h"
#include "session/session.h"

namespace zirm::session::testing {

// A fresh directory, removed with its contents when the test ends.
struct TempDir {
  explicit TempDir(const char* prefix = "zirm-session") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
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

inline std::string integrity(const std::string& m) { return journal::HarnessError::integrity(m).debug(); }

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
  auto created = Session::create_in_memory({});
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

// A JSON object of the given members.
inline json::Value object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.insert_or_assign(k, std::move(v));
  return json::Value(std::move(o));
}

}  // namespace zirm::session::testing

#endif  // ZIRM_SESSION_SESSION_TEST_SUPPORT_H_
