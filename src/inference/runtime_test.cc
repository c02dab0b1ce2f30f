#include "inference/runtime.h"

#include "inference/http_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// ---- the runtime against loopback servers ---------------------------------------------------

namespace zirm::inference {
namespace {

using testing::Connection;
using testing::http_response;
using testing::HttpRequest;
using testing::TestServer;

// Retries without delay, at most `retries` of them.
std::shared_ptr<const BackendRecord> backend(BackendKind kind, std::string endpoint, uint32_t retries = 0,
                                             std::optional<std::string> key = std::nullopt, Timeouts timeouts = {}) {
  std::string r = std::to_string(retries);
  auto env = [&](const char* name) -> std::optional<std::string> {
    std::string_view n(name);
    if (n == "ZIRM_HTTP_BACKOFF_BASE_MS") return "0";
    if (n == "ZIRM_HTTP_MAX_RETRIES") return r;
    return std::nullopt;
  };
  auto made = make_backend(kind, std::move(endpoint), "m", std::move(key), env, timeouts);
  EXPECT_TRUE(made.ok());
  return made.value();
}

template <class T, class Start>
IResult<T> await(Start start) {
  auto promise = std::make_shared<std::promise<IResult<T>>>();
  std::future<IResult<T>> f = promise->get_future();
  start([promise](IResult<T> r) { promise->set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return err(InferenceError::plain("test: no answer within 20 s"));
  }
  return f.get();
}

IResult<ChatReply> chat(std::shared_ptr<const BackendRecord> record) {
  ChatRequest request{{{"user", "hi"}}, std::nullopt};
  return await<ChatReply>([&](Runtime::ChatDone done) { Runtime::instance().start_chat(record, request, done); });
}

std::string outcome(const IResult<ChatReply>& r) {
  if (!r.ok()) return "error: " + r.error().display();
  std::string s = "reply: " + r->content + " | " + r->model_id;
  if (r->token_usage) s += " | " + std::to_string(r->token_usage->prompt) + "/" + std::to_string(r->token_usage->completion);
  return s;
}

const std::string kOllamaBody =
    "{\"message\":{\"content\":\"Hel\"},\"done\":false}\n"
    "{\"message\":{\"content\":\"lo\"},\"done\":false}\n"
    "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":3,\"eval_count\":2}\n";
const std::string kSseBody =
    "data: {\"id\":\"c1\",\"model\":\"served\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"served\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" there\"},"
    "\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"served\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n"
    "data: [DONE]\n\n";

// Answers every request with `bytes`.
TestServer serving(std::string bytes, bool keep_alive = true) {
  return TestServer([bytes, keep_alive](const HttpRequest&, Connection& c) { return c.send(bytes) && keep_alive; });
}

TEST(Runtime, ChatExchangesOfBothKinds) {
  TestServer ollama = serving(http_response(200, kOllamaBody));
  EXPECT_EQ(outcome(chat(backend(BackendKind::Ollama, ollama.url() + "///"))), "reply: Hello | m | 3/2");
  ASSERT_EQ(ollama.requests().size(), 1u);
  HttpRequest sent = ollama.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/chat");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_EQ(sent.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","options":null,"stream":true})");

  TestServer vllm = serving(http_response(200, kSseBody, "Content-Type: text/event-stream\r\n"));
  EXPECT_EQ(outcome(chat(backend(BackendKind::Vllm, vllm.url(), 0, "sk-1"))), "reply: Hi there | served | 7/2");
  ASSERT_EQ(vllm.requests().size(), 1u);
  EXPECT_EQ(vllm.requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(vllm.requests()[0].header("authorization"), "Bearer sk-1");
}

}  // namespace
}  // namespace zirm::inference
