#include "inference/exchange.h"

#include <gtest/gtest.h>

#include "inference/internal/status_phrase.h"
#include "inference/internal/url_host.h"
#include "inference/retry.h"

namespace zirm::inference {
namespace {

const Secrets kNoSecrets("http://127.0.0.1:8000", std::nullopt);

std::string outcome(BackendKind kind, uint32_t status, std::string_view body,
                    std::optional<std::string> read_failure = std::nullopt,
                    const Secrets& secrets = kNoSecrets) {
  auto r = finish_attempt(kind, "asked", status, body, read_failure, secrets);
  if (!r.ok()) return "error: " + r.error().display();
  return r.value().content + " | " + r.value().model_id;
}

TEST(Exchange, StatusLinesComeFromOurOwnTable) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(Exchange, StatusFailuresAndReadFailures) {
  using K = BackendKind;
  EXPECT_EQ(outcome(K::Ollama, 500, "overloaded"),
            "error: Ollama returned 500 Internal Server Error: overloaded");
  EXPECT_EQ(outcome(K::Vllm, 404, "no such model"),
            "error: vLLM returned 404 Not Found: no such model");
  EXPECT_EQ(outcome(K::Ollama, 500, "bad \xFF byte"),
            "error: Ollama returned 500 Internal Server Error: bad \uFFFD byte");
  EXPECT_EQ(outcome(K::Vllm, 503, "partial", "deadline has elapsed"),
            "error: vLLM returned 503 Service Unavailable: partial; response body read failure: "
            "deadline has elapsed");
  // The status the server answered is a fact of the failure, whatever its body says.
  auto refused = finish_attempt(K::Vllm, "m", 400, "your request failed", std::nullopt, kNoSecrets);
  EXPECT_EQ(refused.error().facts.status, 400u);
  EXPECT_EQ(refused.error().facts.transport, Transport::Delivered);
  EXPECT_EQ(classify_error(refused.error()), RetryClass::Fatal);
  // 2xx with a read failure: a provider error in what arrived stays the cause.
  std::string ollama_error = "{\"error\":\"model not found\",\"done\":true}\n";
  EXPECT_EQ(outcome(K::Ollama, 200, ollama_error, total_deadline_failure()),
            "error: Ollama response: Ollama response error: model not found; response body read "
            "failure: total read "
            "deadline elapsed (each chunk arrived within the 120s idle window, but the stream "
            "never finished)");
  auto kept =
      finish_attempt(K::Ollama, "m", 200, ollama_error, idle_deadline_failure(), kNoSecrets);
  ASSERT_EQ(kept.error().chain.size(), 2u);
  EXPECT_EQ(kept.error().chain[1].kind, ErrorKind::ObservedProviderError);
  EXPECT_EQ(classify_error(kept.error()), RetryClass::Fatal);
  EXPECT_EQ(outcome(K::Vllm, 200, "data: {\"error\":{\"code\":503}}\n", "deadline has elapsed"),
            "error: vLLM response: OpenAI stream returned 503: {\"code\":503}; response body read "
            "failure: deadline has elapsed");
  auto provider = finish_attempt(K::Vllm, "m", 200, "data: {\"error\":{\"code\":503}}\n",
                                 idle_deadline_failure(), kNoSecrets);
  EXPECT_EQ(provider.error().facts.status, 503u);
  EXPECT_EQ(classify_error(provider.error()), RetryClass::Retryable);
  // Anything else, even a fold that succeeded, is a failed read.
  EXPECT_EQ(outcome(K::Ollama, 200, "{\"done\":true}", "deadline has elapsed"),
            "error: Ollama request failed reading response: deadline has elapsed");
  EXPECT_EQ(outcome(K::Vllm, 200, "data: {\"choi", "connection reset"),
            "error: vLLM request failed reading response: connection reset");
  // A complete 2xx body: the fold's own error, or the reply.
  EXPECT_EQ(outcome(K::Ollama, 200, ""), "error: Ollama stream ended before done");
  EXPECT_EQ(
      outcome(K::Ollama, 200, "{\"message\":{\"content\":\"<think>p</think>Hi\"},\"done\":true}"),
      "Hi | asked");
  EXPECT_EQ(outcome(K::Vllm, 200,
                    "data: "
                    "{\"model\":\"served\",\"choices\":[{\"delta\":{\"content\":\"Yo\"},\"finish_"
                    "reason\":\"stop\"}]}\n"
                    "data: [DONE]\n"),
            "Yo | served");
}

// Neither the API key nor the endpoint's user-info reaches an error text, wherever the outside
// material carrying it comes from: a client's error (scrubbed as the reactor takes it), an error
// body, a provider error in a stream.
TEST(Exchange, SecretsNeverReachErrorTexts) {
  const Secrets s("http://bob:s%33cret@gpu.lan:8000/", std::string_view("sk-KEY123"));
  const std::string leaky =
      "url http://bob:s%33cret@gpu.lan:8000/ auth Bearer sk-KEY123 pw s3cret user bob";
  const std::string texts[] = {
      request_failed(BackendKind::Vllm, s.scrub(leaky)).display(),
      list_models_request_failed(s.scrub(leaky)).display(),
      list_models_status(401, leaky, s).display(),
      outcome(BackendKind::Vllm, 500, leaky, s.scrub(leaky), s),
      outcome(BackendKind::Vllm, 200, "data: {\"error\":{\"message\":\"" + leaky + "\"}}\n",
              std::nullopt, s),
      outcome(BackendKind::Ollama, 200, "{\"error\":\"" + leaky + "\",\"done\":true}",
              "x " + s.scrub(leaky), s),
      outcome(BackendKind::Ollama, 200, "{\"done\":true}", s.scrub(leaky), s),
  };
  for (const std::string& t : texts) {
    for (std::string_view secret : {"sk-KEY123", "s%33cret", "s3cret", "bob:"}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
    }
    EXPECT_NE(t.find("http://gpu.lan:8000/"), std::string::npos) << t;
  }
  EXPECT_EQ(request_failed(BackendKind::Vllm, s.scrub(leaky)).display(),
            "vLLM request failed: url http://gpu.lan:8000/ auth Bearer [redacted] pw [redacted] "
            "user bob");
  // A token written as the user name is the whole user-info.
  EXPECT_EQ(Secrets("https://t%30ken@h/", std::nullopt).scrub("https://t%30ken@h/ t%30ken t0ken"),
            "https://h/ [redacted] [redacted]");
  // The cause of a wrapped provider error is scrubbed too.
  auto wrapped = finish_attempt(BackendKind::Ollama, "m", 200,
                                "{\"error\":\"sk-KEY123\",\"done\":true}", "x", s);
  for (const ErrorLink& link : wrapped.error().chain)
    EXPECT_EQ(link.text.find("sk-KEY123"), std::string::npos);

  EXPECT_EQ(endpoint_userinfo("http://bob:pw@h/x@y"), "bob:pw");
  EXPECT_EQ(endpoint_without_userinfo(" https://t0ken@h:1/p?q@r"), " https://h:1/p?q@r");
  EXPECT_EQ(endpoint_without_userinfo("http://h/"), "http://h/");
}

// Only what came from outside is searched for secrets: credentials that spell the system's own
// words leave those words as they are, in a status failure, a provider error's quote, and the
// failure that wraps one.
TEST(Exchange, ScrubbingLeavesTheSystemsOwnWordsAlone) {
  const Secrets s("http://me:stream@h/", std::string_view("returned"));
  EXPECT_EQ(outcome(BackendKind::Vllm, 500, "returned stream", std::nullopt, s),
            "error: vLLM returned 500 Internal Server Error: [redacted] [redacted]");
  EXPECT_EQ(outcome(BackendKind::Vllm, 200, "data: {\"error\":{\"message\":\"stream\"}}\n",
                    std::nullopt, s),
            "error: OpenAI stream error: {\"message\":\"[redacted]\"}");
  EXPECT_EQ(outcome(BackendKind::Ollama, 200, "{\"error\":\"returned\",\"done\":true}",
                    idle_deadline_failure(), s),
            "error: Ollama response: Ollama response error: [redacted]; response body read "
            "failure: deadline has elapsed");
  // One pass: a "[redacted]" written for one secret is not searched again for another.
  EXPECT_EQ(Secrets("http://me:e@h/", std::string_view("d")).scrub("me:e ed"),
            "[redacted] [redacted][redacted]");
}

// A server that sends a chunk every 100 s without end: every wait is the 120 s idle window until
// the total deadline, 600 s after the head, bounds it; a chunk that lands on the deadline ends the
// read with the total-deadline failure.
TEST(Exchange, BodyWaitsFollowTheIdleWindowAndTheTotalDeadline) {
  constexpr uint64_t s = 1'000'000'000;
  const uint64_t head = 7 * s;
  const uint64_t total = deadline_after(head, kTotalReadNanos);
  EXPECT_EQ(total, head + 600 * s);
  std::vector<std::optional<uint64_t>> waits;
  for (uint64_t t = 0; t <= 600; t += 100) waits.push_back(next_chunk_wait(head + t * s, total));
  EXPECT_EQ(waits, (std::vector<std::optional<uint64_t>>{120 * s, 120 * s, 120 * s, 120 * s,
                                                         120 * s, 100 * s, std::nullopt}));
  EXPECT_EQ(next_chunk_wait(head + 599 * s, total, 120 * s), 1 * s);
  EXPECT_EQ(next_chunk_wait(UINT64_MAX, total), std::nullopt);
  EXPECT_EQ(deadline_after(UINT64_MAX - 5, kTimeoutNanos), UINT64_MAX);
  EXPECT_EQ(total_deadline_failure(),
            "total read deadline elapsed (each chunk arrived within the 120s idle window, but the "
            "stream never finished)");
  EXPECT_EQ(idle_deadline_failure(), "deadline has elapsed");
  EXPECT_EQ(deadline_elapsed().display(), "local inference request failed: deadline elapsed");
  EXPECT_EQ(classify_error(deadline_elapsed()), RetryClass::Retryable);
}

TEST(Exchange, VllmBodiesAndListings) {
  ChatRequest request{{{"user", "hi"}}, std::nullopt};
  EXPECT_EQ(
      vllm_request_body("m", request),
      R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  request.max_tokens = 256;
  EXPECT_EQ(
      vllm_request_body("m", request),
      R"({"max_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(endpoint_url("http://h:8000///", kind_info(BackendKind::Vllm).chat_path),
            "http://h:8000/v1/chat/completions");
  EXPECT_EQ(endpoint_url("http://h", kind_info(BackendKind::Ollama).chat_path),
            "http://h/api/chat");

  EXPECT_EQ(parse_model_list(R"({"data":[{"id":"a"},{"id":5},{"x":1},"b",{"id":"c"}]})").value(),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(parse_model_list(R"({"data":[]})").value().empty());
  for (std::string_view body : {R"({"object":"list"})", R"({"data":{}})", "[]"}) {
    EXPECT_EQ(parse_model_list(body).error().display(),
              "vLLM list_models response missing 'data' array")
        << body;
  }
  EXPECT_FALSE(parse_model_list("{").ok());
  EXPECT_EQ(list_models_status(401, "denied", kNoSecrets).display(),
            "vLLM list_models returned 401 Unauthorized: denied");
}

}  // namespace
}  // namespace zirm::inference
