#include "session/composition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "journal/record_io.h"
#include "session/composition_test_support.h"
#include "session/internal.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;

using codec::ContentId;
using journal::ChangeAction;
using journal::HarnessError;
using journal::PinRole;
using journal::RefusalReason;
namespace kinds = journal::kinds;

std::string integrity_of(const std::string& m) { return HarnessError::integrity(m).debug(); }
std::string proposal_of(const std::string& m) { return HarnessError::proposal(m).debug(); }
std::string access_of(const std::string& m) { return HarnessError::access(m).debug(); }

const std::string kInvalidCatalog = integrity_of("invalid composition catalog");
const std::string kContextMismatch = integrity_of("composition decision context mismatch");
const std::string kPinDropped = proposal_of("context omits a current semantic pin (possibly a stale revision)");
const std::string kBindingMismatch = integrity_of("request composition binding mismatch");
const std::string kDiffersFromComposition = proposal_of("request differs from accepted composition");

// 200 characters, some outside ASCII, so that a card's preview is cut by characters, not bytes.
std::string long_question() {
  std::string q;
  for (int i = 0; i < 40; ++i) q += "é? ab";
  return q;
}

// A directory run whose journal holds an earlier operator message ("background notes", in the
// event index but outside the request) and then, in a new turn, a request of the conversation
// [system "rules", user <long question>, assistant "answer", user "follow-up"], as a composing
// host sees it.
struct Composed {
  TempDir dir{"zirm-composition"};
  std::optional<Session> session;
  std::optional<ComposingHost> host;
  ContentId background;

  explicit Composed(journal::SessionConfig settings = {}) {
    auto created = Session::create_run(store::SessionStore::in_directory(dir.path), std::move(settings));
    if (!created.ok()) {
      ADD_FAILURE() << outcome(created);
      return;
    }
    session.emplace(std::move(created).value());
    host.emplace(*session, dir.path);
    s().start_turn();
    EXPECT_EQ(outcome(s().record_messages({chat("user", "background notes")})), "ok");
    background = s().current_messages().at(0);
    s().start_turn();
    EXPECT_EQ(outcome(h().request(conversation())), "ok");
  }
  static std::vector<json::Value> conversation() {
    return {chat("system", "rules"), chat("user", long_question()), chat("assistant", "answer"),
            chat("user", "follow-up")};
  }
  Session& s() { return *session; }
  ComposingHost& h() { return *host; }
  // The event at `position` of the current view.
  ContentId at(size_t position) { return h().projection(h().view).entries.at(position).event; }
  std::vector<ContentId> view_events() { return ComposingHost::events_of(h().projection(h().view).entries); }

  journal::HStatus append_catalog(const journal::Catalog& c) {
    return h().append(kinds::CompositionCatalog{h().put(c)});
  }
  // A recorded catalog of the current view with one page of all of it.
  ContentId shown_catalog(std::optional<ContentId> universe = std::nullopt, std::optional<ContentId> offered = std::nullopt) {
    ContentId c = h().put(h().catalog(universe, offered));
    EXPECT_EQ(outcome(h().append(kinds::CompositionCatalog{c})), "ok");
    EXPECT_EQ(outcome(h().append(kinds::CompositionPage{h().put(h().page(c, 0, 64))})), "ok");
    return c;
  }
  // The proposal of `changes` on catalog `c`, submitted without queueing and journaled.
  std::pair<ContentId, journal::Submission> proposed(const ContentId& c, journal::Proposal p) {
    journal::Submission sub = h().submission(c, std::move(p));
    ContentId event = h().proposed_event(sub);
    EXPECT_EQ(outcome(h().append(kinds::CompositionProposed{event})), "ok");
    return {event, sub};
  }
  std::pair<ContentId, journal::Submission> proposed(const ContentId& c, std::vector<journal::Change> changes) {
    return proposed(c, h().proposal(std::move(changes)));
  }
  journal::HStatus decide(const journal::Decision& d) { return h().append(kinds::Composition{h().put(d)}); }
  // The record of a request of the stored projection `projection` carrying `composition`, its
  // rendered body retained.
  kinds::RequestRecorded request_record(const ContentId& projection, std::optional<ContentId> composition) {
    journal::Projection p = h().projection(projection);
    json::Value request_template = json::parse_bytes(h().material(p.template_id)).value();
    std::vector<json::Value> messages;
    for (const journal::Entry& e : p.entries) messages.push_back(h().message_of(e));
    std::string body = render::render_template(p.renderer, p.field, request_template, messages).value();
    ContentId commitment = h().side.retain_raw(body).value();
    journal::RequestRecord r{composition, projection, commitment, "openai"};
    return kinds::RequestRecorded{journal::store_request_record(h().side, r).value()};
  }
};

journal::RequestRecord request_of(ComposingHost& h, const ContentId& id) {
  return journal::decode_canonical_request_record(h.side, id).value();
}

