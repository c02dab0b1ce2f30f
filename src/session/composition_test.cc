/*
 * Exercises session composition on a directory-backed run: each test sets up a Composed fixture,
 * builds or forges catalog, page, queued, proposed, decision, pin and request records through a
 * ComposingHost, appends them, and compares outcome() with "ok" or an expected error text. The
 * records build on one another, so the tests keep their order: a catalog is journaled before a
 * page of it, a page shows an occurrence before a queued proposal may name it, a proposed event
 * precedes its decision, and a decision precedes a request bound to it. Several tests also check
 * that a refusal leaves the head and the aborted flag as they were.
 */
#include "composition/composition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "journal/record_io.h"
#include "session/internal/composition_test_support.h"
#include "session/internal/recording.h"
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

// Each helper gives an error's debug text, the form that outcome() is compared with throughout, so
// an expected failure is a plain string; the category (integrity, proposal or access) is part of
// that text.
std::string integrity_of(const std::string& m) { return HarnessError::integrity(m).debug(); }
std::string proposal_of(const std::string& m) { return HarnessError::proposal(m).debug(); }
std::string access_of(const std::string& m) { return HarnessError::access(m).debug(); }

// Expected outcomes shared by several tests; a refusal with the right message but under another
// category does not compare equal to these.
const std::string kInvalidCatalog = integrity_of("invalid composition catalog");
const std::string kContextMismatch = integrity_of("composition decision context mismatch");
const std::string kPinDropped =
    proposal_of("context omits a current semantic pin (possibly a stale revision)");
const std::string kBindingMismatch = integrity_of("request composition binding mismatch");
const std::string kDiffersFromComposition =
    proposal_of("request differs from accepted composition");

// 200 characters, some outside ASCII, so that a card's preview is cut by characters, not bytes.
std::string long_question() {
  std::string q;
  // Each piece is five characters, so forty pieces give 200 characters, while the two-byte é in
  // UTF-8 makes the byte count larger than the character count.
  for (int i = 0; i < 40; ++i) q += "é? ab";
  return q;
}

// A directory run whose journal holds an earlier operator message ("background notes", in the
// event index but outside the request) and then, in a new turn, a request of the conversation
// [system "rules", user <long question>, assistant "answer", user "follow-up"], as a composing
// host sees it.
struct Composed {
  // Declared first so it is destroyed last, after the session and host that work in its directory.
  TempDir dir{"zirm-composition"};
  // Optional so a failed create_run can leave it empty; host is declared after session, so it is
  // destroyed before the session it is built from.
  std::optional<Session> session;
  std::optional<ComposingHost> host;
  // The background note's event id: present in the event index, yet outside the request's view
  // until a continuation adds it.
  ContentId background;

  // Settings reach create_run, so a case can change limits such as max_catalog_entries for its own
  // run.
  explicit Composed(journal::SessionConfig settings = {}) {
    auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir.path),
                                       std::move(settings));
    // On failure the test is marked failed and the constructor returns at once, leaving session
    // and host empty.
    if (!created.ok()) {
      ADD_FAILURE() << outcome(created);
      return;
    }
    session.emplace(std::move(created).value());
    host.emplace(*session, dir.path);
    s().start_turn();
    EXPECT_EQ(outcome(s().record_messages({chat("user", "background notes")})), "ok");
    // The note is the first and only message recorded in this turn, so position 0 of
    // current_messages is its event.
    background = s().current_messages().at(0);
    // A second turn, so the request's view and the background note lie under turns with different
    // roots, which the catalog test of another turn's root relies on.
    s().start_turn();
    // Records the four-message conversation as a request; the tests then address positions 0 to 3
    // of the host's resulting view through at().
    EXPECT_EQ(outcome(h().request(conversation())), "ok");
  }
  // Position 0 is the system message that the decision tests find required, position 1 the long
  // question most tests park, position 3 the follow-up used as an objective pin.
  static std::vector<json::Value> conversation() {
    return {chat("system", "rules"), chat("user", long_question()), chat("assistant", "answer"),
            chat("user", "follow-up")};
  }
  Session& s() { return *session; }
  ComposingHost& h() { return *host; }
  // The event at `position` of the current view.
  ContentId at(size_t position) { return h().projection(h().view).entries.at(position).event; }
  // The events of the host's current view in order, the form that current_messages() and
  // turn_messages() are compared with.
  std::vector<ContentId> view_events() {
    return ComposingHost::events_of(h().projection(h().view).entries);
  }

  // Stores the catalog and appends a record naming it, returning the append's outcome so a case
  // can expect a refusal.
  journal::HStatus append_catalog(const journal::Catalog& c) {
    return h().append(kinds::CompositionCatalog{h().put(c)});
  }
  // A recorded catalog of the current view with one page of all of it.
  ContentId shown_catalog(std::optional<ContentId> universe = std::nullopt,
                          std::optional<ContentId> offered = std::nullopt) {
    // A catalog of the current view, or of universe when one is given, continuing the catalog
    // offered when one is given.
    ContentId c = h().put(h().catalog(universe, offered));
    EXPECT_EQ(outcome(h().append(kinds::CompositionCatalog{c})), "ok");
    // One page from offset 0 of up to 64 cards, which covers every position of a four- or
    // five-entry view, so any of them may then be named by a proposal.
    EXPECT_EQ(outcome(h().append(kinds::CompositionPage{h().put(h().page(c, 0, 64))})), "ok");
    return c;
  }
  // The proposal of `changes` on catalog `c`, submitted without queueing and journaled.
  std::pair<ContentId, journal::Submission> proposed(const ContentId& c, journal::Proposal p) {
    // Both the event and the submission are returned, because accept and refuse build a decision
    // from the pair.
    journal::Submission sub = h().submission(c, std::move(p));
    ContentId event = h().proposed_event(sub);
    EXPECT_EQ(outcome(h().append(kinds::CompositionProposed{event})), "ok");
    return {event, sub};
  }
  // Shorthand that takes bare changes and turns them into a proposal through the host.
  std::pair<ContentId, journal::Submission> proposed(const ContentId& c,
                                                     std::vector<journal::Change> changes) {
    return proposed(c, h().proposal(std::move(changes)));
  }
  // Stores the decision and appends a record naming it; the outcome says whether the decision was
  // admitted.
  journal::HStatus decide(const journal::Decision& d) {
    return h().append(kinds::Composition{h().put(d)});
  }
  // The record of a request of the stored projection `projection` carrying `composition`, its
  // rendered body retained.
  kinds::RequestRecorded request_record(const ContentId& projection,
                                        std::optional<ContentId> composition) {
    journal::Projection p = h().projection(projection);
    json::Value request_template = json::parse_bytes(h().material(p.template_id)).value();
    std::vector<json::Value> messages;
    for (const journal::Entry& e : p.entries) messages.push_back(h().message_of(e));
    // Rendered from the projection's own template and entries, so the body commitment agrees with
    // the projection and the record differs from one the request path makes only in the
    // composition it names.
    std::string body =
        render::render_template(p.renderer, p.field, request_template, messages).value();
    ContentId commitment = h().side.retain_raw(body).value();
    // The composition is the caller's choice: none, the decision in force, or a claim the tests
    // expect to be refused.
    journal::RequestRecord r{composition, projection, commitment, "openai"};
    return kinds::RequestRecorded{journal::store_request_record(h().side, r).value()};
  }
};

// A stored catalog of the current view that no record journaled: under another policy than the
// catalogs the tests journal.
ContentId unjournaled_catalog(ComposingHost& h) {
  // A fresh catalog of the current view with its policy replaced, so its stored id is not that of
  // any catalog the journal holds.
  journal::Catalog c = h.catalog();
  c.policy = h.put(journal::CatalogPolicy{12345});
  return h.put(c);
}

journal::RequestRecord request_of(ComposingHost& h, const ContentId& id) {
  return journal::decode_canonical_request_record(h.side, id).value();
}

// --- A whole round ----------------------------------------------------------------------------

