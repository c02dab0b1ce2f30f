#include "inference/runtime.h"

#include "inference/internal/http_test_support.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/diagnostics.h"
#include "common/os_fault_test_support.h"

namespace zirm::inference {
namespace {

using zirm::testing::Environment;
using zirm::testing::FaultyOs;

// A record of model "m" made where `env` is the whole environment.
IResult<std::shared_ptr<const BackendRecord>> made(BackendKind kind, std::string endpoint,
                                                   std::optional<std::string> key = std::nullopt,
                                                   Environment env = {}, Timeouts timeouts = {}) {
  FaultyOs os;
  os.env = std::move(env);
  return make_backend(os, kind, std::move(endpoint), "m", std::move(key), timeouts);
}

TEST(Backend, KeysWithControlCharactersAreRefused) {
  for (std::string key : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                          std::string("\x7f"), std::string("tab\there")}) {
    auto r = made(BackendKind::Vllm, "http://127.0.0.1:1", key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().display(), "api_key must not contain control characters");
  }
  auto empty = made(BackendKind::Vllm, "http://127.0.0.1:1/", std::string());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value()->api_key);
  EXPECT_EQ(empty.value()->endpoint, "http://127.0.0.1:1/");
  auto ollama = made(BackendKind::Ollama, "http://127.0.0.1:1", std::string("k"));
  ASSERT_TRUE(ollama.ok());
  EXPECT_FALSE(ollama.value()->api_key);
}

// The retry settings, the CA bundle and OLLAMA_HOST come from the environment of the Os a record
// or a discovery plan is made with, not from the process's.
TEST(Backend, SettingsComeFromTheEnvironmentOfTheOsGiven) {
  FaultyOs os;
  os.env = Environment{{"ZIRM_HTTP_MAX_RETRIES", " +2 "},  {"ZIRM_HTTP_BACKOFF_BASE_MS", "7"},
                       {"ZIRM_HTTP_BACKOFF_MAX_MS", "90"}, {"ZIRM_HTTP_JITTER", "Off"},
                       {"SSL_CERT_FILE", "/ca.pem"},       {"OLLAMA_HOST", "http://o:1"}};
  auto shown = [](const RetryPolicy& p, const std::optional<std::string>& ca_file) {
    return std::to_string(p.max_retries) + " " + std::to_string(p.base_delay) + " " +
           std::to_string(p.max_delay) + " " + (p.jitter ? "jitter" : "steady") + " " +
           ca_file.value_or("no CA file");
  };
  auto r = make_backend(os, BackendKind::Ollama, "http://127.0.0.1:1", "m", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(shown(r.value()->retry, r.value()->ca_file), "2 7 90 steady /ca.pem");
  const DiscoveryPlan plan = discovery_plan(os, "m", true);
  EXPECT_EQ(shown(plan.retry, plan.ca_file), "2 7 90 steady /ca.pem");
  EXPECT_EQ(plan.env_host, std::optional<std::string>("http://o:1"));

  os.env = Environment{};
  auto plain = make_backend(os, BackendKind::Ollama, "http://127.0.0.1:1", "m", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(shown(plain.value()->retry, plain.value()->ca_file), "4 500 8000 jitter no CA file");
  EXPECT_EQ(discovery_plan(os, "m", true).env_host, std::nullopt);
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
    EXPECT_TRUE(std::any_of(last.begin(), last.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c));
    })) << all[i];
  }
}

}  // namespace
}  // namespace zirm::inference

// ---- the runtime against loopback servers ---------------------------------------------------