// --- A whole round ----------------------------------------------------------------------------

// Catalog, page, queued proposal, proposed event and decision; the next request is bound to the
// decision's view and replays byte for byte; a restored run holds the same view and goes on.
TEST(Composition, AFullRoundBindsTheNextRequestReplaysAndRestores) {
  Composed run;
  const ContentId question = run.at(1);
  auto round = run.h().compose({run.h().change(ChangeAction::Park, question)});
  ASSERT_TRUE(round.ok()) << outcome(round);
  const std::vector<ContentId> composed = run.view_events();
  ASSERT_EQ(composed.size(), 3u);
  EXPECT_EQ(run.s().current_messages(), composed);
  EXPECT_EQ(run.s().turn_messages(), composed);

  // The model's next request must send exactly the composed messages, and carries the decision.
  const ContentId head = run.s().head();
  EXPECT_EQ(outcome(run.s().record_rendered_request(run.h().body, "openai", Composed::conversation())),
            kDiffersFromComposition);
  EXPECT_EQ(run.s().head(), head);
  EXPECT_FALSE(run.s().aborted());
  auto bound = run.h().request(run.h().view_messages());
  ASSERT_TRUE(bound.ok()) << outcome(bound);
  EXPECT_EQ(bound->projection, *round->after);
  EXPECT_EQ(request_of(run.h(), bound->id).composition, round->decision);
  EXPECT_EQ(bound->bytes(),
            R"({"messages":[{"content":"rules","role":"system"},{"content":"answer","role":"assistant"},)"
            R"({"content":"follow-up","role":"user"}],"model":"m"})");
  auto replayed = run.s().replay(bound->id);
  ASSERT_TRUE(replayed.ok()) << outcome(replayed);
  EXPECT_EQ(replayed.value(), bound->bytes());

  // The bound view's projection record left the context where the decision was made, so a new
  // catalog made against it is accepted; it offers again all that the decided catalog offered.
  const ContentId offered = run.h().catalog_of(round->catalog).universe;
  EXPECT_EQ(outcome(run.append_catalog(run.h().catalog(offered))), "ok");

  const ContentId at = run.s().head();
  const std::string body = std::string(bound->bytes());
  run.session.reset();
  auto restored = Session::restore(store::SessionStore::in_directory(run.dir.path), at, "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  EXPECT_EQ(restored->current_messages(), composed);
  auto again = restored->replay(bound->id);
  ASSERT_TRUE(again.ok()) << outcome(again);
  EXPECT_EQ(again.value(), body);
  // Still bound after the restore: the same view is requested again, anything else refused.
  EXPECT_EQ(outcome(restored->record_rendered_request(run.h().body, "openai", {chat("user", "follow-up")})),
            kDiffersFromComposition);
  auto continued = restored->record_rendered_request(run.h().body, "openai",
                                                     {chat("system", "rules"), chat("assistant", "answer"),
                                                      chat("user", "follow-up")});
  ASSERT_TRUE(continued.ok()) << outcome(continued);
  EXPECT_EQ(continued->bytes(), body);
  EXPECT_EQ(outcome(restored->record_reply(continued->id, "{\"choices\":[]}")), "ok");
}

// An undo proposal restores the view its decision replaced; the request is then bound to it.
TEST(Composition, AnUndoRestoresTheViewBeforeTheDecision) {
  Composed run;
  const ContentId original = run.h().view;
  auto first = run.h().compose({run.h().change(ChangeAction::Park, run.at(1))});
  ASSERT_TRUE(first.ok()) << outcome(first);
  // While the decision is bound, a catalog offers again the universe its catalog offered.
  ContentId c = run.shown_catalog(original);

  journal::Proposal undo{run.h().composition_head, {}, first->decision};
  journal::Proposal undo_with_change = undo;
  undo_with_change.changes.push_back(run.h().change(ChangeAction::Park, run.at(2)));
  auto [stale_event, stale_sub] = run.proposed(c, undo_with_change);
  // Refused, it moves the composition head but leaves the view.
  ASSERT_EQ(outcome(run.h().decide(run.h().refuse(stale_event, stale_sub, RefusalReason::Stale))), "ok");
  EXPECT_EQ(run.s().current_messages().size(), 3u);

  ContentId c2 = run.shown_catalog(original);
  undo.expected_head = run.h().composition_head;
  auto [event, sub] = run.proposed(c2, undo);
  auto decided = run.h().decide(run.h().accept(event, sub));
  ASSERT_TRUE(decided.ok()) << outcome(decided);
  EXPECT_EQ(run.h().view, original);
  EXPECT_EQ(run.s().current_messages().size(), 4u);
  auto bound = run.h().request(Composed::conversation());
  ASSERT_TRUE(bound.ok()) << outcome(bound);
  EXPECT_EQ(request_of(run.h(), bound->id).composition, decided.value());
}

}  // namespace
}  // namespace zirm::session