// Catalog, page, queued proposal, proposed event and decision; the next request is bound to the
// decision's view and replays byte for byte; a restored run holds the same view and goes on.
TEST(Composition, AFullRoundBindsTheNextRequestReplaysAndRestores) {
  Composed run;
  const ContentId question = run.at(1);
  // compose runs a whole round, catalog to decision, parking the long question; the result names
  // the catalog, the queued record, the decision and its after view, all used below.
  auto round = run.h().compose({run.h().change(ChangeAction::Park, question)});
  ASSERT_TRUE(round.ok()) << outcome(round);
  const std::vector<ContentId> composed = run.view_events();
  // Three of the four messages remain; the long question is gone.
  ASSERT_EQ(composed.size(), 3u);
  // The current view and the turn's messages both follow the decision.
  EXPECT_EQ(run.s().current_messages(), composed);
  EXPECT_EQ(run.s().turn_messages(), composed);

  // The model's next request must send exactly the composed messages, and carries the decision.
  const ContentId head = run.s().head();
  // Sending the original four messages is refused, and the head check after it shows the refusal
  // journaled nothing; the session is not aborted either.
  EXPECT_EQ(
      outcome(run.s().record_rendered_request(run.h().body, "openai", Composed::conversation())),
      kDiffersFromComposition);
  EXPECT_EQ(run.s().head(), head);
  EXPECT_FALSE(run.s().aborted());
  auto bound = run.h().request(run.h().view_messages());
  ASSERT_TRUE(bound.ok()) << outcome(bound);
  // The bound request's projection is the decision's after view, and its stored record names the
  // decision as its composition.
  EXPECT_EQ(bound->projection, *round->after);
  EXPECT_EQ(request_of(run.h(), bound->id).composition, round->decision);
  // The body holds only the three remaining messages, each object's members in key order, so the
  // parked question reaches the model in no form.
  EXPECT_EQ(
      bound->bytes(),
      R"({"messages":[{"content":"rules","role":"system"},{"content":"answer","role":"assistant"},)"
      R"({"content":"follow-up","role":"user"}],"model":"m"})");
  auto replayed = run.s().replay(bound->id);
  ASSERT_TRUE(replayed.ok()) << outcome(replayed);
  EXPECT_EQ(replayed.value(), bound->bytes());

  // The bound view's projection record left the context where the decision was made, so a new
  // catalog made against it is accepted; it offers again all that the decided catalog offered.
  const ContentId offered = run.h().catalog_of(round->catalog).universe;
  // A catalog offering the decided catalog's universe is accepted, even though the question it
  // includes is no longer in the view.
  EXPECT_EQ(outcome(run.append_catalog(run.h().catalog(offered))), "ok");

  // The head as it stands now is where the run is restored below.
  const ContentId at = run.s().head();
  const std::string body = std::string(bound->bytes());
  // The body is held as its own string, then the session is destroyed so the same directory is
  // opened afresh from the head saved above.
  run.session.reset();
  auto restored = Session::restore(store::SessionStore::in_directory(real_os(), run.dir.path), at,
                                   "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  EXPECT_EQ(restored->current_messages(), composed);
  // The restored run replays the same bound request and gets the body held before the reset.
  auto again = restored->replay(bound->id);
  ASSERT_TRUE(again.ok()) << outcome(again);
  EXPECT_EQ(again.value(), body);
  // Still bound after the restore: the same view is requested again, anything else refused.
  EXPECT_EQ(outcome(restored->record_rendered_request(run.h().body, "openai",
                                                      {chat("user", "follow-up")})),
            kDiffersFromComposition);
  // The three composed messages are accepted again, render to the same body, and a reply to them
  // records.
  auto continued = restored->record_rendered_request(
      run.h().body, "openai",
      {chat("system", "rules"), chat("assistant", "answer"), chat("user", "follow-up")});
  ASSERT_TRUE(continued.ok()) << outcome(continued);
  EXPECT_EQ(continued->bytes(), body);
  EXPECT_EQ(outcome(restored->record_reply(continued->id, "{\"choices\":[]}")), "ok");
}

// An undo proposal restores the view its decision replaced; the request is then bound to it.
TEST(Composition, AnUndoRestoresTheViewBeforeTheDecision) {
  Composed run;
  // The view before any decision, which the undo must bring back.
  const ContentId original = run.h().view;
  auto first = run.h().compose({run.h().change(ChangeAction::Park, run.at(1))});
  ASSERT_TRUE(first.ok()) << outcome(first);
  // While the decision is bound, a catalog offers again the universe its catalog offered.
  ContentId c = run.shown_catalog(original);

  // An undo: no changes, inverse naming the first decision, expected at the composition head as it
  // stands after that decision.
  journal::Proposal undo{run.h().composition_head, {}, first->decision};
  journal::Proposal undo_with_change = undo;
  // The same undo with one more park; its decision is recorded as a Stale refusal, and the append
  // accepts that outcome.
  undo_with_change.changes.push_back(run.h().change(ChangeAction::Park, run.at(2)));
  auto [stale_event, stale_sub] = run.proposed(c, undo_with_change);
  // Refused, it moves the composition head but leaves the view.
  ASSERT_EQ(outcome(run.h().decide(run.h().refuse(stale_event, stale_sub, RefusalReason::Stale))),
            "ok");
  // Still three messages: the refusal changed the head but no view.
  EXPECT_EQ(run.s().current_messages().size(), 3u);

  // A new catalog after the refusal, shown so the next proposal has a catalog made at the head as
  // it now stands.
  ContentId c2 = run.shown_catalog(original);
  // The expected head follows the head the refusal moved, so the plain undo is proposed where the
  // composition now is.
  undo.expected_head = run.h().composition_head;
  auto [event, sub] = run.proposed(c2, undo);
  auto decided = run.h().decide(run.h().accept(event, sub));
  ASSERT_TRUE(decided.ok()) << outcome(decided);
  // Accepted, the undo returns the host's view to the original four-message projection.
  EXPECT_EQ(run.h().view, original);
  EXPECT_EQ(run.s().current_messages().size(), 4u);
  // A request of the full conversation is now the bound one and names the undo decision as its
  // composition.
  auto bound = run.h().request(Composed::conversation());
  ASSERT_TRUE(bound.ok()) << outcome(bound);
  EXPECT_EQ(request_of(run.h(), bound->id).composition, decided.value());
}

// --- Catalogs ----------------------------------------------------------------------------------

TEST(CompositionCatalog, RefusesACatalogThatDoesNotDescribeTheSessionAsItStands) {
  struct Case {
    const char* what;
    std::function<journal::Catalog(Composed&)> forge;
    std::string expected;
    // The per-run limit on catalog entries; the last case lowers it to 3, below the four entries
    // of the view, so an otherwise valid catalog is refused.
    uint64_t max_catalog_entries = 64;
  };
  const std::vector<Case> cases = {
      {"as it stands", [](Composed& r) { return r.h().catalog(); }, "ok"},
      {"entries reordered",
       [](Composed& r) {
         journal::Catalog c = r.h().catalog();
         // Swapping positions 1 and 2 keeps every entry but not the view's order.
         std::swap(c.entries[1], c.entries[2]);
         return c;
       },
       kInvalidCatalog},
      {"one entry fewer",
       [](Composed& r) {
         journal::Catalog c = r.h().catalog();
         c.entries.pop_back();
         return c;
       },
       kInvalidCatalog},
      {"a first catalog offering more than its before view",
       [](Composed& r) {
         // A first catalog, continuing none, whose universe already adds the background note to
         // the before view.
         return r.h().catalog(r.h().extended(r.h().view, {r.h().entry_of(r.background)}));
       },
       kInvalidCatalog},
      {"a policy of no bytes",
       [](Composed& r) {
         journal::Catalog c = r.h().catalog();
         c.policy = r.h().put(journal::CatalogPolicy{0});
         return c;
       },
       kInvalidCatalog},
      {"made before the latest request",
       [](Composed& r) {
         // The earlier request is kept for the catalog; the request recorded next, under a
         // template with another model, becomes the latest.
         ContentId earlier = *r.h().latest_request;
         r.h().body = object({{"model", json::Value(std::string("n"))}});
         EXPECT_EQ(outcome(r.h().request(Composed::conversation())), "ok");
         journal::Catalog c = r.h().catalog();
         c.request = earlier;
         return c;
       },
       kInvalidCatalog},
      {"against another context revision",
       [](Composed& r) {
         journal::Catalog c = r.h().catalog();
         // The context revision is set to the latest request's id instead of the value the host
         // gave it.
         c.context_revision = *r.h().latest_request;
         return c;
       },
       kInvalidCatalog},
      {"naming pins the session has not",
       [](Composed& r) {
         journal::Catalog c = r.h().catalog();
         // Pins naming the follow-up as objective, although no pins were journaled.
         c.pins = r.h().put(journal::Pins{"goal", {{PinRole::Objective, r.at(3)}}});
         return c;
       },
       kInvalidCatalog},
      {"of another turn's root",
       [](Composed& r) {
         journal::Catalog c = r.h().catalog();
         // The root of the earlier turn that holds the background note.
         c.root = r.h().event(r.background).payload.root;
         return c;
       },
       kInvalidCatalog},
      {"more entries than a catalog may hold, each of them valid",
       [](Composed& r) { return r.h().catalog(); }, kInvalidCatalog, 3},
  };
  // Each case runs on its own fresh run with its own entry limit and appends only its forged
  // catalog.
  for (const Case& c : cases) {
    journal::SessionConfig settings;
    settings.max_catalog_entries = c.max_catalog_entries;
    Composed run(settings);
    journal::Catalog forged = c.forge(run);
    EXPECT_EQ(outcome(run.append_catalog(forged)), c.expected) << c.what;
  }
}

// A catalog's views are admitted before anything else of it is judged: each must be made of whole,
// distinct, admitted message occurrences and render.
TEST(CompositionCatalog, RefusesAViewNotMadeOfWholeAdmittedOccurrences) {
  // Each case edits the current view's projection and stores it as the catalog's before view;
  // every other part of the catalog is as the host makes it.
  const std::string repeats = integrity_of("composition substitutes or repeats an occurrence");
  struct Case {
    const char* what;
    std::function<void(Composed&, journal::Projection&)> forge;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an event never admitted",
       [](Composed&, journal::Projection& p) {
         // An id that no record admitted.
         p.entries[1].event = codec::structured_cid_unchecked("elsewhere");
       },
       integrity_of("composition source is not admitted")},
      {"one event twice, over different spans",
       [](Composed&, journal::Projection& p) {
         // The question appears a second time with a span one byte shorter; the refusal names the
         // repeat.
         p.entries.push_back(p.entries[1]);
         p.entries.back().span.end -= 1;
       },
       repeats},
      {"another material as an event's source",
       [](Composed& r, journal::Projection& p) {
         // The same event and span, but over other stored bytes.
         p.entries[1].source = r.h().side.retain_raw("other bytes").value();
       },
       repeats},
      {"a span a byte short of its message",
       [](Composed&, journal::Projection& p) { p.entries[1].span.end -= 1; },
       integrity_of("composition requires complete message occurrences")},
      {"no entries, under a template that is not an object",
       [](Composed& r, journal::Projection& p) {
         // With no entries, the refusal comes from the template, stored as a JSON array.
         p.entries.clear();
         p.template_id = r.h().side.retain_raw("[]").value();
       },
       integrity_of("request template is not an object")},
  };
  for (const Case& c : cases) {
    Composed run;
    journal::Projection before = run.h().projection(run.h().view);
    c.forge(run, before);
    journal::Catalog catalog = run.h().catalog();
    // The forged projection is stored and becomes the catalog's before view.
    catalog.before = journal::store_projection(run.h().side, before).value();
    EXPECT_EQ(outcome(run.append_catalog(catalog)), c.expected) << c.what;
  }
}