namespace zirm::inference {
namespace {

using testing::Connection;
using testing::Handler;
using testing::http_response;
using testing::HttpRequest;
using testing::TestServer;

// libcurl reads the proxy variables; the loopback servers must be reached directly.
const bool kProxiesCleared = [] {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  return true;
}();

// Retries without delay, at most `retries` of them.
std::shared_ptr<const BackendRecord> backend(BackendKind kind, std::string endpoint,
                                             uint32_t retries = 0,
                                             std::optional<std::string> key = std::nullopt,
                                             Timeouts timeouts = {}) {
  auto record =
      made(kind, std::move(endpoint), std::move(key),
           {{"ZIRM_HTTP_BACKOFF_BASE_MS", "0"}, {"ZIRM_HTTP_MAX_RETRIES", std::to_string(retries)}},
           timeouts);
  EXPECT_TRUE(record.ok());
  return record.value();
}

// The runtime of this process, on the real Os (unless a test in a child process made it first).
Runtime& runtime() { return Runtime::instance(real_os()); }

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

IResult<ChatReply> chat(std::shared_ptr<const BackendRecord> record, Runtime& rt = runtime()) {
  ChatRequest request{{{"user", "hi"}}, std::nullopt};
  return await<ChatReply>([&](Runtime::ChatDone done) { rt.start_chat(record, request, done); });
}

std::string outcome(const IResult<ChatReply>& r) {
  if (!r.ok()) return "error: " + r.error().display();
  std::string s = "reply: " + r->content + " | " + r->model_id;
  if (r->token_usage)
    s += " | " + std::to_string(r->token_usage->prompt) + "/" +
         std::to_string(r->token_usage->completion);
  return s;
}

const std::string kOllamaBody =
    "{\"message\":{\"content\":\"Hel\"},\"done\":false}\n"
    "{\"message\":{\"content\":\"lo\"},\"done\":false}\n"
    "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":3,\"eval_count\":2}\n";
const std::string kSseBody =
    "data: "
    "{\"id\":\"c1\",\"model\":\"served\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]"
    "}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"served\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" "
    "there\"},"
    "\"finish_reason\":\"stop\"}]}\n\n"
    "data: "
    "{\"id\":\"c1\",\"model\":\"served\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,"
    "\"completion_tokens\":2}}\n\n"
    "data: [DONE]\n\n";

// Answers every request with `bytes`.
TestServer serving(std::string bytes, bool keep_alive = true) {
  return TestServer([bytes, keep_alive](const HttpRequest&, Connection& c) {
    return c.send(bytes) && keep_alive;
  });
}

TEST(Runtime, ChatExchangesOfBothKinds) {
  TestServer ollama = serving(http_response(200, kOllamaBody));
  EXPECT_EQ(outcome(chat(backend(BackendKind::Ollama, ollama.url() + "///"))),
            "reply: Hello | m | 3/2");
  ASSERT_EQ(ollama.requests().size(), 1u);
  HttpRequest sent = ollama.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/chat");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("authorization"));
  EXPECT_EQ(
      sent.body,
      R"({"messages":[{"content":"hi","role":"user"}],"model":"m","options":null,"stream":true})");

  TestServer vllm = serving(http_response(200, kSseBody, "Content-Type: text/event-stream\r\n"));
  EXPECT_EQ(outcome(chat(backend(BackendKind::Vllm, vllm.url(), 0, "sk-1"))),
            "reply: Hi there | served | 7/2");
  ASSERT_EQ(vllm.requests().size(), 1u);
  EXPECT_EQ(vllm.requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(vllm.requests()[0].header("authorization"), "Bearer sk-1");
  EXPECT_NE(vllm.requests()[0].header("accept-encoding").value_or("").find("gzip"),
            std::string::npos);
}

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string chunked_byte_by_byte(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (char c : body) out += std::string("1\r\n") + c + "\r\n";
  return out + "0\r\n\r\n";
}

struct WireCase {
  const char* name;
  Handler handler;
  Timeouts timeouts;
  uint32_t retries;
  std::string expected;
  size_t requests;
};

TEST(Runtime, WireFaultsOfAnOllamaExchange) {
  Timeouts quick{300, 300, 600, 500};
  auto head_then = [](std::string head, std::string body, int stall_ms) -> Handler {
    return [=](const HttpRequest&, Connection& c) {
      c.send(head);
      c.send(body);
      c.pause(stall_ms);
      return false;
    };
  };
  auto seen = std::make_shared<std::atomic<int>>(0);
  std::string bomb = gzip(std::string(size_t{80} << 20, '\0'));
  const WireCase cases[] = {
      {"503 then success",
       [seen](const HttpRequest&, Connection& c) {
         return c.send(seen->fetch_add(1) == 0 ? http_response(503, "busy")
                                               : http_response(200, kOllamaBody));
       },
       {},
       1,
       "reply: Hello | m | 3/2",
       2},
      {"the server's own reason phrase is not used",
       [](const HttpRequest&, Connection& c) {
         return c.send(http_response(500, "overloaded", "", "Kaputt"));
       },
       {},
       0,
       "error: Ollama returned 500 Internal Server Error: overloaded",
       1},
      {"no head before the send deadline", head_then("", "", 5000), quick, 0,
       "error: local inference request failed: deadline elapsed", 1},
      {"a stall after the head",
       head_then("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", kOllamaBody.substr(0, 40),
                 5000),
       quick, 0, "error: Ollama request failed reading response: deadline has elapsed", 1},
      {"chunks within the idle window past the total deadline",
       [](const HttpRequest&, Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         for (int i = 0; i < 100 && c.send(" "); ++i) c.pause(50);
         return false;
       },
       quick, 0,
       "error: Ollama request failed reading response: total read deadline elapsed (each chunk "
       "arrived within the "
       "120s idle window, but the stream never finished)",
       1},
      {"a short Content-Length",
       head_then("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kOllamaBody.size() + 10) +
                     "\r\n\r\n",
                 kOllamaBody, 0),
       {},
       0,
       "error: Ollama request failed reading response: transfer closed with 10 bytes remaining to "
       "read",
       1},
      {"a body ended by the connection's end",
       head_then("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kOllamaBody, 0),
       {},
       0,
       "reply: Hello | m | 3/2",
       1},
      {"chunked byte by byte",
       head_then(chunked_byte_by_byte(kOllamaBody), "", 0),
       {},
       0,
       "reply: Hello | m | 3/2",
       1},
      {"gzip",
       [](const HttpRequest&, Connection& c) {
         return c.send(http_response(200, gzip(kOllamaBody), "Content-Encoding: gzip\r\n"));
       },
       {},
       0,
       "reply: Hello | m | 3/2",
       1},
      {"a gzip bomb stops at the cap and is not retried",
       [bomb](const HttpRequest&, Connection& c) {
         return c.send(http_response(200, bomb, "Content-Encoding: gzip\r\n"));
       },
       {},
       3,
       "error: Ollama response body exceeds 67108864 bytes",
       1},
      {"a gzip bomb in an error body stops at the smaller cap",
       [bomb](const HttpRequest&, Connection& c) {
         return c.send(http_response(500, bomb, "Content-Encoding: gzip\r\n"));
       },
       {},
       3,
       "error: Ollama response body exceeds 8388608 bytes",
       1},
  };
  for (const WireCase& wc : cases) {
    TestServer server(wc.handler);
    EXPECT_EQ(outcome(chat(backend(BackendKind::Ollama, server.url(), wc.retries, std::nullopt,
                                   wc.timeouts))),
              wc.expected)
        << wc.name;
    EXPECT_EQ(server.requests().size(), wc.requests) << wc.name;
  }
}

TEST(Runtime, AStreamWhoseIdentityChangesIsAskedOnceMore) {
  std::string changed = kSseBody;
  changed.replace(changed.find("\"c1\"", 10), 4, "\"c2\"");
  auto seen = std::make_shared<std::atomic<int>>(0);
  TestServer flaky([&, seen](const HttpRequest&, Connection& c) {
    return c.send(http_response(200, seen->fetch_add(1) == 0 ? changed : kSseBody));
  });
  EXPECT_EQ(outcome(chat(backend(BackendKind::Vllm, flaky.url(), 4))),
            "reply: Hi there | served | 7/2");
  EXPECT_EQ(flaky.requests().size(), 2u);
  TestServer always = serving(http_response(200, changed));
  std::string got = outcome(chat(backend(BackendKind::Vllm, always.url(), 4)));
  EXPECT_EQ(got.rfind("error: stream changed", 0), 0u) << got;
  EXPECT_EQ(always.requests().size(), 2u);
}

TEST(Runtime, RedirectsKeepTheKeyOnlyWithinOneOrigin) {
  TestServer target = serving(http_response(200, kSseBody));
  std::string elsewhere = target.url();
  TestServer origin([elsewhere](const HttpRequest& r, Connection& c) {
    if (r.path == "/v1/chat/completions") {
      std::string to = r.body.find("cross") != std::string::npos ? elsewhere : "";
      return c.send(http_response(307, "", "Location: " + to + "/final/v1/chat/completions\r\n",
                                  "Temporary Redirect"));
    }
    return c.send(http_response(200, kSseBody));
  });
  for (bool cross : {false, true}) {
    auto record = backend(BackendKind::Vllm, origin.url(), 0, "sk-secret");
    ChatRequest request{{{"user", cross ? "cross" : "same"}}, std::nullopt};
    auto r =
        await<ChatReply>([&](Runtime::ChatDone d) { runtime().start_chat(record, request, d); });
    EXPECT_EQ(outcome(r), "reply: Hi there | served | 7/2");
  }
  std::vector<HttpRequest> at_origin = origin.requests();
  ASSERT_EQ(at_origin.size(), 3u);
  EXPECT_EQ(at_origin[1].path, "/final/v1/chat/completions");
  EXPECT_EQ(at_origin[1].header("authorization"), "Bearer sk-secret");
  std::vector<HttpRequest> at_target = target.requests();
  ASSERT_EQ(at_target.size(), 1u);
  EXPECT_FALSE(at_target[0].header("authorization"));
}

TEST(Runtime, RedirectsStopAfterTen) {
  TestServer loop([](const HttpRequest& r, Connection& c) {
    int n = std::stoi(r.path.substr(5));  // "/hop/{n}..."
    return c.send(
        http_response(302, "", "Location: /hop/" + std::to_string(n + 1) + "\r\n", "Found"));
  });
  std::string got = outcome(chat(backend(BackendKind::Ollama, loop.url() + "/hop/0")));
  EXPECT_EQ(got.rfind("error: Ollama request failed: Maximum (10) redirects followed", 0), 0u)
      << got;
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST(Runtime, OnlyHttpIsSpokenAndNothingElseIsRead) {
  char path[] = "/tmp/zirm-inference-secret-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "TOPSECRET", 9), 9);
  close(fd);
  std::string file_url = std::string("file://") + path;
  TestServer redirecting([&](const HttpRequest&, Connection& c) {
    return c.send(http_response(302, "", "Location: " + file_url + "\r\n", "Found"));
  });
  TestServer plain = serving(http_response(200, kOllamaBody));
  const std::string endpoints[] = {file_url, "dict://127.0.0.1:" + std::to_string(plain.port()),
                                   "gopher://127.0.0.1:" + std::to_string(plain.port()),
                                   redirecting.url()};
  for (const std::string& endpoint : endpoints) {
    std::string got = outcome(chat(backend(BackendKind::Ollama, endpoint)));
    EXPECT_EQ(got.rfind("error: Ollama request failed: ", 0), 0u) << endpoint << ": " << got;
    EXPECT_EQ(got.find("TOPSECRET"), std::string::npos);
  }
  EXPECT_EQ(plain.requests().size(), 0u);
  unlink(path);
}

TEST(Runtime, AnEndpointCannotInjectAHeader) {
  TestServer server = serving(http_response(200, kOllamaBody));
  std::string got =
      outcome(chat(backend(BackendKind::Ollama, server.url() + "/\r\nX-Injected: 1\r\n")));
  EXPECT_EQ(got.rfind("error: Ollama request failed: ", 0), 0u) << got;
  for (const HttpRequest& r : server.requests()) EXPECT_FALSE(r.header("x-injected"));
}

TEST(Runtime, SecretsStayOutOfErrorTexts) {
  // A port nothing listens on: bind one, learn its number, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  std::string dead = "http://tok-user:pa55word@127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::string refused = outcome(chat(backend(BackendKind::Vllm, dead, 0, "sk-key-123")));
  EXPECT_EQ(refused.rfind("error: vLLM request failed: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("pa55word"), std::string::npos) << refused;

  TestServer echo([](const HttpRequest& r, Connection& c) {
    return c.send(http_response(401, "bad key " + r.header("authorization").value_or("")));
  });
  EXPECT_EQ(outcome(chat(backend(BackendKind::Vllm, echo.url(), 0, "sk-key-123"))),
            "error: vLLM returned 401 Unauthorized: bad key Bearer [redacted]");
}

IResult<std::vector<ModelInfo>> list(std::shared_ptr<const BackendRecord> record) {
  return await<std::vector<ModelInfo>>(
      [&](Runtime::ListDone done) { runtime().start_list_models(record, done); });
}

TEST(Runtime, ModelListing) {
  std::string bomb = gzip(std::string(size_t{20} << 20, ' '));
  TestServer server([bomb](const HttpRequest& r, Connection& c) {
    if (r.header("authorization") == "Bearer ok") {
      return c.send(http_response(200, R"({"data":[{"id":"a"},{"id":1},{},{"id":"b"}]})"));
    }
    if (r.header("authorization") == "Bearer bomb") {
      return c.send(http_response(200, bomb, "Content-Encoding: gzip\r\n"));
    }
    if (r.header("authorization") == "Bearer cut") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"data\":[]}");
      return false;  // the connection closes with the body short
    }
    return c.send(http_response(401, "denied"));
  });
  auto ok = list(backend(BackendKind::Vllm, server.url(), 0, "ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].id, "a");
  EXPECT_EQ((*ok)[1].id, "b");
  EXPECT_EQ(server.requests()[0].path, "/v1/models");
  auto denied = list(backend(BackendKind::Vllm, server.url(), 3, "no"));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(), "vLLM list_models returned 401 Unauthorized: denied");
  EXPECT_EQ(denied.error().facts.status, std::optional<uint32_t>(401));
  auto bombed = list(backend(BackendKind::Vllm, server.url(), 0, "bomb"));
  ASSERT_FALSE(bombed.ok());
  EXPECT_EQ(bombed.error().display(), "vLLM list_models response body exceeds 8388608 bytes");
  // A body cut after a good head: the transport failed, which the error says beside its text.
  auto cut = list(backend(BackendKind::Vllm, server.url(), 0, "cut"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().display(), "transfer closed with 9 bytes remaining to read");
  EXPECT_EQ(cut.error().facts.transport, Transport::Failed);
  EXPECT_FALSE(cut.error().facts.status);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(Runtime, ConnectionsArePooledPerRecord) {
  TestServer server = serving(http_response(200, kOllamaBody));
  auto first = backend(BackendKind::Ollama, server.url());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(chat(first)), "reply: Hello | m | 3/2");
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(outcome(chat(backend(BackendKind::Ollama, server.url()))), "reply: Hello | m | 3/2");
  EXPECT_EQ(server.connections(), 2u);
}

// After each answer the server pushes a second, forged one onto the idle connection. A later call
// must never take those waiting bytes for its own reply: it gets an answer to its own request.
TEST(Runtime, BytesWaitingOnAnIdleConnectionAreNeverTakenForAReply) {
  const std::string forged =
      http_response(200, "{\"message\":{\"content\":\"FORGED\"},\"done\":true}\n");
  TestServer server([forged](const HttpRequest&, Connection& c) {
    if (!c.send(http_response(200, kOllamaBody))) return false;
    c.pause(100);
    return c.send(forged);
  });
  auto record = backend(BackendKind::Ollama, server.url());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(chat(record)), "reply: Hello | m | 3/2") << "call " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

// libcurl sends an endpoint's user-info as Basic credentials; a server that echoes them back must
// not carry them into an error text, encoded or not.
TEST(Runtime, BasicCredentialsFromTheEndpointStayOutOfErrorTexts) {
  TestServer echo([](const HttpRequest& r, Connection& c) {
    return c.send(http_response(500, "saw " + r.header("authorization").value_or("")));
  });
  std::string host = echo.url().substr(7);  // after "http://"
  for (const char* info : {"usr:PASSWORD9", "usr", "u%73r:PASS%57ORD9", "usr:"}) {
    std::string got =
        outcome(chat(backend(BackendKind::Ollama, "http://" + std::string(info) + "@" + host)));
    EXPECT_EQ(got, "error: Ollama returned 500 Internal Server Error: saw Basic [redacted]")
        << info;
  }
}

// A fault thrown inside a task (here the test build's injected one) ends that call with an internal
// fault; the reactor and every other call go on.
TEST(Runtime, AFaultInsideATaskEndsThatCallAlone) {
  TestServer server = serving(http_response(200, kOllamaBody));
  auto faulty =
      made(BackendKind::Ollama, server.url(), std::nullopt, {{"ZIRM_TEST_TASK_FAULT", "injected"}})
          .value();
  IResult<ChatReply> r = chat(faulty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InternalFault);
  EXPECT_EQ(r.error().display(), "internal fault in an inference task: injected");
  EXPECT_EQ(outcome(chat(backend(BackendKind::Ollama, server.url()))), "reply: Hello | m | 3/2");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Runtime, ConcurrentCallsOnOneRecordEachGetTheirReply) {
  TestServer server([](const HttpRequest&, Connection& c) {
    c.pause(50);
    return c.send(http_response(200, kOllamaBody));
  });
  auto record = backend(BackendKind::Ollama, server.url());
  std::vector<std::future<IResult<ChatReply>>> replies;
  for (int i = 0; i < 50; ++i)
    replies.push_back(std::async(std::launch::async, [record] { return chat(record); }));
  for (auto& r : replies) EXPECT_EQ(outcome(r.get()), "reply: Hello | m | 3/2");
  EXPECT_EQ(server.requests().size(), 50u);
}

TEST(Runtime, RetriesWaitTheirDelayOnATimer) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  TestServer server([seen](const HttpRequest&, Connection& c) {
    return c.send(seen->fetch_add(1) == 0 ? http_response(503, "busy")
                                          : http_response(200, kOllamaBody));
  });
  auto record = made(BackendKind::Ollama, server.url(), std::nullopt,
                     {{"ZIRM_HTTP_BACKOFF_BASE_MS", "300"}, {"ZIRM_HTTP_JITTER", "off"}})
                    .value();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(chat(record)), "reply: Hello | m | 3/2");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // A call cancelled while it waits for its retry is gone with its timer: no second request.
  *seen = 0;
  auto called = std::make_shared<std::atomic<bool>>(false);
  uint64_t id =
      runtime().start_chat(record, ChatRequest{}, [called](IResult<ChatReply>) { *called = true; });
  while (server.requests().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the 503 is in; the delay runs
  runtime().cancel(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(*called);
  EXPECT_EQ(runtime().in_flight(), 0u);
}

TEST(Runtime, CancelRemovesTheTransferAndItsDone) {
  std::promise<bool> closed;
  std::promise<void> arrived;
  TestServer server([&](const HttpRequest&, Connection& c) {
    arrived.set_value();
    closed.set_value(c.wait_for_close(5000));
    return false;
  });
  auto called = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = runtime().start_chat(backend(BackendKind::Ollama, server.url()), ChatRequest{},
                                     [called](IResult<ChatReply>) { *called = true; });
  arrived.get_future().wait();
  runtime().cancel(id);
  EXPECT_TRUE(closed.get_future().get());
  EXPECT_EQ(runtime().in_flight(), 0u);
  EXPECT_FALSE(*called);
}

size_t entries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string()[0] != '.';
  return n;
}

// The thread count once a thread that was joined has also left /proc: the kernel wakes a joiner
// before it takes the finished thread's entry away. A thread that stays never lets it reach `want`.
size_t threads_settling_to(size_t want) {
  size_t n = entries("/proc/self/task");
  for (int i = 0; i < 200 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = entries("/proc/self/task");
  }
  return n;
}

TEST(Runtime, ManyCancelledCallsLeaveThreadsAndDescriptorsAsTheyWere) {
  // A listener that never accepts: connections wait in its backlog, requests go unanswered.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4096), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto record =
      backend(BackendKind::Ollama, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  Runtime& rt = runtime();
  // Settle the runtime's own descriptors first, and a pool an earlier test's record left: a record
  // released with its last call posts its pool's closing in the turn of that call's `done`, which
  // two turns are sure to follow.
  for (int turn = 0; turn < 2; ++turn) {
    std::promise<void> ready;
    (void)rt.post([&] { ready.set_value(); });
    ready.get_future().wait();
  }
  size_t threads = entries("/proc/self/task");
  size_t fds = entries("/proc/self/fd");
  for (int round = 0; round < 10; ++round) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 100; ++i)
      ids.push_back(rt.start_chat(record, ChatRequest{}, [](IResult<ChatReply>) {}));
    // Let them connect and send before they go.
    std::promise<void> turned;
    (void)rt.post([&] { turned.set_value(); });
    turned.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (uint64_t id : ids) rt.cancel(id);
  }
  std::promise<void> drained;
  (void)rt.post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(rt.in_flight(), 0u);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  close(fd);
}

// A listener on 127.0.0.1 that never accepts, and the number of connections waiting in its
// backlog (accepting them now, so that each is counted once).
struct Backlog {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::string url;
  Backlog() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 4096);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~Backlog() { close(fd); }
  size_t waiting() {
    size_t n = 0;
    for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) close(c);
    return n;
  }
};

// Runs on the reactor until `release` is set, once `held` has been.
std::function<void()> hold_reactor(std::promise<void>& held, std::shared_future<void> release) {
  return [&held, release] {
    held.set_value();
    release.wait();
  };
}

// Calls cancelled before the reactor's turn connects never connect: a start still waiting in the
// queue is skipped, not begun and aborted a turn later; a start that has run in this turn is
// aborted before anything of the turn connects.
TEST(Runtime, ACallCancelledBeforeItsTurnConnectsOpensNoConnection) {
  for (bool starts_ran : {false, true}) {
    Backlog listener;
    auto record = backend(BackendKind::Ollama, listener.url);
    Runtime& rt = runtime();
    std::promise<void> held_first, held_second, release_first, release_second;
    (void)rt.post(hold_reactor(held_first, release_first.get_future().share()));
    held_first.get_future().wait();
    // The second hold and the starts go into the reactor's next turn together, the hold first or
    // last; the cancels come while that turn is held.
    auto hold_second = [&] {
      (void)rt.post(hold_reactor(held_second, release_second.get_future().share()));
    };
    if (!starts_ran) hold_second();
    std::vector<uint64_t> ids;
    for (int i = 0; i < 50; ++i)
      ids.push_back(rt.start_chat(record, ChatRequest{}, [](IResult<ChatReply>) {}));
    if (starts_ran) hold_second();
    release_first.set_value();
    held_second.get_future().wait();
    for (uint64_t id : ids) rt.cancel(id);
    release_second.set_value();
    std::promise<void> drained;
    (void)rt.post([&] { drained.set_value(); });
    drained.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listener.waiting(), 0u) << "starts ran: " << starts_ran;
    EXPECT_EQ(rt.in_flight(), 0u);
  }
}

// CPU time of every thread of the process but the calling one (which does the measuring), in
// clock ticks.
uint64_t cpu_ticks() {
  uint64_t ticks = 0;
  std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // utime and stime are the 12th and 13th fields after the command's closing parenthesis.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) rest >> field;
    uint64_t utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks;
}

TEST(Runtime, AnIdleRuntimeUsesNoCpu) {
  {
    TestServer server = serving(http_response(200, kOllamaBody));
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(outcome(chat(backend(BackendKind::Ollama, server.url()))),
                "reply: Hello | m | 3/2");
  }
  uint64_t before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cpu_ticks(), before);
}

IResult<std::shared_ptr<const BackendRecord>> discover(DiscoveryPlan plan) {
  return await<std::shared_ptr<const BackendRecord>>(
      [&](Runtime::DiscoverDone done) { runtime().start_discover(plan, done); });
}

std::string discovered(const IResult<std::shared_ptr<const BackendRecord>>& r) {
  return r.ok() ? r.value()->endpoint : "error: " + r.error().display();
}

TEST(Runtime, DiscoveryProbesInOrder) {
  TestServer up([](const HttpRequest& r, Connection& c) {
    return c.send(r.path == "/api/tags" ? http_response(200, "{\"models\":[]}")
                                        : http_response(404, ""));
  });
  TestServer missing = serving(http_response(404, "no"));
  TestServer hanging([](const HttpRequest&, Connection& c) {
    c.pause(5000);
    return false;
  });
  std::string to_up = up.url() + "/";
  TestServer redirecting([to_up](const HttpRequest&, Connection& c) {
    return c.send(http_response(302, "", "Location: " + to_up + "api/tags\r\n", "Found"));
  });
  std::string dead = "http://127.0.0.1:1";
  struct Case {
    bool strict;
    std::optional<std::string> env;
    std::vector<std::string> candidates;
    std::string expected;
  };
  const Case cases[] = {
      {false, std::nullopt, {dead, missing.url(), hanging.url(), up.url() + "//"}, up.url() + "//"},
      {false, std::nullopt, {redirecting.url()}, redirecting.url()},
      {false, dead, {up.url()}, dead},
      {false, "", {up.url()}, ""},
      {true, dead, {up.url()}, up.url()},
      {true, up.url() + "/", {dead}, up.url() + "/"},
      {false,
       std::nullopt,
       {dead, missing.url()},
       "error: no reachable Ollama endpoint found (tried 2 candidates)"},
      {true,
       dead,
       {missing.url()},
       "error: discover_strict: no reachable Ollama endpoint (tried 2 candidates)"},
  };
  for (const Case& c : cases) {
    DiscoveryPlan plan;
    plan.model = "llama";
    plan.strict = c.strict;
    plan.env_host = c.env;
    plan.candidates = c.candidates;
    plan.timeouts.probe_ms = 300;
    auto r = discover(plan);
    EXPECT_EQ(discovered(r), c.expected);
    if (r.ok()) {
      EXPECT_EQ(r.value()->model, "llama");
      EXPECT_EQ(r.value()->kind, BackendKind::Ollama);
    }
  }
  for (const HttpRequest& r : up.requests()) EXPECT_EQ(r.path, "/api/tags");
}

// Runs `body` in a forked child and returns its exit status (or -1 when it took over 20 s).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Runtime, AForkedChildStartsAFreshRuntime) {
  TestServer server = serving(http_response(200, kOllamaBody));
  auto record = backend(BackendKind::Ollama, server.url());
  ASSERT_EQ(outcome(chat(record)), "reply: Hello | m | 3/2");
  Runtime* parent = &runtime();
  int status = in_child([&] {
    if (&runtime() == parent) return 2;
    if (outcome(chat(record)) != "reply: Hello | m | 3/2") return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The parent's runtime goes on, its pooled connection its own.
  EXPECT_EQ(outcome(chat(record)), "reply: Hello | m | 3/2");
}

std::atomic<int> g_retries{0};
void count_retries(const Diagnostic& d) {
  if (d.message == "retrying inference request") ++g_retries;
}

// A process out of descriptors cannot open a connection: that is said as it is, and not retried as
// if the server had refused.
TEST(Runtime, RunningOutOfDescriptorsIsSaidAndNotRetried) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers open a pipe to tell whether memory can be read, and with no descriptor left
  // they take every checked object for a broken one.
  GTEST_SKIP() << "a sanitized process cannot run out of descriptors and still check itself";
#endif
  TestServer server = serving(http_response(200, kOllamaBody));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int status = in_child([&] {
    auto record = backend(BackendKind::Ollama, server.url(), 3);
    std::promise<void> ready;
    (void)runtime().post([&] { ready.set_value(); });
    ready.get_future().wait();
    set_diagnostic_sink(count_retries);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (int fd; (fd = dup(out[1])) >= 0;) held.push_back(fd);
    std::string got = outcome(chat(record));
    for (int fd : held) close(fd);
    got += " | retries " + std::to_string(g_retries.load());
    return write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 2;
  });
  close(out[1]);
  std::string got(4096, '\0');
  got.resize(std::max<ssize_t>(0, read(out[0], got.data(), got.size())));
  close(out[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got,
            "error: Ollama request failed: cannot open a connection: Too many open files (os error "
            "24) | retries 0");
  EXPECT_EQ(server.requests().size(), 0u);
}

// What `body` (run in a child process) says, as text.
std::string said_in_child(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  int status = in_child([&] {
    std::string said = body();
    return write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 2;
  });
  close(out[1]);
  std::string said(4096, '\0');
  said.resize(std::max<ssize_t>(0, read(out[0], said.data(), said.size())));
  close(out[0]);
  return status == 0 ? said : "child failed: " + std::to_string(status);
}

// A reactor whose thread cannot start (here for a user out of processes) fails the call that
// needed it, keeps nothing, and is started by the next call.
TEST(Runtime, AReactorThatCannotStartIsStartedByTheNextCall) {
  TestServer server = serving(http_response(200, kOllamaBody));
  std::string said = said_in_child([&] {
    // The process limit binds only an unprivileged caller.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      return std::string("cannot drop privileges");
    }
    auto record = backend(BackendKind::Ollama, server.url());
    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = 1;
    setrlimit(RLIMIT_NPROC, &limit);
    std::string first = outcome(chat(record));
    limit.rlim_cur = was;
    setrlimit(RLIMIT_NPROC, &limit);
    return first + " | " + outcome(chat(record));
  });
  EXPECT_EQ(said,
            "error: local inference runtime cannot start: Resource temporarily unavailable (os "
            "error 11) | reply: Hello | m | 3/2");
}

// The reactor's clock and sockets are those of the Os its runtime was made on (in a child
// process, whose first runtime that is): a clock that leaps past the send deadline at each reading
// ends a call to a silent server at once, and a socket the Os refuses for want of descriptors is
// said as such and not retried.
TEST(Runtime, TheReactorsClockAndSocketsAreThoseOfItsOs) {
  TestServer silent([](const HttpRequest&, Connection& c) {
    c.pause(5000);
    return false;
  });
  struct Case {
    const char* name;
    void (*arrange)(FaultyOs&);
    const char* said;
  };
  const Case cases[] = {
      {"clock",
       [](FaultyOs& os) {
         os.monotonic_clock = timespec{0, 0};
         os.clock_step_ns = 121'000'000'000;  // past the default 120 s for the response head
         os.env = Environment{{"ZIRM_HTTP_MAX_RETRIES", "0"}};
       },
       "error: local inference request failed: deadline elapsed | sockets 1"},
      {"socket",
       [](FaultyOs& os) {
         os.fail(zirm::testing::Call::Socket, "", EMFILE);
         os.env = Environment{{"ZIRM_HTTP_BACKOFF_BASE_MS", "0"}};
       },
       "error: Ollama request failed: cannot open a connection: Too many open files (os error 24) "
       "| sockets 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        said_in_child([&] {
          // Kept for the child's life: its reactor runs on it.
          auto* os = new FaultyOs;
          c.arrange(*os);
          Runtime& rt = Runtime::instance(*os);
          auto record = make_backend(*os, BackendKind::Ollama, silent.url(), "m", std::nullopt);
          const std::string said = outcome(chat(record.value(), rt));
          return said + " | sockets " + std::to_string(os->calls(zirm::testing::Call::Socket));
        }),
        c.said);
  }
}

