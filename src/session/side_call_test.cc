/*
 * Tests the side calls a session journals beside its conversation: navigation requests over a
 * catalog of candidate CIDs, adjudication requests about a pending reply, and their replies and
 * failures. The fixture gives each test a directory session holding one rendered request, the
 * system and user messages it carried, and a reply to it. The tests check that side calls leave
 * the pending replies and the message list unchanged, that refused requests neither move the head
 * nor abort, and that an interrupt with no tool batch open appends nothing.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "json/json.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;

namespace fs = std::filesystem;
using codec::ContentId;
using journal::HarnessError;

// Builds a catalog of the form {"candidates":[...]}, the shape record_navigation_request reads.
json::Value catalog_of(std::vector<json::Value> cards) {
  json::Object o;
  o.emplace("candidates", json::Value(json::Array(std::move(cards))));
  return json::Value(std::move(o));
}

// Builds a card of the form {"cid":text}; the text is passed through unchecked, so tests can also
// supply malformed CIDs.
json::Value card(std::string cid) {
  json::Object o;
  o.emplace("cid", json::Value(std::move(cid)));
  return json::Value(std::move(o));
}

// The session is optional because it is created in SetUp, after the fixture is constructed.
struct Fixture {
  std::string dir;
  std::optional<Session> session;
  ContentId user, system, request, reply;
};

// A directory session with a user and a system message recorded, and one request and reply.
void setup(Fixture& f) {
  std::string tmpl = (fs::temp_directory_path() / "zirm-side-XXXXXX").string();
  f.dir = ::mkdtemp(tmpl.data());
  auto created = Session::create_run(store::SessionStore::in_directory(real_os(), f.dir), {});
  ASSERT_TRUE(created.ok());
  f.session.emplace(std::move(created).value());
  Session& s = *f.session;
  // The request is recorded before the transcript. After record_messages, index 0 is the system
  // message and index 1 the user message.
  auto receipt = s.record_rendered_request(json::Value(json::Object{}), "openai",
                                           {msg("system", "rules"), msg("user", "find it")});
  ASSERT_TRUE(receipt.ok()) << outcome(receipt);
  ASSERT_EQ(outcome(s.record_messages({msg("system", "rules"), msg("user", "find it")})), "ok");
  f.system = s.current_messages()[0];
  f.user = s.current_messages()[1];
  f.request = receipt->id;
  // This reply to the request is the one left pending for every test.
  auto reply = s.record_reply(receipt->id, "{}");
  ASSERT_TRUE(reply.ok()) << outcome(reply);
  f.reply = reply.value();
}

class SideCalls : public ::testing::Test {
 protected:
  void SetUp() override { setup(f); }
  void TearDown() override {
    // The session is destroyed before its directory is removed.
    f.session.reset();
    fs::remove_all(f.dir);
  }
  Fixture f;
};

TEST_F(SideCalls, NavigationRequestRepliesAndFailures) {
  Session& s = *f.session;
  std::string user = codec::cid_text(f.user);
  // The catalog may name the same candidate twice; the reply is a JSON array of chosen CID texts.
  auto asked = s.record_navigation_request(catalog_of({card(user), card(user)}), "which matter?");
  ASSERT_TRUE(asked.ok()) << outcome(asked);
  EXPECT_EQ(outcome(s.record_side_reply(asked.value(), "[\"" + user + "\"]")), "ok");
  // After a request has a reply, a failure can still be recorded for it; the failure text is
  // stored as raw material {"failure":"x"}.
  ASSERT_EQ(outcome(s.record_side_failure(asked.value(), "x")), "ok");
  EXPECT_TRUE(
      fs::is_regular_file(f.dir + "/" + codec::cid_text(codec::raw_cid_of("{\"failure\":\"x\"}"))));

  // An empty catalog is accepted, and so is the empty choice "[]".
  auto empty = s.record_navigation_request(catalog_of({}), "nothing to pick");
  ASSERT_TRUE(empty.ok()) << outcome(empty);
  EXPECT_EQ(outcome(s.record_side_reply(empty.value(), "[]")), "ok");
  // Side calls leave the reply pending and the conversation as it was.
  EXPECT_EQ(s.pending_replies(), std::vector<ContentId>{f.reply});
  EXPECT_EQ(s.current_messages(), (std::vector<ContentId>{f.system, f.user}));
  EXPECT_FALSE(s.aborted());
}

TEST_F(SideCalls, NavigationRefusals) {
  Session& s = *f.session;
  json::Object no_cid;
  no_cid.emplace("id", json::Value(std::string("x")));
  struct Case {
    json::Value catalog;
    std::string error;
  };
  std::vector<Case> cases = {
      {json::Value(json::Array{}), integrity("catalog has no candidate array")},
      {json::Value(json::Object{}), integrity("catalog has no candidate array")},
      {catalog_of({json::Value(no_cid)}), integrity("catalog card has no CID")},
      {catalog_of({card(codec::cid_text(f.system))}),
       HarnessError::access("harness or generated material is not relevance evidence").debug()},
      {catalog_of({card(codec::cid_text(codec::structured_cid_unchecked("unknown")))}),
       HarnessError::access("harness or generated material is not relevance evidence").debug()},
  };
  ContentId head = s.head();
  for (const Case& c : cases)
    EXPECT_EQ(outcome(s.record_navigation_request(c.catalog, "p")), c.error);
  // A card whose CID text does not parse is an Integrity error; only the kind is checked, not the
  // message.
  auto malformed = s.record_navigation_request(catalog_of({card("not a cid")}), "p");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().kind, HarnessError::Kind::Integrity);
  EXPECT_EQ(s.head(), head);
  EXPECT_FALSE(s.aborted());
}

TEST_F(SideCalls, AdjudicationFollowsThePendingReply) {
  Session& s = *f.session;
  auto asked = s.record_adjudication_request(f.reply, "answer or question?");
  ASSERT_TRUE(asked.ok()) << outcome(asked);
  EXPECT_EQ(outcome(s.record_side_reply(asked.value(), "answer")), "ok");
  // A side reply leaves the reply pending; only record_verdict settles it.
  EXPECT_EQ(s.pending_replies(), std::vector<ContentId>{f.reply});  // a side reply is no verdict

  std::string no_request = integrity("navigation reply has no recorded request");
  // Neither the provider request nor its reply is a side request, so both get the same refusal.
  EXPECT_EQ(outcome(s.record_side_reply(f.request, "x")), no_request);
  EXPECT_EQ(outcome(s.record_side_failure(f.reply, "x")), no_request);

  ASSERT_EQ(outcome(s.record_verdict(f.reply, frame::Verdict::Answer)), "ok");
  // Once the reply has a verdict it is no longer unadjudicated, so a second adjudication request
  // is refused.
  EXPECT_EQ(outcome(s.record_adjudication_request(f.reply, "again?")),
            integrity("adjudication requires an unadjudicated reply"));
  EXPECT_FALSE(s.aborted());
}

TEST_F(SideCalls, InterruptWithoutABatchAppendsNothing) {
  Session& s = *f.session;
  ContentId head = s.head();
  // With no tool batch open, the call only restores the current messages from the store.
  auto messages = s.interrupt_tool_batch("resumed after the previous writer stopped");
  ASSERT_TRUE(messages.ok()) << outcome(messages);
  EXPECT_EQ(json::values_to_text(messages.value()),
            R"([{"content":"rules","role":"system"},{"content":"find it","role":"user"}])");
  EXPECT_EQ(s.head(), head);
  // After an explicit abort, interrupting is refused with the same text kAborted holds.
  s.mark_aborted();
  EXPECT_EQ(outcome(s.interrupt_tool_batch("x")),
            HarnessError::storage(
                "session aborted after a failed journal append; restore a verified checkpoint")
                .debug());
}

}  // namespace
}  // namespace zirm::session