TEST(CompositionCatalog, AContinuationOffersMoreAfterTheViewItContinues) {
  Composed run;
  const ContentId first = run.shown_catalog();
  const journal::Entry background = run.h().entry_of(run.background);
  // A second catalog whose universe is the view plus the background note, continuing the first.
  const ContentId second = run.shown_catalog(run.h().extended(run.h().view, {background}), first);
  // The occurrence the continuation added can now be proposed and included.
  auto [event, sub] = run.proposed(second, {run.h().change(ChangeAction::Include, run.background)});
  ASSERT_EQ(outcome(run.h().decide(run.h().accept(event, sub))), "ok");
  EXPECT_EQ(run.s().current_messages().size(), 5u);
  // The note joins at the end, where the continuation appended it to the universe.
  EXPECT_EQ(run.s().current_messages().back(), run.background);

  struct Case {
    const char* what;
    std::function<journal::Catalog(Composed&, const ContentId& first)> forge;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"of a catalog never journaled",
       [](Composed& r, const ContentId&) {
         // A continuation of a catalog the journal does not hold, refused before its contents are
         // judged.
         return r.h().catalog(std::nullopt, unjournaled_catalog(r.h()));
       },
       access_of("offered catalog absent")},
      {"adding again what the catalog it continues added",
       [](Composed& r, const ContentId& first) {
         // The inner call journals a continuation that adds the note; the outer catalog continues
         // that one and adds the same note again.
         const ContentId more = r.h().extended(r.h().view, {r.h().entry_of(r.background)});
         return r.h().catalog(more, r.shown_catalog(more, first));
       },
       integrity_of("continued occurrence repeated")},
      {"dropping the first entry of the view it continues",
       [](Composed& r, const ContentId& first) {
         // The first entry removed and the note appended: the result is not the continued view
         // with entries only added at its end.
         journal::Projection p = r.h().projection(r.h().view);
         p.entries.erase(p.entries.begin());
         p.entries.push_back(r.h().entry_of(r.background));
         return r.h().catalog(journal::store_projection(r.h().side, p).value(), first);
       },
       proposal_of("catalog view is not an append-only continuation")},
      {"after the pins changed",
       [](Composed& r, const ContentId& first) {
         // Pins journaled between the two catalogs.
         EXPECT_EQ(outcome(r.h().pin(journal::Pins{"goal", {{PinRole::Objective, r.at(3)}}})),
                   "ok");
         return r.h().catalog(r.h().extended(r.h().view, {r.h().entry_of(r.background)}), first);
       },
       proposal_of("catalog pins changed")},
      {"after a refused decision moved the head",
       [](Composed& r, const ContentId& first) {
         // An empty proposal on the first catalog is refused as making no progress, which moves
         // the head the continuation was made against.
         auto [event, sub] = r.proposed(first, std::vector<journal::Change>{});
         EXPECT_EQ(outcome(r.h().decide(r.h().refuse(event, sub, RefusalReason::NoProgress))),
                   "ok");
         return r.h().catalog(r.h().extended(r.h().view, {r.h().entry_of(r.background)}), first);
       },
       proposal_of("catalog head changed")},
  };
  for (const Case& c : cases) {
    Composed r;
    // Each case gets a fresh run and a freshly shown catalog for it to continue.
    const ContentId offered = r.shown_catalog();
    journal::Catalog forged = c.forge(r, offered);
    EXPECT_EQ(outcome(r.append_catalog(forged)), c.expected) << c.what;
  }
}

// --- Pages -------------------------------------------------------------------------------------

