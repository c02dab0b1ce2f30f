/*
 * Tests for recording provider requests and replaying them, and for the journal verifier that
 * checks request and projection records. Sessions are built in memory or over a scratch directory;
 * recorded receipts carry the body bytes, the request id and the projection id, and replay must
 * return exactly those body bytes. Refusals from the recording calls leave the head unchanged and
 * the session usable, while records the verifier refuses on append abort the session. Verifier
 * cases open a second store over the same directory to build records beside a real request, then
 * append them directly.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "common/os_fault_test_support.h"
#include "journal/record_io.h"
#include "json/json.h"
#include "render/render.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;

namespace fs = std::filesystem;
using codec::ContentId;
using journal::HarnessError;

TEST(Request, ResponsesStringInputBecomesOneUserMessageAndReplays) {
  Session s = memory_session();
  auto receipt = s.record_request(object({{"input", json::Value(std::string("hello"))},
                                          {"model", json::Value(std::string("m"))}}),
                                  "responses");
  ASSERT_TRUE(receipt.ok()) << outcome(receipt);
  // The string input was wrapped as one user message, and the expected text lists keys
  // alphabetically: content before role, input before model.
  EXPECT_EQ(receipt->bytes(), R"({"input":[{"content":"hello","role":"user"}],"model":"m"})");
  auto replayed = s.replay(receipt->id);
  ASSERT_TRUE(replayed.ok()) << outcome(replayed);
  EXPECT_EQ(replayed.value(), receipt->bytes());
  EXPECT_EQ(s.current_messages().size(), 0u);  // a request records no transcript
}

TEST(Request, RefusalsBeforeAnythingIsRecorded) {
  Session s = memory_session();
  ContentId head = s.head();
  // With format "openai" the message field is "messages", so a body holding only "input" has no
  // message input at all.
  json::Value input_only = object({{"input", json::Value(json::Array{})}});
  EXPECT_EQ(outcome(s.record_request(input_only, "openai")),
            HarnessError::integrity("request has no message input").debug());
  // A non-object body is refused before its members are looked at.
  EXPECT_EQ(outcome(s.record_request(json::Value(json::Array{}), "openai")),
            HarnessError::integrity("request must be an object").debug());
  // "openai-messages-v1" is a renderer name, not a format, so no entry of the renderer table
  // matches it.
  EXPECT_EQ(outcome(s.record_rendered_request(object({}), "openai-messages-v1", {})),
            HarnessError::integrity("unsupported provider renderer").debug());
  // None of the three refusals reached an append, so the head and the abort flag are as before.
  EXPECT_EQ(s.head(), head);
  EXPECT_FALSE(s.aborted());
}

TEST(Request, RenderedBodiesAreTheRenderersBytes) {
  struct Case {
    std::string format;
    std::string renderer;
    std::string field;
  };
  std::vector<Case> cases = {{"openai", "openai-messages-v1", "messages"},
                             {"anthropic", "anthropic-messages-v1", "messages"},
                             {"responses", "responses-messages-v1", "input"}};
  std::vector<json::Value> messages = {msg("system", "be brief"), msg("user", "hi"),
                                       msg("assistant", "hello"), msg("user", "again")};
  for (const Case& c : cases) {
    Session s = memory_session();
    // The field's "discarded" string never reaches the output: recording replaces that member with
    // an empty array to build the template and renders the given messages into it.
    json::Value body = object({{"model", json::Value(std::string("m"))},
                               {c.field, json::Value(std::string("discarded"))}});
    auto receipt = s.record_rendered_request(body, c.format, messages);
    ASSERT_TRUE(receipt.ok()) << c.format << ": " << outcome(receipt);
    // The expected bytes come from the same template the recording builds: the body with its
    // message field set to an empty array.
    json::Value request_template =
        object({{"model", json::Value(std::string("m"))}, {c.field, json::Value(json::Array{})}});
    auto expected = render::render_template(c.renderer, c.field, request_template, messages);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(receipt->bytes(), expected.value()) << c.format;
    auto replayed = s.replay(receipt->id);
    ASSERT_TRUE(replayed.ok()) << outcome(replayed);
    EXPECT_EQ(replayed.value(), receipt->bytes()) << c.format;
  }
}

TEST(Request, BodyRenderingRefusesIsRefusedBeforeAnyAppend) {
  json::Value blocks(json::Array{object(
      {{"text", json::Value(std::string("x"))}, {"type", json::Value(std::string("text"))}})});
  struct Case {
    std::string format;
    std::string renderer;
    std::vector<json::Value> messages;
  };
  // The openai case puts a system message after a user message; the anthropic case gives a user
  // message whose content is an array of blocks.
  std::vector<Case> cases = {
      {"openai", "openai-messages-v1", {msg("user", "hi"), msg("system", "late rules")}},
      {"anthropic", "anthropic-messages-v1", {msg("user", blocks)}},
  };
  for (const Case& c : cases) {
    Session s = memory_session();
    ContentId head = s.head();
    // The renderer is asked directly and must refuse; the session must then report exactly that
    // error, not one of its own.
    auto expected = render::render_template(
        c.renderer, "messages", object({{"messages", json::Value(json::Array{})}}), c.messages);
    ASSERT_FALSE(expected.ok()) << c.format;
    EXPECT_EQ(outcome(s.record_rendered_request(object({}), c.format, c.messages)),
              expected.error().debug());
    EXPECT_FALSE(s.aborted()) << c.format;
    EXPECT_EQ(s.head(), head) << c.format;
    // The run stays usable for the corrected request.
    EXPECT_EQ(outcome(s.record_rendered_request(object({}), c.format, {msg("user", "hi")})), "ok")
        << c.format;
  }
}

TEST(Request, ProviderFormatIsFixedByTheFirstRequest) {
  Session s = memory_session();
  json::Value body = object({{"messages", json::Value(json::Array{msg("user", "hi")})}});
  ASSERT_EQ(outcome(s.record_request(body, "openai")), "ok");
  // A composition-context-v1 request is accepted between two openai requests, and the openai
  // request after it still passes, so it did not fix a different format.
  EXPECT_EQ(outcome(s.record_request(body, "composition-context-v1")), "ok");
  EXPECT_EQ(outcome(s.record_request(body, "openai")), "ok");
  ContentId head = s.head();
  // Only a change to another provider format is refused, as an access error, with the head
  // unchanged and the run not aborted.
  EXPECT_EQ(outcome(s.record_request(body, "anthropic")),
            HarnessError::access("provider format changed within the session").debug());
  EXPECT_EQ(s.head(), head);
  EXPECT_FALSE(s.aborted());
}

// A conversation long enough that its messages are written and hashed on two threads: each
// message is admitted in order under the identifier of its own compact text, the body the call
// rendered (with unchanged messages copied in) is the one replay and a restore render again from
// the store, and the restored run holds the same conversation.
TEST(Request, LongConversationsAdmitEachMessageInOrderAndRenderAlike) {
  TempDir scratch("zirm-request");
  // The two leading system messages are merged in the rendered body; the prefix check at the end
  // expects "a", a blank line, then "b" with its newline and quotes escaped.
  std::vector<json::Value> messages{msg("system", "a"), msg("system", "b\n\"quoted\"")};
  // 98 more messages make 100 in all, alternating user (even i) and assistant (odd i). Length is 1
  // + (i*37 % 300): for i = 9, 333 % 300 = 33 gives 34 copies of 'j'. Each i not divisible by 5
  // also gets a tab and a two-byte UTF-8 sequence.
  for (int i = 0; i < 98; ++i) {
    messages.push_back(msg(i % 2 ? "assistant" : "user",
                           std::string(1 + i * 37 % 300, static_cast<char>('a' + i % 26)) +
                               (i % 5 ? "\t\xc3\xa9" : "")));
  }
  ContentId head;
  std::string body;
  {
    auto created =
        Session::create_run(store::SessionStore::in_directory(real_os(), scratch.path), {});
    ASSERT_TRUE(created.ok());
    Session& s = created.value();
    // The turn's message list is read back below, and must hold one admitted event per message.
    s.start_turn();
    auto receipt = s.record_rendered_request(object({}), "openai", messages);
    ASSERT_TRUE(receipt.ok()) << outcome(receipt);
    body = receipt->bytes();
    auto replayed = s.replay(receipt->id);
    ASSERT_TRUE(replayed.ok()) << outcome(replayed);
    EXPECT_EQ(replayed.value(), body);
    // A second store over the directory reads what reached the disk rather than what the writing
    // session holds in memory.
    store::SessionStore reader = store::SessionStore::in_directory(real_os(), scratch.path);
    ASSERT_EQ(s.turn_messages().size(), messages.size());
    uint64_t last_seq = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto event = journal::decode_canonical_event(reader, s.turn_messages()[i]);
      ASSERT_TRUE(event.ok()) << i;
      // Each event's payload must be the raw id of that message's compact JSON text, and sequence
      // numbers must rise strictly, so the events stand in message order.
      EXPECT_EQ(event->payload.payload, codec::raw_cid_of(json::to_text(messages[i]))) << i;
      EXPECT_GT(event->payload.seq, last_seq) << i;
      last_seq = event->payload.seq;
    }
    // The session is then closed by its block ending, so the restore below reads only what was
    // written to the directory.
    ASSERT_EQ(outcome(s.record_messages(messages)), "ok");
    head = s.head();
  }
  auto restored = Session::restore(store::SessionStore::in_directory(real_os(), scratch.path), head,
                                   "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  auto back = restored->restored_messages();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), messages);
  // rfind(prefix, 0) == 0 tests that the body starts with the prefix.
  EXPECT_EQ(
      body.rfind("{\"messages\":[{\"content\":\"a\\n\\nb\\n\\\"quoted\\\"\",\"role\":\"system\"},",
                 0),
      0u)
      << body.substr(0, 80);
}

TEST(Replay, OnlyRequestsOfThisSession) {
  Session s = memory_session();
  Session other = memory_session();
  json::Value body = object({{"messages", json::Value(json::Array{msg("user", "hi")})}});
  auto mine = s.record_request(body, "openai");
  // Equal bodies at equal positions are the same content in any run, so the other run's request
  // must differ to be another request.
  auto theirs = other.record_request(
      object({{"messages", json::Value(json::Array{msg("user", "other")})}}), "openai");
  ASSERT_TRUE(mine.ok() && theirs.ok());
  // Replay admits only ids in the session's set of recorded requests; a projection id or the head
  // is refused the same way as another run's request.
  std::string outside = HarnessError::access("request is outside this session").debug();
  EXPECT_EQ(outcome(s.replay(theirs->id)), outside);
  EXPECT_EQ(outcome(s.replay(mine->projection)), outside);
  EXPECT_EQ(outcome(s.replay(s.head())), outside);
}

TEST(Replay, AlteredMaterialIsDetected) {
  TempDir scratch("zirm-request");
  const std::string& dir = scratch.path;
  {
    auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir), {});
    ASSERT_TRUE(created.ok());
    Session& s = created.value();
    auto receipt = s.record_rendered_request(object({{"model", json::Value(std::string("m"))}}),
                                             "openai", {msg("user", "hi")});
    ASSERT_TRUE(receipt.ok()) << outcome(receipt);
    // The body is retained under the identifier of its bytes; replacing it is caught.
    ContentId body = codec::raw_cid_of(receipt->bytes());
    std::string path = dir + "/" + codec::cid_text(body);
    ASSERT_TRUE(fs::is_regular_file(path));
    // Owner write is added so the overwrite can open the stored body file.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    // The body is replaced by other valid JSON; replay renders again from the store and reports an
    // Integrity error instead of returning the altered bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "{\"messages\":[]}";
    auto replayed = s.replay(receipt->id);
    ASSERT_FALSE(replayed.ok());
    EXPECT_EQ(replayed.error().kind, HarnessError::Kind::Integrity);
  }
}

}  // namespace
}  // namespace zirm::session

namespace zirm::session {
namespace {

namespace kinds = journal::kinds;

// Records the verifier must refuse even though their parts are stored: each is built beside a
// recorded request with a second store over the same directory, then appended directly.
TEST(RequestVerifier, RefusesRecordsTheOperationsCannotProduce) {
  // Each case builds one record from the side store, the real receipt and its decoded projection,
  // and names the exact error the verifier must give.
  struct Case {
    const char* name;
    std::function<journal::JournalRecord(store::SessionStore&, const RequestReceipt&,
                                         const journal::Projection&)>
        build;
    std::string error;
  };
  std::vector<Case> cases = {
      {"request over an unjournaled projection",
       [](store::SessionStore& side, const RequestReceipt& r,
          const journal::Projection& p) -> journal::JournalRecord {
         // A copy of the real projection with another renderer and field is stored but never
         // journaled, and a request record points at it.
         journal::Projection other = p;
         other.field = "messages";
         other.renderer = "json-messages-v1";
         auto pid = journal::store_projection(side, other);
         auto rec = journal::store_request_record(
             side, {std::nullopt, pid.value(), codec::raw_cid_of(r.bytes()), "openai"});
         return kinds::RequestRecorded{rec.value()};
       },
       HarnessError::integrity("request names an unrecorded projection").debug()},
      {"projection with substituted material",
       [](store::SessionStore& side, const RequestReceipt&,
          const journal::Projection& p) -> journal::JournalRecord {
         journal::Projection other = p;
         // The first entry's material is replaced by other stored bytes, while its event still
         // names the original material.
         other.entries.at(0).source =
             side.retain_raw("{\"content\":\"x\",\"role\":\"user\"}").value();
         return kinds::ProjectionRecorded{journal::store_projection(side, other).value()};
       },
       HarnessError::integrity("projection substituted an event's material").debug()},
      {"projection of an unadmitted event",
       [](store::SessionStore& side, const RequestReceipt&,
          const journal::Projection& p) -> journal::JournalRecord {
         journal::Projection other = p;
         // The first entry names an event id no admitted event has.
         other.entries.at(0).event = codec::structured_cid_unchecked("never admitted");
         return kinds::ProjectionRecorded{journal::store_projection(side, other).value()};
       },
       HarnessError::integrity("projection names unadmitted event").debug()},
      {"request carrying a composition",
       [](store::SessionStore& side, const RequestReceipt& r,
          const journal::Projection&) -> journal::JournalRecord {
         // The request carries a composition although the session has no bound composition.
         journal::RequestRecord rec{codec::structured_cid_unchecked("decision"), r.projection,
                                    codec::raw_cid_of(r.bytes()), "openai"};
         return kinds::RequestRecorded{journal::store_request_record(side, rec).value()};
       },
       HarnessError::integrity("request composition binding mismatch").debug()},
      {"request committing to other bytes",
       [](store::SessionStore& side, const RequestReceipt& r,
          const journal::Projection&) -> journal::JournalRecord {
         // The commitment names the stored bytes "{}" rather than the rendered body, so replay and
         // commitment disagree.
         journal::RequestRecord rec{std::nullopt, r.projection, side.retain_raw("{}").value(),
                                    "openai"};
         return kinds::RequestRecorded{journal::store_request_record(side, rec).value()};
       },
       HarnessError::integrity("request replay differs from dispatch commitment").debug()},
      // The verifier has derived the message's span when it checked the request; a projection
      // naming another role or span of that material is still checked against the material.
      {"projection naming another role",
       [](store::SessionStore& side, const RequestReceipt&,
          const journal::Projection& p) -> journal::JournalRecord {
         journal::Projection other = p;
         // The first entry keeps its material and span but states a different role than that
         // material holds.
         other.entries.at(0).role = "assistant";
         return kinds::ProjectionRecorded{journal::store_projection(side, other).value()};
       },
       HarnessError::integrity("recorded role differs from selected material").debug()},
      {"projection naming a span past the material",
       [](store::SessionStore& side, const RequestReceipt&,
          const journal::Projection& p) -> journal::JournalRecord {
         journal::Projection other = p;
         // Extending the span end by one byte points past the end of the selected material.
         other.entries.at(0).span.end += 1;
         return kinds::ProjectionRecorded{journal::store_projection(side, other).value()};
       },
       HarnessError::integrity("selected span is absent").debug()},
      {"intervention for an unrecorded request",
       [](store::SessionStore&, const RequestReceipt& r,
          const journal::Projection& p) -> journal::JournalRecord {
         // Nothing is stored for this case; the verifier finds no admitted request to match the
         // intervention.
         return kinds::RequestIntervention{r.projection, p.entries.at(0).event};
       },
       HarnessError::access("intervention has no admitted request").debug()},
  };
  for (const Case& c : cases) {
    TempDir scratch("zirm-verify");
    const std::string& dir = scratch.path;
    {
      auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir), {});
      ASSERT_TRUE(created.ok());
      Session& s = created.value();
      auto receipt = s.record_rendered_request(object({}), "openai", {msg("user", "hi")});
      ASSERT_TRUE(receipt.ok()) << outcome(receipt);
      store::SessionStore side = store::SessionStore::in_directory(real_os(), dir);
      auto projection = journal::decode_canonical_projection(side, receipt->projection);
      ASSERT_TRUE(projection.ok());
      ContentId head = s.head();
      // Unlike a refused recording call, a refused append aborts the session, while the head stays
      // where it was.
      EXPECT_EQ(outcome(s.append_event(c.build(side, receipt.value(), projection.value()))),
                c.error)
          << c.name;
      EXPECT_TRUE(s.aborted()) << c.name;
      EXPECT_EQ(s.head(), head) << c.name;
    }
  }
}

// The request record right after its projection record is checked against the body the
// verifier rendered for that projection: the right commitment passes and any other is refused.
TEST(RequestVerifier, ChecksARequestAgainstItsJustRenderedProjection) {
  TempDir scratch("zirm-verify");
  const std::string& dir = scratch.path;
  {
    auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir), {});
    ASSERT_TRUE(created.ok());
    Session& s = created.value();
    auto receipt = s.record_rendered_request(object({}), "openai", {msg("user", "hi")});
    ASSERT_TRUE(receipt.ok()) << outcome(receipt);
    store::SessionStore side = store::SessionStore::in_directory(real_os(), dir);
    auto request = [&](const ContentId& commitment) -> journal::JournalRecord {
      journal::RequestRecord rec{std::nullopt, receipt->projection, commitment, "openai"};
      return kinds::RequestRecorded{journal::store_request_record(side, rec).value()};
    };
    // The recorded projection is appended again; the verifier renders it, and the request right
    // after it passes with the true commitment.
    ASSERT_EQ(outcome(s.append_event(kinds::ProjectionRecorded{receipt->projection})), "ok");
    ASSERT_EQ(outcome(s.append_event(request(codec::raw_cid_of(receipt->bytes())))), "ok");
    // Appended once more, so the next request is checked against this fresh render; its "{}"
    // commitment is refused and aborts the session.
    ASSERT_EQ(outcome(s.append_event(kinds::ProjectionRecorded{receipt->projection})), "ok");
    EXPECT_EQ(outcome(s.append_event(request(side.retain_raw("{}").value()))),
              HarnessError::integrity("request replay differs from dispatch commitment").debug());
    EXPECT_TRUE(s.aborted());
  }
}

// On append the verifier renders the projection from what the store holds, not from what the
// recording call rendered: a request template that reached the disk altered is refused there.
TEST(RequestVerifier, RendersTheStoredProjectionOnAppend) {
  TempDir scratch("zirm-verify");
  // The compact template the recording will store: the model member kept and the messages member
  // emptied, with keys in order.
  const std::string template_text = "{\"messages\":[],\"model\":\"m\"}";
  // The template reaches the disk with its last byte changed, as a failing disk or another process
  // might change it; every other write goes as it is.
  ::zirm::testing::FaultyOs os;
  os.rewrite_writes(
      "",
      [&](std::string& bytes) {
        // Flipping the low bit changes the closing '}' (0x7D) into '|' (0x7C) in the write whose
        // bytes match the template text exactly.
        if (bytes == template_text) bytes.back() ^= 1;
      },
      1, /*sticky=*/true);
  auto created = Session::create_run(store::SessionStore::in_directory(os, scratch.path), {});
  ASSERT_TRUE(created.ok());
  Session& s = created.value();
  auto receipt = s.record_rendered_request(object({{"model", json::Value(std::string("m"))}}),
                                           "openai", {msg("user", "hi")});
  // The error names the id of the intended template bytes, so the append's fresh render from the
  // store finds the template it needs missing.
  EXPECT_EQ(outcome(receipt),
            integrity("source substituted: " + codec::cid_text(codec::raw_cid_of(template_text))));
  EXPECT_TRUE(s.aborted());
}

}  // namespace
}  // namespace zirm::session
