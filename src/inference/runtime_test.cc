#include "inference/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zirm::inference {
namespace {

auto no_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };

TEST(Backend, KeysWithControlCharactersAreRefused) {
  for (std::string key : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\x7f"),
                          std::string("tab\there")}) {
    auto r = make_backend(BackendKind::Vllm, "http://127.0.0.1:1", "m", key, no_env);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().display(), "api_key must not contain control characters");
  }
  auto empty = make_backend(BackendKind::Vllm, "http://127.0.0.1:1/", "m", std::string(), no_env);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value()->api_key);
  EXPECT_EQ(empty.value()->endpoint, "http://127.0.0.1:1/");
  auto ollama = make_backend(BackendKind::Ollama, "http://127.0.0.1:1", "m", std::string("k"), no_env);
  ASSERT_TRUE(ollama.ok());
  EXPECT_FALSE(ollama.value()->api_key);
}

TEST(Backend, RetryOverridesAreReadAtConstruction) {
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ZIRM_HTTP_MAX_RETRIES") return " +2 ";
    return std::nullopt;
  };
  auto r = make_backend(BackendKind::Ollama, "http://127.0.0.1:1", "m", std::nullopt, env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->retry.max_retries, 2u);
}

TEST(Discovery, BuiltInCandidatesAreNamesAndTheLocalHost) {
  std::vector<std::string> all = default_endpoints();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4], "http://127.0.0.1:11434");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].rfind("http://", 0), 0u);
    // A host name has a letter in its last label; an address has none.
    std::string host = all[i].substr(7, all[i].rfind(':') - 7);
    std::string last = host.substr(host.rfind('.') + 1);
    EXPECT_TRUE(std::any_of(last.begin(), last.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        << all[i];
  }
}

}  // namespace
}  // namespace zirm::inference