TEST(CompositionPage, APageMustBeExactlyWhatItsCatalogGives) {
  const std::string substituted = integrity_of("substituted catalog page");
  const std::string outside = proposal_of("catalog offset outside inventory");
  struct Case {
    const char* what;
    std::function<journal::Page(ComposingHost&, const ContentId& catalog)> forge;
    std::string expected;
  };
  // Builds a forge that takes the page of all four positions and alters its card at index 1 with
  // change.
  auto card_changed = [](std::function<void(journal::Card&)> change) {
    return [change](ComposingHost& h, const ContentId& c) {
      journal::Page p = h.page(c, 0, 4);
      change(p.cards[1]);
      return p;
    };
  };
  const std::vector<Case> cases = {
      {"every position", [](ComposingHost& h, const ContentId& c) { return h.page(c, 0, 4); },
       "ok"},
      {"a first page", [](ComposingHost& h, const ContentId& c) { return h.page(c, 0, 3); }, "ok"},
      {"the last page", [](ComposingHost& h, const ContentId& c) { return h.page(c, 2, 2); }, "ok"},
      {"the last page claiming more after it",
       [](ComposingHost& h, const ContentId& c) {
         // Positions 2 and 3 end the four-position inventory, so a next offset of 4 is not what
         // the catalog gives for this page.
         journal::Page p = h.page(c, 2, 2);
         p.next_offset = 4;
         return p;
       },
       substituted},
      // A page's cards run up to its next offset, so the next page starts where this one ends.
      {"a next offset that skips a position",
       [](ComposingHost& h, const ContentId& c) {
         // Cards of positions 0 and 1, so the next page starts at 2; 3 would leave position 2
         // unshown.
         journal::Page p = h.page(c, 0, 2);
         p.next_offset = 3;
         return p;
       },
       substituted},
      {"a next offset that overlaps its own cards",
       [](ComposingHost& h, const ContentId& c) {
         // A next offset of 1 would show position 1 again on the following page.
         journal::Page p = h.page(c, 0, 2);
         p.next_offset = 1;
         return p;
       },
       substituted},
      {"a page that starts one position later than its cards",
       [](ComposingHost& h, const ContentId& c) {
         // Cards of positions 0 and 1 labelled as starting at 1.
         journal::Page p = h.page(c, 0, 2);
         p.offset = 1;
         return p;
       },
       substituted},
      {"cards past the end",
       [](ComposingHost& h, const ContentId& c) {
         // A third card at offset 2 would stand at position 4, past the last position, 3.
         journal::Page p = h.page(c, 2, 2);
         p.cards.push_back(p.cards.back());
         return p;
       },
       substituted},
      {"an offset at the end of the inventory",
       [](ComposingHost& h, const ContentId& c) { return h.page(c, 4, 1); }, outside},
      {"no cards", [](ComposingHost& h, const ContentId& c) { return h.page(c, 0, 0); }, outside},
      {"a preview one character longer",
       card_changed([](journal::Card& card) { card.preview += "\xc3\xa9"; }), substituted},
      {"other bytes", card_changed([](journal::Card& card) { card.bytes += 1; }), substituted},
      {"required flipped",
       card_changed([](journal::Card& card) { card.required = !card.required; }), substituted},
      {"parked flipped", card_changed([](journal::Card& card) { card.parked = !card.parked; }),
       substituted},
      {"another card's identifier",
       [](ComposingHost& h, const ContentId& c) {
         // The same cards with two identifiers exchanged, each card's other fields left as they
         // were.
         journal::Page p = h.page(c, 0, 4);
         std::swap(p.cards[0].cid, p.cards[1].cid);
         return p;
       },
       substituted},
      {"of a catalog never journaled",
       [](ComposingHost& h, const ContentId&) { return h.page(unjournaled_catalog(h), 0, 4); },
       access_of("catalog outside session")},
      // Refused before the catalog (here one never journaled) is read.
      {"more cards than a catalog may hold",
       [](ComposingHost& h, const ContentId&) {
         journal::Page p = h.page(unjournaled_catalog(h), 0, 4);
         // Padded to 65 cards with copies of the first.
         p.cards.resize(65, p.cards[0]);
         return p;
       },
       substituted},
  };
  for (const Case& c : cases) {
    Composed run;
    // Every case starts from a journaled catalog of the current view with no page yet, then
    // appends one forged page.
    const ContentId catalog = run.h().put(run.h().catalog());
    ASSERT_EQ(outcome(run.h().append(kinds::CompositionCatalog{catalog})), "ok");
    journal::Page page = c.forge(run.h(), catalog);
    EXPECT_EQ(outcome(run.h().append(kinds::CompositionPage{run.h().put(page)})), c.expected)
        << c.what;
  }
}

// --- Queued proposals --------------------------------------------------------------------------

TEST(CompositionQueued, AQueuedProposalNamesOnlyWhatPagesShowedWithBoundedReasons) {
  const std::string invalid = proposal_of("invalid model composition proposal");
  const std::string unoffered =
      proposal_of("proposal requires offered occurrences and bounded reasons");
  struct Case {
    const char* what;
    std::function<journal::Queued(Composed&, const ContentId& catalog)> forge;
    std::string expected;
    bool paged = true;
  };
  // Builds a forge that queues a park of the long question, with the given reason, on the catalog
  // given.
  auto parking = [](std::string reason) {
    return [reason](Composed& r, const ContentId& c) {
      return r.h().queued(c, r.h().proposal({r.h().change(ChangeAction::Park, r.at(1), reason)}));
    };
  };
  const std::vector<Case> cases = {
      {"a shown occurrence", parking("older than needed"), "ok"},
      {"a reason of 4096 bytes", parking(std::string(4096, 'r')), "ok"},
      {"a reason of 4097 bytes", parking(std::string(4097, 'r')), unoffered},
      {"a blank reason", parking(" \t\r\n\xe3\x80\x80"), unoffered},
      {"an occurrence no page showed",
       [](Composed& r, const ContentId& c) {
         return r.h().queued(c,
                             r.h().proposal({r.h().change(ChangeAction::Include, r.background)}));
       },
       unoffered},
      {"a change before any page", parking("older than needed"), unoffered, false},
      {"no change before any page",
       [](Composed& r, const ContentId& c) { return r.h().queued(c, r.h().proposal({})); }, "ok",
       false},
      {"a catalog never journaled",
       [](Composed& r, const ContentId&) {
         return r.h().queued(unjournaled_catalog(r.h()), r.h().proposal({}));
       },
       invalid},
      {"a model name of 4097 bytes",
       [](Composed& r, const ContentId& c) {
         journal::Queued q = r.h().queued(c, r.h().proposal({}));
         q.actor.model.assign(4097, 'm');
         return q;
       },
       invalid},
      {"no harness name",
       [](Composed& r, const ContentId& c) {
         journal::Queued q = r.h().queued(c, r.h().proposal({}));
         q.actor.harness.clear();
         return q;
       },
       invalid},
      {"an undo",
       [](Composed& r, const ContentId& c) {
         journal::Queued q = r.h().queued(c, r.h().proposal({}));
         q.proposal.inverse = c;
         return q;
       },
       invalid},
      {"more changes than a catalog may hold",
       [](Composed& r, const ContentId& c) {
         // 65 changes, all parking the same question.
         std::vector<journal::Change> changes(65, r.h().change(ChangeAction::Park, r.at(1)));
         return r.h().queued(c, r.h().proposal(changes));
       },
       invalid},
  };
  for (const Case& c : cases) {
    Composed run;
    // Unpaged cases journal the catalog alone, so no occurrence has been shown; an empty proposal
    // is still accepted then.
    const ContentId catalog = c.paged ? run.shown_catalog() : run.h().put(run.h().catalog());
    if (!c.paged) ASSERT_EQ(outcome(run.h().append(kinds::CompositionCatalog{catalog})), "ok");
    EXPECT_EQ(outcome(run.h().append(kinds::CompositionQueued{run.h().put(c.forge(run, catalog))})),
              c.expected)
        << c.what;
  }
  // The same queued record twice.
  Composed run;
  const ContentId catalog = run.shown_catalog();
  const ContentId queued = run.h().put(run.h().queued(catalog, run.h().proposal({})));
  ASSERT_EQ(outcome(run.h().append(kinds::CompositionQueued{queued})), "ok");
  EXPECT_EQ(outcome(run.h().append(kinds::CompositionQueued{queued})), invalid);
}

// --- Proposed compositions ---------------------------------------------------------------------

TEST(CompositionProposed, AProposalIsTheModelsAnswerInTheContextItsCatalogShows) {
  const std::string attribution = integrity_of("invalid composition proposal attribution");
  struct Case {
    const char* what;
    std::function<ContentId(Composed&, const ContentId& catalog)> forge;
    std::string expected;
  };
  // A submission parking the long question on catalog c.
  auto parking = [](Composed& r, const ContentId& c) {
    return r.h().submission(c, r.h().proposal({r.h().change(ChangeAction::Park, r.at(1))}));
  };
  const std::vector<Case> cases = {
      {"as shown",
       [&](Composed& r, const ContentId& c) { return r.h().proposed_event(parking(r, c)); }, "ok"},
      // Where an occurrence comes from is judged here; what it proposes, by the decision.
      {"naming an occurrence outside the catalog",
       [](Composed& r, const ContentId& c) {
         return r.h().proposed_event(r.h().submission(
             c, r.h().proposal({r.h().change(ChangeAction::Include,
                                             codec::structured_cid_unchecked("elsewhere"))})));
       },
       "ok"},
      {"for a catalog never journaled",
       [&](Composed& r, const ContentId&) {
         return r.h().proposed_event(parking(r, unjournaled_catalog(r.h())));
       },
       attribution},
      {"on one event more than the view",
       [&](Composed& r, const ContentId& c) {
         // The proposed event made on the view's events plus the background note.
         std::vector<ContentId> parents = r.view_events();
         parents.push_back(r.background);
         return r.h().proposed_event(parking(r, c), parents);
       },
       attribution},
      {"on one event fewer",
       [&](Composed& r, const ContentId& c) {
         // The proposed event made on the view's events less the last one.
         std::vector<ContentId> parents = r.view_events();
         parents.pop_back();
         return r.h().proposed_event(parking(r, c), parents);
       },
       attribution},
      {"observed from a tool",
       [&](Composed& r, const ContentId& c) {
         // Made with frame::Origin::Tool as its origin.
         return r.h().proposed_event(parking(r, c), std::nullopt, frame::Origin::Tool);
       },
       attribution},
      {"by an actor without a harness",
       [&](Composed& r, const ContentId& c) {
         journal::Submission sub = parking(r, c);
         // An actor with a model name but an empty harness name.
         sub.actor = r.h().put(journal::Actor{"model-a", ""});
         return r.h().proposed_event(sub);
       },
       attribution},
  };
  for (const Case& c : cases) {
    Composed run;
    // Each case appends only the proposed event, after a shown catalog; no decision follows.
    const ContentId catalog = run.shown_catalog();
    EXPECT_EQ(outcome(run.h().append(kinds::CompositionProposed{c.forge(run, catalog)})),
              c.expected)
        << c.what;
  }
}

