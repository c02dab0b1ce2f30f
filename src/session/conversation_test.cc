/*
 * Tests how a session records a conversation: which messages match earlier ones and which get new
 * events, which parents and roots the journaled events have, how message lists read again behave,
 * how a reply moves from pending to adjudicated, and the rules for control outcomes. Each test
 * builds its own in-memory session, or uses replied() for one that already has a request and its
 * reply. Results are compared as the strings outcome() gives: "ok", or an integrity(...) or access
 * error text. Some refusals abort the session and some do not, and tests check which.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/cid.h"
#include "journal/record_io.h"
#include "json/json.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;

using codec::ContentId;
using journal::HarnessError;

// Builds a request body whose "messages" array holds `messages` and whose "model" member is "m".
json::Value body_with(std::vector<json::Value> messages) {
  json::Object o;
  o.emplace("messages", json::Value(json::Array(std::move(messages))));
  o.emplace("model", json::Value(std::string("m")));
  return json::Value(std::move(o));
}

// Keeps the reply's identifier next to its session, so verdict, failure and outcome calls can name
// that reply.
struct Turn {
  Session session;
  ContentId reply;
};

// A session that has recorded one request and its reply.
Turn replied() {
  // The checks use EXPECT, not ASSERT, because gtest's ASSERT only works in functions that return
  // void.
  Session s = memory_session();
  auto receipt = s.record_request(body_with({msg("user", "hi")}), "openai");
  EXPECT_TRUE(receipt.ok()) << outcome(receipt);
  auto reply = s.record_reply(receipt->id, "{\"choices\":[]}");
  EXPECT_TRUE(reply.ok()) << outcome(reply);
  return {std::move(s), reply.value()};
}

TEST(Transcript, MatchesAdmittedOccurrencesByBytesInOrder) {
  Session s = memory_session();
  // The identifier this first occurrence gets is what the later list is compared against.
  ASSERT_EQ(outcome(s.record_messages({msg("user", "same")})), "ok");
  ContentId first = s.current_messages().at(0);

  // Members in another order are the same message; a second copy is a new occurrence.
  json::Object reordered;
  reordered.emplace("role", json::Value(std::string("user")));
  reordered.emplace("content", json::Value(std::string("same")));
  // The reordered object matches the first occurrence. The next copy with the same bytes does not
  // reuse it, because each occurrence is matched once.
  ASSERT_EQ(outcome(s.record_messages(
                {json::Value(reordered), msg("user", "same"), msg("system", "rules")})),
            "ok");
  ASSERT_EQ(s.current_messages().size(), 3u);
  EXPECT_EQ(s.current_messages()[0], first);
  EXPECT_NE(s.current_messages()[1], first);

  auto restored = s.restored_messages();
  ASSERT_TRUE(restored.ok());
  // Restored messages come back with their members sorted by key, so "content" comes before
  // "role", whatever order they were written in.
  EXPECT_EQ(
      json::values_to_text(restored.value()),
      R"([{"content":"same","role":"user"},{"content":"same","role":"user"},{"content":"rules","role":"system"}])");

  // An empty list is accepted and clears the current messages.
  ASSERT_EQ(outcome(s.record_messages({})), "ok");
  EXPECT_TRUE(s.current_messages().empty());
}

// A second request after a reply mixes every way a message enters the journal: earlier messages
// matched again, model messages standing on the reply as well as on the message before them, new
// prompts opening roots of their own that the messages after them stand on, and harness notes.
// Each event must stand on exactly that, and the journal must read back and verify from disk.
TEST(Transcript, MixedConversationsJournalEveryEventOnItsPredecessors) {
  // The store sits on disk so the journal can be read back through a second store on the same
  // directory.
  TempDir scratch("zirm-transcript");
  std::vector<json::Value> first{msg("system", "rules"), msg("user", "one"),
                                 msg("assistant", "two"), msg("user", "three")};
  // `second` starts with the four messages of `first`, then gets seven more, each text being its
  // role and index. The first added is "assistant 4" and the last is "assistant 10", giving eleven
  // in all.
  std::vector<json::Value> second = first;
  for (const char* role :
       {"assistant", "user", "assistant", "assistant", "developer", "user", "assistant"}) {
    second.push_back(msg(role, std::string(role) + " " + std::to_string(second.size())));
  }
  ContentId head, reply;
  std::vector<ContentId> events;
  {
    auto created =
        Session::create_run(store::SessionStore::in_directory(real_os(), scratch.path), {});
    ASSERT_TRUE(created.ok());
    Session& s = created.value();
    auto receipt = s.record_request(body_with(first), "openai");
    ASSERT_TRUE(receipt.ok()) << outcome(receipt);
    reply = s.record_reply(receipt->id, "{}").value();
    receipt = s.record_request(body_with(second), "openai");
    ASSERT_TRUE(receipt.ok()) << outcome(receipt);
    // These are the events the second request's messages were matched or admitted to, one per
    // message.
    events = s.turn_messages();
    ASSERT_EQ(outcome(s.record_messages(second)), "ok");  // every one matched, none admitted again
    EXPECT_EQ(s.current_messages(), events);
    // The session is dropped at the end of this block, so everything below reads only what reached
    // the directory.
    head = s.head();
  }
  store::SessionStore reader = store::SessionStore::in_directory(real_os(), scratch.path);
  ASSERT_EQ(events.size(), second.size());
  ContentId root;
  for (size_t i = 0; i < events.size(); ++i) {
    auto event = journal::decode_canonical_event(reader, events[i]);
    ASSERT_TRUE(event.ok()) << i << " " << outcome(event);
    const std::string role = second[i].as_object().at("role").as_string();
    std::vector<ContentId> parents;
    // Worked case for i = 4, "assistant 4": its parents are events[3] and the reply. For i = 8,
    // "developer 8", the only parent is events[7].
    if (i > 0) parents.push_back(events[i - 1]);
    if (role == "assistant" && i >= first.size()) parents.push_back(reply);
    EXPECT_EQ(event->parents, frame::make_cid_set(parents)) << i;
    // The roots opened by user events 1 and 3 are tracked too, but only events from index 4 on are
    // checked. So event 4 must have event 3's root, events 6 to 8 must have event 5's root, and
    // event 10 must have event 9's root.
    if (role == "user") {
      root = event->payload.root;
    } else if (i >= first.size()) {
      EXPECT_EQ(event->payload.root, root) << i;  // the root the last prompt opened
    }
  }
  // Restoring from the saved head under a new session name must give back all eleven messages
  // exactly.
  auto restored = Session::restore(store::SessionStore::in_directory(real_os(), scratch.path), head,
                                   "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  auto back = restored->restored_messages();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), second);
}

TEST(Transcript, MessageWithoutRoleOrItemTypeIsRefusedByTheVerifier) {
  Session s = memory_session();
  // A bare string has no role or item type. The verifier refuses it and aborts the session, so
  // reading messages back fails afterwards as well.
  EXPECT_EQ(outcome(s.record_messages({json::Value(std::string("bare text"))})),
            integrity("transcript message has no admitted role or item type"));
  EXPECT_TRUE(s.aborted());
  EXPECT_FALSE(s.restored_messages().ok());
}

// A list read by the session takes a message it was passed before, byte for byte, as prepared
// then; a message whose bytes changed (here one letter, the length kept) is read anew, and
// recording and rendering see exactly the new list.
TEST(Transcript, MessagesSentAgainByteForByteAreTakenAsPreparedAndOnlyThose) {
  Session s = memory_session();
  auto read = [&](const std::string& text) {
    auto list = s.read_messages(text);
    EXPECT_TRUE(list.ok()) << text;
    return std::move(list).value();
  };
  // The spaces inside this text make it differ in bytes from its compact form. The match at index
  // 2 below shows that compact text still matches this occurrence.
  const std::string system = R"({"role": "system", "content": "rules"})";
  ASSERT_EQ(
      outcome(s.record_messages(read("[" + system + R"(, {"role": "user", "content": "abc"}])"))),
      "ok");
  const std::vector<ContentId> first = s.current_messages();
  // Index 1 changes "abc" to "abd", the same length. Index 2 is the earlier user message written
  // compactly.
  const std::string second =
      "[" + system + R"(, {"role": "user", "content": "abd"}, {"content":"abc","role":"user"}])";
  ASSERT_EQ(outcome(s.record_messages(read(second))), "ok");
  ASSERT_EQ(s.current_messages().size(), 3u);
  EXPECT_EQ(s.current_messages()[0], first[0]);
  EXPECT_NE(s.current_messages()[1], first[1]);
  EXPECT_EQ(s.current_messages()[2], first[1]);  // the same compact text: the same occurrence
  EXPECT_EQ(
      json::values_to_text(s.restored_messages().value()),
      R"([{"content":"rules","role":"system"},{"content":"abd","role":"user"},{"content":"abc","role":"user"}])");
  // The messages are placed in an empty base body. The rendered bytes show members sorted and the
  // new "abd" text.
  auto receipt = s.record_rendered_request(object({}), "openai", read(second));
  ASSERT_TRUE(receipt.ok()) << outcome(receipt);
  EXPECT_EQ(receipt->bytes(),
            R"({"messages":[{"content":"rules","role":"system"},{"content":"abd","role":"user"},)"
            R"({"content":"abc","role":"user"}]})");
  // Known messages merged into one system message are read from their texts.
  const std::string two_systems = "[" + system + "," + system + "]";
  ASSERT_EQ(outcome(s.record_messages(read(two_systems))), "ok");
  receipt = s.record_rendered_request(object({}), "openai", read(two_systems));
  ASSERT_TRUE(receipt.ok()) << outcome(receipt);
  EXPECT_EQ(receipt->bytes(), R"({"messages":[{"content":"rules\n\nrules","role":"system"}]})");
}

// A list read again right after a read that held its text is taken from that read when the bytes
// are the same and read anew otherwise; the request made from it is the one a fresh session makes.
TEST(Transcript, AListReadAgainAfterAHeldReadRendersAsAFreshReadDoes) {
  const std::string held =
      R"([{"role":"system","content":"rules"},{"role":"user","content":"abc"}])";
  struct Case {
    const char* what;
    std::string again;
    // Whether the held read was also passed to record_messages before the list was read again.
    bool recorded;  // the held list was recorded before the second read
  };
  const Case cases[] = {
      {"the same bytes", held, true},
      {"the same bytes, the held list never recorded", held, false},
      {"one letter changed, the length kept",
       R"([{"role":"system","content":"rules"},{"role":"user","content":"abd"}])", true},
      {"a message added",
       R"([{"role":"system","content":"rules"},{"role":"user","content":"abc"},{"role":"user","content":"x"}])",
       true},
      {"the same messages spaced apart",
       R"([{"role":"system","content":"rules"}, {"role":"user","content":"abc"}])", true},
      {"a message added after spaces",
       R"([{"role":"system","content":"rules"},{"role":"user","content":"abc"} ,
        {"role":"assistant","content":"x"} ])",
       true},
      {"a message added, the held list never recorded",
       R"([{"role":"system","content":"rules"},{"role":"user","content":"abc"},{"role":"user","content":"x"}])",
       false},
  };
  // Each case gets a new session. The expected bytes come from another new session reading c.again
  // with no earlier read.
  for (const Case& c : cases) {
    Session s = memory_session();
    // The first read holds its text (ListText::Hold) and drops message values. The second read
    // below holds nothing.
    auto first = s.read_messages(held, MessageValues::Drop, ListText::Hold);
    ASSERT_TRUE(first.ok()) << c.what;
    if (c.recorded) ASSERT_EQ(outcome(s.record_messages(std::move(first).value())), "ok") << c.what;
    auto again = s.read_messages(c.again, MessageValues::Drop);
    ASSERT_TRUE(again.ok()) << c.what;
    auto receipt = s.record_rendered_request(object({}), "openai", std::move(again).value());
    ASSERT_TRUE(receipt.ok()) << c.what << ": " << outcome(receipt);
    Session fresh = memory_session();
    auto expected =
        fresh.record_rendered_request(object({}), "openai", fresh.read_messages(c.again).value());
    ASSERT_TRUE(expected.ok()) << c.what;
    EXPECT_EQ(receipt->bytes(), expected->bytes()) << c.what;
  }
  // A text that goes on from the held one but is no array fails as reading it whole fails.
  const std::string open = held.substr(0, held.size() - 1);
  for (const std::string& text : {open + ",]", open + ",", open + ",{}", open + " x",
                                  open + ",{\"a\":1}] x", open + ",\"tru\"]"}) {
    Session s = memory_session();
    ASSERT_TRUE(s.read_messages(held, MessageValues::Drop, ListText::Hold).ok());
    auto again = s.read_messages(text, MessageValues::Drop);
    // Reading the whole text with the session's record limit is the reference. When it fails, the
    // error shown must be the same.
    auto whole = MessageList::read(text, s.record_limit());
    ASSERT_EQ(again.ok(), whole.ok()) << text;
    if (!whole.ok()) EXPECT_EQ(again.error().display(), whole.error().display()) << text;
  }
}

// Whatever the session has seen before, a text that is not one array of messages fails exactly as
// reading it whole fails.
TEST(Transcript, ListsReadAgainFailAsTheWholeTextFails) {
  Session s = memory_session();
  const std::string known = R"({"role":"user","content":"abc"})";
  ASSERT_EQ(outcome(s.record_messages(s.read_messages("[" + known + "]").value())), "ok");
  // Inside a list, this nested array sits 127 levels deep, and 128 in the case that wraps it once
  // more.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // In order: a list never closed, a trailing comma, text after the list, a missing comma, two
  // too-deep values, a bad escape, and a bare word that is not a literal.
  const std::string texts[] = {
      "[" + known,
      "[" + known + ",]",
      "[" + known + "] x",
      "[" + known + " " + known + "]",
      "[" + known + "," + deep + "]",
      "[" + known + ",[" + deep + "]]",
      "[" + known + R"(,{"role":"user","content":"\q"}])",
      "[" + known + ",tru]",
  };
  for (const std::string& text : texts) {
    auto again = s.read_messages(text);
    auto whole = MessageList::read(text, s.record_limit());
    ASSERT_EQ(again.ok(), whole.ok()) << text;
    if (!whole.ok()) EXPECT_EQ(again.error().display(), whole.error().display()) << text;
  }
}

TEST(Reply, RequiresARecordedRequest) {
  Session s = memory_session();
  // The run identifier names no admitted request. That is an access error, and unlike integrity
  // errors here it leaves the session running.
  EXPECT_EQ(outcome(s.record_reply(s.run_id(), "x")),
            HarnessError::access("reply has no admitted request").debug());
  EXPECT_FALSE(s.aborted());
}

TEST(Reply, LifecycleOfAnAnsweredReply) {
  Turn t = replied();
  Session& s = t.session;
  EXPECT_EQ(s.pending_replies(), std::vector<ContentId>{t.reply});

  auto text = s.record_model_message(t.reply, "hello there");
  ASSERT_TRUE(text.ok()) << outcome(text);
  EXPECT_EQ(s.current_messages().back(), text.value());
  // A second model text on the same reply is refused.
  EXPECT_EQ(outcome(s.record_model_message(t.reply, "again")),
            integrity("model text requires an unadjudicated reply"));

  ASSERT_EQ(outcome(s.record_verdict(t.reply, frame::Verdict::Answer)), "ok");
  EXPECT_TRUE(s.pending_replies().empty());
  // After the verdict, neither another verdict nor a failure is accepted. These refusals, like the
  // one above, leave the session running, as the check further down shows.
  EXPECT_EQ(outcome(s.record_verdict(t.reply, frame::Verdict::Answer)),
            integrity("verdict requires an unadjudicated observation"));
  EXPECT_EQ(outcome(s.record_failure(t.reply, "late")),
            integrity("failure requires an unadjudicated observation"));
  EXPECT_EQ(outcome(s.record_outcome(t.reply, "deliver", "hello there")), "ok");
  EXPECT_FALSE(s.aborted());

  auto restored = s.restored_messages();
  ASSERT_TRUE(restored.ok());
  // Only the model's message is in the restored list. The request's "hi" message is not in the
  // current messages.
  EXPECT_EQ(json::values_to_text(restored.value()),
            R"([{"content":"hello there","role":"assistant"}])");
}

TEST(Outcome, RulesOfControlOutcomes) {
  const std::string names =
      "one of `continue`, `tool_dispatch`, `await_operator`, `deliver`, `incomplete`, `cancelled`, "
      "`failed`";
  struct Step {
    // The empty string records nothing before the outcomes. "failure" records a failure instead of
    // a verdict.
    std::string verdict;  // "", "failure" or a verdict name, recorded before the outcomes
    std::vector<std::string> outcomes;
    std::string last;  // result of the last outcome
    bool aborts;
  };
  // Rule breaks between verdict and outcome, and a second terminal outcome, abort the session. An
  // unknown outcome name, or tool_dispatch without call records, is refused without aborting.
  // "continue" is not terminal, so "failed" may follow it.
  std::vector<Step> cases = {
      {"answer", {"deliver"}, "ok", false},
      {"question", {"deliver"}, integrity("delivery requires an admitted answer verdict"), true},
      {"question", {"await_operator"}, "ok", false},
      {"narration",
       {"await_operator"},
       integrity("awaiting operator requires a question verdict"),
       true},
      {"failure", {"deliver"}, integrity("delivery requires an admitted answer verdict"), true},
      {"failure", {"failed"}, "ok", false},
      {"", {"continue", "failed"}, "ok", false},
      {"answer",
       {"continue", "deliver"},
       integrity("reply already has a terminal control outcome"),
       true},
      {"",
       {"failed", "incomplete"},
       integrity("reply already has a terminal control outcome"),
       true},
      {"", {"Deliver"}, integrity("unknown variant `Deliver`, expected " + names), false},
      {"", {""}, integrity("unknown variant ``, expected " + names), false},
      {"", {"tool_dispatch"}, integrity("tool dispatch requires normalized call records"), false},
  };
  for (const Step& c : cases) {
    Turn t = replied();
    Session& s = t.session;
    std::string label = c.verdict + " then " + c.outcomes.back();
    // The failure text is deliberately not valid JSON.
    if (c.verdict == "failure") {
      ASSERT_EQ(outcome(s.record_failure(t.reply, "not json {")), "ok");
    } else if (!c.verdict.empty()) {
      frame::Verdict v = c.verdict == "answer"     ? frame::Verdict::Answer
                         : c.verdict == "question" ? frame::Verdict::Question
                                                   : frame::Verdict::Narration;
      ASSERT_EQ(outcome(s.record_verdict(t.reply, v)), "ok");
    }
    // Every outcome before the last must succeed; only the last is compared with the expected
    // result.
    for (size_t i = 0; i + 1 < c.outcomes.size(); ++i) {
      ASSERT_EQ(outcome(s.record_outcome(t.reply, c.outcomes[i], "")), "ok") << label;
    }
    EXPECT_EQ(outcome(s.record_outcome(t.reply, c.outcomes.back(), "")), c.last) << label;
    EXPECT_EQ(s.aborted(), c.aborts) << label;
  }
}

TEST(Outcome, NamesAModelObservation) {
  Turn t = replied();
  Session& s = t.session;
  // An identifier the session never admitted, so the outcome is refused as naming nothing.
  ContentId absent = codec::structured_cid_unchecked("absent");
  EXPECT_EQ(outcome(s.record_outcome(absent, "continue", "")),
            integrity("outcome observation is absent"));
  ASSERT_EQ(outcome(s.record_messages({msg("user", "hi")})), "ok");
  // A user message exists but is not a model observation, so it cannot carry an outcome. Neither
  // refusal aborts the session.
  EXPECT_EQ(outcome(s.record_outcome(s.current_messages()[0], "continue", "")),
            integrity("outcome must name a model observation"));
  EXPECT_FALSE(s.aborted());
}

TEST(Reply, TwoRequestsLeaveTwoPendingReplies) {
  Turn t = replied();
  Session& s = t.session;
  // A second request with its own reply leaves both replies pending, since neither has a verdict.
  auto receipt = s.record_request(body_with({msg("user", "hi"), msg("user", "more")}), "openai");
  ASSERT_TRUE(receipt.ok()) << outcome(receipt);
  auto second = s.record_reply(receipt->id, "{}");
  ASSERT_TRUE(second.ok()) << outcome(second);
  std::vector<ContentId> pending = s.pending_replies();
  EXPECT_EQ(pending.size(), 2u);
  // Pending replies come back in ascending ContentId order.
  EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end()));
}

}  // namespace
}  // namespace zirm::session