TEST(Runtime, ShutdownJoinsTheReactorAndRefusesLaterCalls) {
  TestServer server([](const HttpRequest&, Connection& c) {
    c.pause(5000);
    return false;
  });
  int status = in_child([&] {
    size_t before = entries("/proc/self/task");
    Runtime& rt = runtime();
    auto called = std::make_shared<std::atomic<int>>(0);
    rt.start_chat(backend(BackendKind::Ollama, server.url()), ChatRequest{},
                  [called](IResult<ChatReply>) { ++*called; });
    if (entries("/proc/self/task") != before + 1) return 2;
    rt.shutdown();
    rt.shutdown();
    if (threads_settling_to(before) != before || rt.running() || *called != 0) return 3;
    std::string late;
    rt.start_chat(backend(BackendKind::Ollama, server.url()), ChatRequest{},
                  [&](IResult<ChatReply> r) { late = r.ok() ? "ok" : r.error().display(); });
    return late == "local inference runtime has shut down" ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

// In a network namespace of its own with only `lo` up, the built-in candidates: the names resolve
// nowhere, and the local host answers when something listens on the Ollama port.
TEST(Runtime, DiscoveryOverTheBuiltInCandidates) {
  int status = in_child([] {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return 77;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 77;
    close(s);
    FaultyOs no_env;
    no_env.env = Environment{};
    if (discovered(discover(discovery_plan(no_env, "m", false))) !=
        "error: no reachable Ollama endpoint found (tried 5 candidates)") {
      return 2;
    }
    TestServer ollama([](const HttpRequest&,
                         Connection& c) { return c.send(http_response(200, "{\"models\":[]}")); },
                      11434);
    if (discovered(discover(discovery_plan(no_env, "m", true))) != "http://127.0.0.1:11434")
      return 3;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no network namespace to be had";
  EXPECT_EQ(status, 0);
}

TEST(Runtime, ADoneMayShutTheRuntimeDown) {
  TestServer server = serving(http_response(200, kOllamaBody));
  int status = in_child([&] {
    size_t before = entries("/proc/self/task");
    Runtime& rt = runtime();
    std::promise<void> finished;
    rt.start_chat(backend(BackendKind::Ollama, server.url()), ChatRequest{},
                  [&](IResult<ChatReply>) {
                    rt.shutdown();
                    finished.set_value();
                  });
    finished.get_future().wait();
    rt.shutdown();  // joins the reactor now
    return threads_settling_to(before) == before && !rt.running() ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zirm::inference