// --- Decisions ---------------------------------------------------------------------------------

// The body of the conversation with the question parked.
const std::string kParkedBody =
    R"({"messages":[{"content":"rules","role":"system"},{"content":"answer","role":"assistant"},)"
    R"({"content":"follow-up","role":"user"}],"model":"m"})";

// Each outcome the evaluation gives, recorded as it gives it, is accepted.
TEST(CompositionDecision, TheRecordedOutcomeIsTheEvaluations) {
  struct Case {
    const char* what;
    std::function<journal::Proposal(Composed&)> proposal;
    std::optional<RefusalReason> refused;  // accepted when none
    // The policy's byte budget, 1 << 20 = 1048576 bytes unless a case sets its own.
    uint64_t max_bytes = 1 << 20;
  };
  // Wraps a function listing changes into one that builds the proposal from them.
  auto changes = [](std::function<std::vector<journal::Change>(Composed&)> of) {
    return [of](Composed& r) { return r.h().proposal(of(r)); };
  };
  auto park_question = changes([](Composed& r) {
    return std::vector<journal::Change>{r.h().change(ChangeAction::Park, r.at(1))};
  });
  const std::vector<Case> cases = {
      {"parking an occurrence", park_question, std::nullopt},
      {"a view exactly as long as the budget", park_question, std::nullopt, kParkedBody.size()},
      {"a view one byte over the budget", park_question, RefusalReason::Capacity,
       kParkedBody.size() - 1},
      {"an expected head the session has not",
       [](Composed& r) {
         // The latest request's id given as the expected head.
         journal::Proposal p = r.h().proposal({r.h().change(ChangeAction::Park, r.at(1))});
         p.expected_head = *r.h().latest_request;
         return p;
       },
       RefusalReason::Stale},
      {"a summary", changes([](Composed& r) {
         return std::vector<journal::Change>{r.h().change(ChangeAction::Summarise, r.at(1))};
       }),
       RefusalReason::Unsupported},
      {"an occurrence outside the universe", changes([](Composed& r) {
         return std::vector<journal::Change>{r.h().change(ChangeAction::Include, r.background)};
       }),
       RefusalReason::InvalidChange},
      // A repeat is refused before the second park could be found to make no progress.
      {"one occurrence parked twice", changes([](Composed& r) {
         return std::vector<journal::Change>{r.h().change(ChangeAction::Park, r.at(1)),
                                             r.h().change(ChangeAction::Park, r.at(1))};
       }),
       RefusalReason::InvalidChange},
      {"a reason of spaces", changes([](Composed& r) {
         return std::vector<journal::Change>{r.h().change(ChangeAction::Park, r.at(1), "   ")};
       }),
       RefusalReason::InvalidChange},
      {"a reason of 4097 bytes", changes([](Composed& r) {
         return std::vector<journal::Change>{
             r.h().change(ChangeAction::Park, r.at(1), std::string(4097, 'r'))};
       }),
       RefusalReason::InvalidChange},
      {"a reason of 4096 bytes", changes([](Composed& r) {
         return std::vector<journal::Change>{
             r.h().change(ChangeAction::Park, r.at(1), std::string(4096, 'r'))};
       }),
       std::nullopt},
      {"undoing a decision never made",
       [](Composed& r) {
         // inverse names the latest request's id, which no decision made.
         journal::Proposal p = r.h().proposal({});
         p.inverse = *r.h().latest_request;
         return p;
       },
       RefusalReason::InvalidChange},
      {"parking the system message", changes([](Composed& r) {
         return std::vector<journal::Change>{r.h().change(ChangeAction::Park, r.at(0))};
       }),
       RefusalReason::RequiredInput},
      {"including what is included", changes([](Composed& r) {
         return std::vector<journal::Change>{r.h().change(ChangeAction::Include, r.at(1))};
       }),
       RefusalReason::NoProgress},
      {"no changes", changes([](Composed&) { return std::vector<journal::Change>{}; }),
       RefusalReason::NoProgress},
  };
  for (const Case& c : cases) {
    Composed run;
    // The policy is set before the catalog is made, so the catalog is made under this budget: with
    // the budget equal to kParkedBody.size(), the parked three-message body fits and is accepted,
    // while one byte less is refused as Capacity.
    run.h().policy = run.h().put(journal::CatalogPolicy{c.max_bytes});
    const ContentId catalog = run.shown_catalog();
    auto [event, sub] = run.proposed(catalog, c.proposal(run));
    // The decision states the outcome the case expects the evaluation to give; an append of "ok"
    // shows they agree, since an outcome that differs is refused, as the test below shows.
    const journal::Decision d =
        c.refused ? run.h().refuse(event, sub, *c.refused) : run.h().accept(event, sub);
    EXPECT_EQ(outcome(run.decide(d)), "ok") << c.what;
  }
}

// Parking one occurrence and including another gives the universe's order, not the changes'.
TEST(CompositionDecision, ASwapKeepsTheUniverseOrder) {
  Composed run;
  const std::vector<ContentId> view = run.view_events();
  const ContentId first = run.shown_catalog();
  // The continuation adds the note after the four view entries.
  const ContentId second =
      run.shown_catalog(run.h().extended(run.h().view, {run.h().entry_of(run.background)}), first);
  // The include is listed before the park, yet the result keeps the note last.
  auto [event, sub] = run.proposed(second, {run.h().change(ChangeAction::Include, run.background),
                                            run.h().change(ChangeAction::Park, view[1])});
  ASSERT_EQ(outcome(run.h().decide(run.h().accept(event, sub))), "ok");
  EXPECT_EQ(run.s().current_messages(),
            (std::vector<ContentId>{view[0], view[2], view[3], run.background}));
}

