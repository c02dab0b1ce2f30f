#include "journal/session_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "codec/cid.h"
#include "journal/record_io.h"

namespace zirm::journal {
namespace {

Nonce counting_nonce() {
  Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i);
  return n;
}

std::string counting_nonce_text() {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

TEST(RunRoot, TextCommitsTheSettingsAndTheNonce) {
  EXPECT_EQ(run_root_text(SessionConfig{}, counting_nonce()),
            "{\"configuration\":{\"admitted_inputs\":[],\"authority\":\"local-session\","
            "\"authority_context\":null,\"auxiliary\":null,\"hermetic\":false,"
            "\"max_catalog_entries\":64,\"max_dereferences\":32,\"max_elapsed_ms\":30000,"
            "\"max_fetched_bytes\":4194304,\"max_history_nodes\":100000,"
            "\"max_navigation_calls\":8,\"max_record_bytes\":67108864,\"max_retries\":2,"
            "\"max_slice_bytes\":16384},\"invocation_nonce\":" +
                counting_nonce_text() + "}");

  SessionConfig c;
  c.authority = "a\"b\\c\x01\n\xc3\xa9";
  c.admitted_inputs = {"z", "B", "a"};
  json::Object ctx;
  ctx.emplace("z", json::Value(uint64_t{1}));
  ctx.emplace("a", json::Value(int64_t{-2}));
  c.authority_context = json::Value(std::move(ctx));
  std::string text = run_root_text(c, counting_nonce());
  EXPECT_NE(text.find("\"admitted_inputs\":[\"B\",\"a\",\"z\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"authority\":\"a\\\"b\\\\c\\u0001\\n\xc3\xa9\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"authority_context\":{\"a\":-2,\"z\":1}"), std::string::npos) << text;
}

TEST(RunRoot, NonceComesFromTheKernelOrNotAtAll) {
  auto a = draw_nonce();
  auto b = draw_nonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());

  int calls = 0;
  auto broken = [&](void*, size_t) {
    ++calls;
    return -EIO;
  };
  auto failed = draw_nonce(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "frame storage: Input/output error (os error 5)");
  EXPECT_EQ(calls, 1);

  auto sevens = [](void* buf, size_t n) {
    std::memset(buf, 7, n);
    return 0;
  };
  auto filled = draw_nonce(sevens);
  ASSERT_TRUE(filled.ok());
  Nonce all_sevens;
  all_sevens.fill(7);
  EXPECT_EQ(filled.value(), all_sevens);
}

TEST(RunRoot, RestoreCheckRefusesEveryDeviation) {
  SessionConfig config;
  config.max_retries = 5;
  const std::string good = run_root_text(config, counting_nonce());
  const frame::RootEvent root = run_root_event(good);
  EXPECT_EQ(root.kind, frame::RootKind::HarnessEvent);
  EXPECT_EQ(root.seq, 0u);
  EXPECT_TRUE(check_run_root(root, good, config).ok());

  auto with_nonce = [&](const std::string& nonce) {
    return "{\"configuration\":" + json::to_text(settings_json(config)) +
           ",\"invocation_nonce\":" + nonce + "}";
  };
  std::string n31 = "[" + std::string(counting_nonce_text()).substr(1);
  n31 = n31.substr(0, n31.rfind(',')) + "]";
  std::string n33 = counting_nonce_text().substr(0, counting_nonce_text().size() - 1) + ",0]";
  std::string big = "[256" + counting_nonce_text().substr(2);
  std::string negative = "[-1" + counting_nonce_text().substr(2);
  SessionConfig other = config;
  other.max_retries = 6;
  frame::RootEvent operator_root = root;
  operator_root.kind = frame::RootKind::OperatorPrompt;
  frame::RootEvent later = root;
  later.seq = 1;
  struct Case {
    const char* name;
    frame::RootEvent root;
    std::string text;
    SessionConfig config;
  };
  const std::vector<Case> cases = {
      {"31 bytes", run_root_event(with_nonce(n31)), with_nonce(n31), config},
      {"33 bytes", run_root_event(with_nonce(n33)), with_nonce(n33), config},
      {"byte above 255", run_root_event(with_nonce(big)), with_nonce(big), config},
      {"negative byte", run_root_event(with_nonce(negative)), with_nonce(negative), config},
      {"other settings", root, good, other},
      {"operator root", operator_root, good, config},
      {"later seq", later, good, config},
      {"content of another text", run_root_event("{}"), good, config},
      {"not JSON", run_root_event("nonce"), "nonce", config},
  };
  for (const auto& c : cases) {
    auto s = check_run_root(c.root, c.text, c.config);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().display(),
              "frame integrity: run root does not commit its configuration and occurrence")
        << c.name;
  }
  EXPECT_TRUE(check_run_root(run_root_event(with_nonce(counting_nonce_text())),
                             with_nonce(counting_nonce_text()), config).ok());
}

// The identifier of a run created from `config` with a fresh nonce.
ContentId create_run(const SessionConfig& config) {
  auto nonce = draw_nonce();
  EXPECT_TRUE(nonce.ok());
  frame::RootEvent root = run_root_event(run_root_text(config, nonce.value()));
  auto bytes = to_canonical_journal_node(
      make_journal_node(kinds::Run{kJournalSchema, config, frame::cid_of_root(root)}, std::nullopt));
  EXPECT_TRUE(bytes.ok());
  return codec::structured_cid_unchecked(bytes.value());
}

TEST(RunRoot, RunsAreDistinctAndCommitTheirBudgets) {
  SessionConfig config;
  EXPECT_NE(create_run(config), create_run(config));

  ContentId root = codec::structured_cid_unchecked("root");
  auto run_bytes = [&](const SessionConfig& c) {
    auto node = make_journal_node(kinds::Run{kJournalSchema, c, root}, std::nullopt);
    return to_canonical_journal_node(node).value();
  };
  SessionConfig tighter = config;
  tighter.max_slice_bytes = 1;
  EXPECT_NE(run_bytes(config), run_bytes(tighter));
}

}  // namespace
}  // namespace zirm::journal