TEST(CompositionDecision, RefusesADecisionThatDoesNotMatchItsProposal) {
  const std::string mutated = integrity_of("refusal mutated the view or misreported its cause");
  const std::string substituted = integrity_of("composition candidate or budget was substituted");
  const std::string unbound = integrity_of("composition elision is not bound to its occurrence");
  struct Case {
    const char* what;
    std::function<std::vector<journal::Change>(Composed&)> changes;
    std::function<journal::Decision(Composed&, const ContentId& event, const journal::Submission&)>
        forge;
    std::string expected;
  };
  // Changes parking the given view positions, in the order listed.
  auto park = [](std::vector<size_t> positions) {
    return [positions](Composed& r) {
      std::vector<journal::Change> out;
      for (size_t p : positions) out.push_back(r.h().change(ChangeAction::Park, r.at(p)));
      return out;
    };
  };
  // An empty proposal, which the evaluation refuses as making no progress.
  auto none = [](Composed&) { return std::vector<journal::Change>{}; };
  using Forge = std::function<journal::Decision(journal::Decision)>;
  // Turns an edit of a decision into a forge applied to the host's acceptance.
  auto accepted = [](Forge f) {
    return [f](Composed& r, const ContentId& e, const journal::Submission& s) {
      return f(r.h().accept(e, s));
    };
  };
  // The same for the host's refusal with the given reason.
  auto refused = [](RefusalReason reason, Forge f) {
    return [reason, f](Composed& r, const ContentId& e, const journal::Submission& s) {
      return f(r.h().refuse(e, s, reason));
    };
  };
  auto same = [](journal::Decision d) { return d; };
  const std::vector<Case> cases = {
      {"two parked, two elisions in the before view's order", park({2, 1}), accepted(same), "ok"},
      {"two elisions out of order", park({1, 2}), accepted([](journal::Decision d) {
         // The host lists elisions in the before view's order whatever the change order, as the
         // first case shows; swapping them breaks that.
         std::swap(d.elisions[0], d.elisions[1]);
         return d;
       }),
       unbound},
      {"an elision left out", park({1}), accepted([](journal::Decision d) {
         d.elisions.clear();
         return d;
       }),
       integrity_of("composition elision closure differs")},
      {"an elision naming another occurrence", park({1}), accepted([](journal::Decision d) {
         // The elision's occurrence replaced by the proposal's id.
         d.elisions[0].occurrence = d.proposal;
         return d;
       }),
       unbound},
      {"a view one byte longer than it renders", park({1}), accepted([](journal::Decision d) {
         d.bytes += 1;
         return d;
       }),
       substituted},
      {"a view parking more than proposed", park({1}),
       [](Composed& r, const ContentId& e, const journal::Submission& s) {
         // The acceptance is built from a submission with one more park than the journaled
         // proposal, so its view and bytes are not the proposal's.
         journal::Submission more = s;
         more.proposal.changes.push_back(r.h().change(ChangeAction::Park, r.at(2)));
         journal::Decision d = r.h().accept(e, more);
         return d;
       },
       substituted},
      {"its view under a refusal", park({1}), accepted([](journal::Decision d) {
         // The accepted view kept under a refusal outcome.
         d.outcome = RefusalReason::NoProgress;
         return d;
       }),
       substituted},
      {"accepting what the evaluation refuses", none, accepted(same), mutated},
      {"a refusal for another reason", none, refused(RefusalReason::Stale, same), mutated},
      {"a refusal that records a view", none,
       refused(RefusalReason::NoProgress,
               [](journal::Decision d) {
                 // A refusal carrying an after view equal to its before.
                 d.after = d.before;
                 return d;
               }),
       mutated},
      {"a refusal of the wrong size", none,
       refused(RefusalReason::NoProgress,
               [](journal::Decision d) {
                 // Refusals record bytes too; one less than the host's figure is refused.
                 d.bytes -= 1;
                 return d;
               }),
       mutated},
      {"refusing what the evaluation accepts", park({1}), refused(RefusalReason::NoProgress, same),
       integrity_of("accepted decision lacks its projection")},
      {"a second version", park({1}), accepted([](journal::Decision d) {
         // This and the remaining cases each change one part of the decision's context.
         d.version = 2;
         return d;
       }),
       kContextMismatch},
      {"against another context revision", park({1}), accepted([](journal::Decision d) {
         d.context_revision.reset();
         return d;
       }),
       kContextMismatch},
      {"with an objective the session has not", park({1}), accepted([](journal::Decision d) {
         d.objective_ref = "goal";
         return d;
       }),
       kContextMismatch},
      {"under another policy", park({1}),
       [](Composed& r, const ContentId& e, const journal::Submission& s) {
         journal::Decision d = r.h().accept(e, s);
         d.policy = r.h().put(journal::CatalogPolicy{1});
         return d;
       },
       kContextMismatch},
  };
  for (const Case& c : cases) {
    Composed run;
    const ContentId catalog = run.shown_catalog();
    auto [event, sub] = run.proposed(catalog, c.changes(run));
    const ContentId head = run.s().head();
    // A refused decision must leave the head where it was.
    EXPECT_EQ(outcome(run.decide(c.forge(run, event, sub))), c.expected) << c.what;
    if (c.expected != "ok") EXPECT_EQ(run.s().head(), head) << c.what;
  }
}

TEST(CompositionDecision, ADecisionSettlesAProposedEventOnce) {
  {
    // A model observation journaled as an ordinary observation is no proposal.
    Composed run;
    const ContentId catalog = run.shown_catalog();
    journal::Submission sub = run.h().submission(catalog, run.h().proposal({}));
    // The proposal's event is journaled as an Observation, not as a CompositionProposed record.
    const ContentId observed = run.h().proposed_event(sub);
    ASSERT_EQ(outcome(run.h().append(kinds::Observation{observed})), "ok");
    run.h().moved();
    EXPECT_EQ(outcome(run.decide(run.h().refuse(observed, sub, RefusalReason::Stale))),
              integrity_of("unadmitted composition proposal"));
  }
  Composed run;
  const ContentId catalog = run.shown_catalog();
  auto [event, proposed] = run.proposed(catalog, std::vector<journal::Change>{});
  // The first decision settles the event; a second decision on it, with another reason, is
  // refused.
  ASSERT_EQ(outcome(run.h().decide(run.h().refuse(event, proposed, RefusalReason::NoProgress))),
            "ok");
  EXPECT_EQ(outcome(run.decide(run.h().refuse(event, proposed, RefusalReason::Stale))),
            kContextMismatch);
}

// Queued proposals are decided in the order they were queued, each as it was queued.
TEST(CompositionDecision, AQueuedProposalIsTakenFromTheFrontAsQueued) {
  // Queues parks of positions 1 and 2 on one catalog, returning each queued id with a submission
  // that names it.
  auto queue_two = [](Composed& r, const ContentId& catalog) {
    std::vector<std::pair<ContentId, journal::Submission>> out;
    for (size_t position : {1, 2}) {
      journal::Proposal p = r.h().proposal({r.h().change(ChangeAction::Park, r.at(position))});
      ContentId q = r.h().put(r.h().queued(catalog, p));
      EXPECT_EQ(outcome(r.h().append(kinds::CompositionQueued{q})), "ok");
      out.emplace_back(q, r.h().submission(catalog, p, q));
    }
    return out;
  };
  {
    Composed run;
    const ContentId catalog = run.shown_catalog();
    auto queued = queue_two(run, catalog);
    // The second queued proposal is proposed while the first is still at the front.
    const ContentId second = run.h().proposed_event(queued[1].second);
    ASSERT_EQ(outcome(run.h().append(kinds::CompositionProposed{second})), "ok");
    EXPECT_EQ(outcome(run.decide(run.h().accept(second, queued[1].second))),
              integrity_of("queued proposal absent or reordered"));
  }
  {
    Composed run;
    const ContentId catalog = run.shown_catalog();
    auto queued = queue_two(run, catalog);
    const ContentId first = run.h().proposed_event(queued[0].second);
    ASSERT_EQ(outcome(run.h().append(kinds::CompositionProposed{first})), "ok");
    // Accepting the first takes it off the front of the queue.
    ASSERT_EQ(outcome(run.h().decide(run.h().accept(first, queued[0].second))), "ok");
    // The second is now at the front; its catalog no longer describes the session, so it is
    // refused as stale, against the view the first produced.
    const ContentId second = run.h().proposed_event(queued[1].second);
    ASSERT_EQ(outcome(run.h().append(kinds::CompositionProposed{second})), "ok");
    journal::Decision d = run.h().refuse(second, queued[1].second, RefusalReason::Stale);
    // The refusal is made against the current view, the parked one, with that view's body size as
    // its bytes.
    d.before = run.h().view;
    d.bytes = kParkedBody.size();
    EXPECT_EQ(outcome(run.decide(d)), "ok");
  }
  {
    Composed run;
    const ContentId catalog = run.shown_catalog();
    auto queued = queue_two(run, catalog);
    journal::Submission changed = queued[0].second;
    // The queued proposal with one reason rewritten.
    changed.proposal.changes[0].reason = "another reason";
    const ContentId event = run.h().proposed_event(changed);
    ASSERT_EQ(outcome(run.h().append(kinds::CompositionProposed{event})), "ok");
    EXPECT_EQ(outcome(run.decide(run.h().accept(event, changed))),
              integrity_of("queued proposal substituted"));
  }
  {
    // Queued on a catalog that a continuation then continued, under an expected head its catalog
    // did not have.
    Composed run;
    const ContentId first = run.shown_catalog();
    journal::Proposal p = run.h().proposal({run.h().change(ChangeAction::Park, run.at(1))});
    // An expected head set to the latest request's id.
    p.expected_head = *run.h().latest_request;
    const ContentId q = run.h().put(run.h().queued(first, p));
    ASSERT_EQ(outcome(run.h().append(kinds::CompositionQueued{q})), "ok");
    const ContentId second = run.shown_catalog(
        run.h().extended(run.h().view, {run.h().entry_of(run.background)}), first);
    // The submission names the continuation as its catalog, while the queued record was made on
    // the first.
    journal::Submission sub = run.h().submission(second, p, q);
    const ContentId event = run.h().proposed_event(sub);
    ASSERT_EQ(outcome(run.h().append(kinds::CompositionProposed{event})), "ok");
    EXPECT_EQ(outcome(run.decide(run.h().refuse(event, sub, RefusalReason::Stale))),
              integrity_of("queued expected head substituted"));
  }
}

// --- Semantic pins -----------------------------------------------------------------------------

TEST(SemanticPins, OnlyPlainMessagesOfTheirRolesOriginMayBePinned) {
  const std::string invalid = integrity_of("invalid semantic pin snapshot");
  const std::string mismatch = integrity_of("semantic pin origin or envelope mismatch");
  struct Case {
    const char* what;
    std::function<journal::Pins(Composed&)> pins;
    std::string expected;
  };
  // The follow-up is an operator message, "rules" a system message the harness admitted.
  auto objective = [](Composed& r) {
    // The base pin set: an objective text and the follow-up as Objective.
    return journal::Pins{"finish the task", {{PinRole::Objective, r.at(3)}}};
  };
  // Adds one more role and event to the base set.
  auto with = [objective](PinRole role, std::function<ContentId(Composed&)> event) {
    return [objective, role, event](Composed& r) {
      journal::Pins p = objective(r);
      p.entries.emplace(role, event(r));
      return p;
    };
  };
  // Records the message in the current turn and returns its event, the newest of the view.
  auto admitted = [](json::Value message) {
    return [message](Composed& r) {
      EXPECT_EQ(outcome(r.s().record_messages({message})), "ok");
      return r.s().current_messages().back();
    };
  };
  // A message the harness writes through record_host_message, used as a pin target.
  auto host_note = [](Composed& r) {
    return r.s().record_host_message("the target", r.at(3)).value();
  };
  json::Value named = chat("user", "named");
  // A user message with a third member, name.
  named.as_object().emplace("name", json::Value(std::string("operator")));
  // A user message whose content is an array of parts, not a string.
  json::Value parts = object(
      {{"content", json::Value(json::Array{object({{"text", json::Value(std::string("x"))},
                                                   {"type", json::Value(std::string("text"))}})})},
       {"role", json::Value(std::string("user"))}});
  const std::vector<Case> cases = {
      {"the objective alone", objective, "ok"},
      {"an objective of 4096 bytes",
       [objective](Composed& r) {
         journal::Pins p = objective(r);
         p.objective.assign(4096, 'o');
         return p;
       },
       "ok"},
      {"an objective of 4097 bytes",
       [objective](Composed& r) {
         journal::Pins p = objective(r);
         p.objective.assign(4097, 'o');
         return p;
       },
       invalid},
      {"no objective text",
       [objective](Composed& r) {
         journal::Pins p = objective(r);
         p.objective.clear();
         return p;
       },
       invalid},
      {"no entries",
       [](Composed&) {
         return journal::Pins{"goal", {}};
       },
       invalid},
      {"no objective entry",
       [](Composed& r) {
         return journal::Pins{"goal", {{PinRole::SelectedTarget, r.at(3)}}};
       },
       invalid},
      {"an event never admitted",
       [](Composed&) {
         return journal::Pins{"goal", {{PinRole::Objective, codec::structured_cid_unchecked("x")}}};
       },
       integrity_of("pin event absent")},
      {"a target the harness wrote", with(PinRole::SelectedTarget, host_note), "ok"},
      {"facts the harness stated as a system message",
       with(PinRole::ObservedFacts, [](Composed& r) { return r.at(0); }), "ok"},
      {"the objective pinned again as the target",
       with(PinRole::SelectedTarget, [](Composed& r) { return r.at(3); }), mismatch},
      {"a target of operator origin",
       with(PinRole::SelectedTarget, [](Composed& r) { return r.background; }), mismatch},
      {"a system message as the target",
       with(PinRole::SelectedTarget, [](Composed& r) { return r.at(0); }), mismatch},
      {"a user message the harness wrote as facts", with(PinRole::ObservedFacts, host_note),
       mismatch},
      {"the latest operator message",
       with(PinRole::LatestOperator, [](Composed& r) { return r.background; }), mismatch},
      {"an objective message with a third member",
       [admitted, named](Composed& r) {
         return journal::Pins{"goal", {{PinRole::Objective, admitted(named)(r)}}};
       },
       mismatch},
      {"an objective message of content parts",
       [admitted, parts](Composed& r) {
         return journal::Pins{"goal", {{PinRole::Objective, admitted(parts)(r)}}};
       },
       mismatch},
  };
  for (const Case& c : cases) {
    Composed run;
    journal::Pins pins = c.pins(run);
    // Each pin set is appended on a fresh run; only the outcome is checked.
    EXPECT_EQ(outcome(run.h().append(kinds::SemanticPins{pins})), c.expected) << c.what;
  }
}

// Pinned events stay in every context: a request, a navigation catalog and a composed view that
// leave one out are refused.
TEST(SemanticPins, APinnedEventCannotBeLeftOut) {
  Composed run;
  const ContentId question = run.at(1);
  // The long question pinned as the objective.
  ASSERT_EQ(
      outcome(run.h().pin(journal::Pins{"answer the question", {{PinRole::Objective, question}}})),
      "ok");

  // A composition may not park it: the pinned question is required.
  const ContentId catalog = run.shown_catalog();
  auto [event, sub] = run.proposed(catalog, {run.h().change(ChangeAction::Park, question)});
  // The park is refused as RequiredInput, and that refusal itself is recorded.
  ASSERT_EQ(outcome(run.h().decide(run.h().refuse(event, sub, RefusalReason::RequiredInput))),
            "ok");

  // Nor a request or a navigation catalog; they record nothing of their own.
  std::vector<json::Value> without = Composed::conversation();
  // The conversation without the pinned question at position 1.
  without.erase(without.begin() + 1);
  const ContentId head = run.s().head();
  EXPECT_EQ(outcome(run.s().record_rendered_request(run.h().body, "openai", without)), kPinDropped);
  // The navigation catalog is refused with the same pin error, under a 1 << 20 byte budget.
  EXPECT_EQ(outcome(run.s().catalog(MessageList(without), 1 << 20)), kPinDropped);
  EXPECT_EQ(run.s().head(), head);
  EXPECT_FALSE(run.s().aborted());

  // Nor a recorded request, made however it was.
  journal::Projection dropped = run.h().projection(run.h().view);
  dropped.entries.erase(dropped.entries.begin() + 1);
  const ContentId projection = journal::store_projection(run.h().side, dropped).value();
  // Recording a projection that leaves the pin out is accepted; the refusal comes when a request
  // record names it.
  ASSERT_EQ(outcome(run.h().append(kinds::ProjectionRecorded{projection})), "ok");
  EXPECT_EQ(outcome(run.h().append(run.request_record(projection, std::nullopt))), kPinDropped);
}

// --- Binding a request -------------------------------------------------------------------------

// A request may carry a composition only while the decision is in force for it.
TEST(CompositionBinding, ARequestCarriesTheCompositionOnlyWhileItIsInForce) {
  struct Case {
    const char* what;
    std::function<void(Composed&)> then;  // after the decision, its bound request and the reply
    bool carried;
  };
  const std::vector<Case> cases = {
      // The reply moved the context, but the same turn asking for the same view still carries it.
      {"the same turn", [](Composed&) {}, true},
      {"new pins",
       [](Composed& r) {
         ASSERT_EQ(outcome(r.h().pin(journal::Pins{"goal", {{PinRole::Objective, r.at(2)}}})),
                   "ok");
       },
       false},
      {"a new turn",
       [](Composed& r) {
         r.s().start_turn();
         std::vector<json::Value> messages = r.h().view_messages();
         messages.push_back(chat("user", "next question"));
         ASSERT_EQ(outcome(r.s().record_messages(messages)), "ok");
         r.h().moved();
       },
       false},
      {"a request without it",
       [](Composed& r) {
         ASSERT_EQ(outcome(r.h().request({chat("user", "something else")})), "ok");
       },
       false},
  };
  // Each case composes, requests the composed view, records a reply, and then runs its own step.
  for (const Case& c : cases) {
    Composed run;
    auto round = run.h().compose({run.h().change(ChangeAction::Park, run.at(1))});
    ASSERT_TRUE(round.ok()) << outcome(round);
    const ContentId view = run.h().view;
    auto bound = run.h().request(run.h().view_messages());
    ASSERT_TRUE(bound.ok()) << outcome(bound);
    ASSERT_EQ(outcome(run.s().record_reply(bound->id, "{}")), "ok");
    run.h().moved();
    c.then(run);
    // What a request of the composed view now carries, as the request path records it...
    auto again = run.s().record_rendered_request(run.h().body, "openai", [&] {
      std::vector<json::Value> out;
      for (const journal::Entry& e : run.h().projection(view).entries)
        out.push_back(run.h().message_of(e));
      return out;
    }());
    ASSERT_TRUE(again.ok()) << c.what << ": " << outcome(again);
    EXPECT_EQ(request_of(run.h(), again->id).composition.has_value(), c.carried) << c.what;
    // ... and a recorded request claiming otherwise.
    ASSERT_EQ(outcome(run.h().append(kinds::ProjectionRecorded{again->projection})), "ok")
        << c.what;
    // The claim opposite to what the request path gave: the decision where none was carried, none
    // where it was.
    std::optional<ContentId> claimed;
    if (!c.carried) claimed = round->decision;
    EXPECT_EQ(outcome(run.h().append(run.request_record(again->projection, claimed))),
              kBindingMismatch)
        << c.what;
  }
}

TEST(CompositionBinding, WithADecisionBoundOnlyItsViewMayBeRequested) {
  Composed run;
  ASSERT_TRUE(run.h().compose({run.h().change(ChangeAction::Park, run.at(1))}).ok());
  const ContentId head = run.s().head();
  // The same messages under another request template make another projection than the view.
  EXPECT_EQ(
      outcome(run.s().record_rendered_request(object({{"model", json::Value(std::string("n"))}}),
                                              "openai", run.h().view_messages())),
      kDiffersFromComposition);
  std::vector<json::Value> more = run.h().view_messages();
  // One message more than the composed view.
  more.push_back(chat("user", "one more"));
  EXPECT_EQ(outcome(run.s().record_rendered_request(run.h().body, "openai", more)),
            kDiffersFromComposition);
  EXPECT_EQ(run.s().head(), head);
  EXPECT_FALSE(run.s().aborted());
  // A recorded request naming no composition, or of another projection, while one is bound.
  ASSERT_EQ(outcome(run.h().append(kinds::ProjectionRecorded{run.h().view})), "ok");
  EXPECT_EQ(outcome(run.h().append(run.request_record(run.h().view, std::nullopt))),
            kBindingMismatch);
}

// --- Replaying a composed request --------------------------------------------------------------

// The chain a composed request rests on is read again when it is replayed; records that the
// verifier never accepted are refused for what they claim.
TEST(CompositionReplay, TheChainOfAComposedRequestIsCheckedAgain) {
  Composed run;
  const ContentId original = run.h().view;
  auto round = run.h().compose({run.h().change(ChangeAction::Park, run.at(1))});
  ASSERT_TRUE(round.ok()) << outcome(round);
  auto bound = run.h().request(run.h().view_messages());
  ASSERT_TRUE(bound.ok()) << outcome(bound);
  ComposingHost& h = run.h();
  const journal::RequestRecord request = request_of(h, bound->id);
  const journal::Decision decision =
      journal::decode_canonical_decision(h.side, round->decision).value();
  // A copy of the bound request naming another stored decision.
  auto naming = [&](const journal::Decision& d) {
    journal::RequestRecord r = request;
    r.composition = h.put(d);
    return r;
  };
  const std::string different = integrity_of("request names a refused or different composition");
  struct Case {
    const char* what;
    journal::RequestRecord request;
    std::string expected;
  };
  // Variants of the accepted decision, each changing one thing.
  journal::Decision refused = decision;
  refused.outcome = RefusalReason::NoProgress;
  journal::Decision elsewhere = decision;
  elsewhere.after = original;
  journal::Decision other_actor = decision;
  other_actor.actor = h.put(journal::Actor{"model-b", "harness-h"});
  // A proposal that claims the queued record but proposes otherwise.
  journal::Submission claimed = h.submission(
      round->catalog, h.proposal({h.change(ChangeAction::Park, run.at(2))}), round->queued);
  journal::Decision requeued = decision;
  requeued.proposal = h.proposed_event(claimed);
  // The request itself naming the original projection instead of the composed one.
  journal::RequestRecord other_projection = request;
  other_projection.projection = original;
  const std::vector<Case> cases = {
      {"as recorded", request, "ok"},
      {"a refused decision", naming(refused), different},
      {"a decision of another view", naming(elsewhere), different},
      {"a decision not made for its projection", other_projection, different},
      {"a decision of another actor", naming(other_actor),
       integrity_of("request composition attribution differs")},
      {"a proposal other than the one queued", naming(requeued),
       integrity_of("queued proposal differs from dispatched decision")},
  };
  for (const Case& c : cases) {
    // Each record is checked afresh; when it passes, it yields the bound request's body.
    auto replayed = check_dispatch_commitment(h.side, c.request);
    EXPECT_EQ(outcome(replayed), c.expected) << c.what;
    if (replayed.ok()) EXPECT_EQ(replayed.value(), bound->bytes());
  }
}

// --- A composed run for the Python tests --------------------------------------------------------

// Writes a run holding every composition record kind into $ZIRM_COMPOSED_RUN_DIR/run (a scratch
// directory when it is not set), with what a restorer needs in facts.json beside it: the head,
// the bound request, its body and the composed messages. tests/harness restores and replays it.
TEST(ComposedJournal, WritesARunHoldingEveryCompositionRecord) {
  TempDir scratch("zirm-composed");
  const char* env = std::getenv("ZIRM_COMPOSED_RUN_DIR");
  const std::string out = env != nullptr ? std::string(env) : scratch.path;
  const std::string dir = out + "/run";
  // create_directories reports false when the directory already exists, so an existing run
  // directory is also accepted.
  ASSERT_TRUE(std::filesystem::create_directories(dir) || std::filesystem::is_directory(dir));
  std::string facts;
  {
    auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir), {});
    ASSERT_TRUE(created.ok()) << outcome(created);
    Session& s = created.value();
    ComposingHost h(s, dir);
    s.start_turn();
    ASSERT_EQ(outcome(h.request(Composed::conversation())), "ok");
    const std::vector<journal::Entry> asked = h.projection(h.view).entries;
    // The follow-up is pinned before composing, so the run also holds a pin record.
    ASSERT_EQ(outcome(h.pin(
                  journal::Pins{"reply to the follow-up", {{PinRole::Objective, asked[3].event}}})),
              "ok");
    auto round = h.compose({h.change(ChangeAction::Park, asked[1].event)});
    ASSERT_TRUE(round.ok()) << outcome(round);
    const std::vector<json::Value> composed = h.view_messages();
    auto bound = h.request(composed);
    ASSERT_TRUE(bound.ok()) << outcome(bound);
    // The bound request names this decision, as the facts claim.
    ASSERT_EQ(request_of(h, bound->id).composition, round->decision);
    json::Object o;
    o.emplace("head", json::Value(codec::cid_text(s.head())));
    o.emplace("request", json::Value(codec::cid_text(bound->id)));
    o.emplace("decision", json::Value(codec::cid_text(round->decision)));
    o.emplace("body", json::Value(std::string(bound->bytes())));
    o.emplace("messages", json::Value(json::Array(composed)));
    facts = json::to_text(json::Value(std::move(o)));
  }  // releases the run's writer lock
  // Written after the block, once the session is gone.
  std::ofstream(out + "/facts.json", std::ios::binary | std::ios::trunc) << facts;
  // The run directory has its heads entry.
  EXPECT_TRUE(std::filesystem::exists(dir + "/heads"));
}

}  // namespace
}  // namespace zirm::session
