// The verifier's checks of the composition records and semantic pins. A catalog is accepted only
// when it describes the session exactly as it stands, a page only when the catalog gives exactly
// its cards, a proposal only when it names what pages have shown, and a decision only when the
// proposal, evaluated again here, gives exactly its outcome, view, size and elisions. Nothing a
// composing host wrote is taken on its word: every record is read back from the store.
#include <algorithm>

#include "codec/cid.h"
#include "common/utf8.h"
#include "composition/composition.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "verify/internal/checks.h"
#include "verify/internal/units.h"

namespace zirm::verify {

using frame::EventKind;
using frame::Origin;
using journal::PinRole;
namespace kinds = journal::kinds;

namespace {

// Byte bounds on the free texts a composing host writes: the actor's model and harness names, each
// change's reason, and the pinned objective. Each one is checked together with a refusal of empty
// text.
constexpr size_t kMaxActorBytes = 4096;
constexpr size_t kMaxReasonBytes = 4096;
constexpr size_t kMaxObjectiveBytes = 4096;

// Both actor texts must be non-empty and at most kMaxActorBytes long. For example, a 4097-byte
// model name fails, and so does an empty harness name.
bool actor_texts_fit(const journal::Actor& actor) {
  auto fits = [](const std::string& text) {
    return !text.empty() && text.size() <= kMaxActorBytes;
  };
  return fits(actor.model) && fits(actor.harness);
}

// Event identifiers of a projection's entries, in entry order and with repeats kept. Callers
// compare the result with s.turn_messages by order, or turn it into a parent set.
std::vector<ContentId> events_of(const std::vector<journal::Entry>& entries) {
  std::vector<ContentId> out;
  out.reserve(entries.size());
  for (const journal::Entry& e : entries) out.push_back(e.event);
  return out;
}

// The identifier a projection would be stored under, computed from its canonical encoding. A
// rebuilt continuation is compared with a catalog's recorded universe through this value, so both
// sides must use the same canonical form.
HResult<ContentId> structured_id_of(const journal::Projection& projection) {
  auto bytes = journal::to_canonical_projection(projection);
  if (!bytes.ok()) return err(HarnessError::from_codec(bytes.error()));
  return codec::structured_cid_unchecked(bytes.value());
}

// Loads the source material behind the event's payload and decodes it as a canonical submission.
// Store failures pass through unchanged, and decoding failures become harness codec errors.
HResult<journal::Submission> read_submission(store::SessionStore& store, const EventNode& event) {
  ZIRM_ASSIGN_OR_RETURN(auto material, store.load_source(event.payload.payload));
  auto submission = journal::decode_canonical_submission(*material);
  if (!submission.ok()) return err(HarnessError::from_codec(submission.error()));
  return std::move(submission).value();
}

// The body of the projection stored under `id`; its read and the renderer's failures pass through.
HResult<std::string> render_stored(store::SessionStore& store, const ContentId& id) {
  ZIRM_ASSIGN_OR_RETURN(journal::Projection projection,
                        journal::decode_canonical_projection(store, id));
  return render_projection(store, projection);
}

}  // namespace

// --- Catalogs ---

HResult<journal::Projection> check_catalog_continuation(SessionState& s, const ContentId& offered,
                                                        const journal::Projection& universe) {
  // Only a catalog already accepted into this session may be continued. A catalog that sits in the
  // store but was never journaled fails here as an access error.
  if (s.catalogs.count(offered) == 0) return err(HarnessError::access("offered catalog absent"));
  ZIRM_ASSIGN_OR_RETURN(journal::Catalog earlier,
                        journal::decode_canonical_catalog(s.store, offered));
  // Continuing is allowed only while the root, pin revision and pin snapshot are the same as when
  // the earlier catalog was made. Any pin change needs a fresh catalog instead.
  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> pins, pin_snapshot_id(s));
  if (earlier.root != s.active_root || earlier.pin_revision != s.pin_revision ||
      earlier.pins != pins) {
    return err(HarnessError::proposal("catalog pins changed"));
  }
  // The view the continuation extends: the earlier catalog's own before view while no decision
  // came after it, else the view of the decision that accepted a proposal answering it.
  ContentId base = earlier.before;
  // If the composition head has moved since the earlier catalog, the only move allowed is to an
  // accepted decision on that same catalog. A refusal, a decision on another catalog, or no head
  // at all fails with "catalog head changed".
  if (earlier.expected_head != s.composition_head) {
    auto decided =
        s.composition_head ? s.compositions.find(*s.composition_head) : s.compositions.end();
    if (decided == s.compositions.end() || decided->second.catalog != offered ||
        !std::holds_alternative<journal::Accepted>(decided->second.outcome)) {
      return err(HarnessError::proposal("catalog head changed"));
    }
    // An accepted decision that names no after view cannot supply a base, and this is treated as
    // an integrity failure.
    if (!decided->second.after) return err(integrity("accepted view absent"));
    base = *decided->second.after;
  }
  // The new universe must begin with exactly the base view's entries, in order. For example, a
  // 3-entry base and a 5-entry universe pass only if the first 3 entries are equal, and entries 4
  // and 5 are then the newly offered tail.
  ZIRM_ASSIGN_OR_RETURN(journal::Projection view, admit_composed_event(s, base));
  if (universe.entries.size() < view.entries.size() ||
      !std::equal(view.entries.begin(), view.entries.end(), universe.entries.begin())) {
    return err(HarnessError::proposal("catalog view is not an append-only continuation"));
  }
  ZIRM_ASSIGN_OR_RETURN(journal::Projection earlier_universe,
                        admit_composed_event(s, earlier.universe));
  // The continuation keeps the new universe's other fields, but its entries are the earlier
  // universe's entries followed by the tail after the view. The base view's entries themselves are
  // not appended again.
  journal::Projection continued = universe;
  continued.entries = std::move(earlier_universe.entries);
  std::set<ContentId> offered_events;
  for (const journal::Entry& e : continued.entries) offered_events.insert(e.event);
  for (size_t i = view.entries.size(); i < universe.entries.size(); ++i) {
    // An event in the tail that is already in the earlier universe, or that appears twice within
    // the tail, fails the record rather than being dropped.
    if (!offered_events.insert(universe.entries[i].event).second) {
      return err(integrity("continued occurrence repeated"));
    }
    continued.entries.push_back(universe.entries[i]);
  }
  return continued;
}

// Verifies a catalog record against the session as it stands. Only after every check passes does
// it add the catalog's identifier to s.catalogs, which pages, queued proposals and continuations
// all require.
HStatus check_composition_catalog(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::CompositionCatalog>(r);
  // Catalogs, proposals and decisions are all gated on ensure_tool_batch_complete before anything
  // is decoded.
  ZIRM_TRY(ensure_tool_batch_complete(s));
  ZIRM_ASSIGN_OR_RETURN(journal::Catalog catalog,
                        journal::decode_canonical_catalog(s.store, rec.catalog));
  ZIRM_ASSIGN_OR_RETURN(journal::CatalogPolicy policy,
                        journal::decode_canonical_budget(s.store, catalog.policy));
  // Both views are admitted through admit_composed_event, so their entries are read back from the
  // store rather than taken from the catalog's own fields.
  ZIRM_ASSIGN_OR_RETURN(journal::Projection before, admit_composed_event(s, catalog.before));
  ZIRM_ASSIGN_OR_RETURN(journal::Projection universe, admit_composed_event(s, catalog.universe));
  // The universe a catalog may offer: what it continues, else what the bound decision's catalog
  // offered (so that parked occurrences can come back), else exactly the context as it stands.
  ContentId expected_universe = catalog.before;
  // Precedence for the universe: an offered continuation comes first, then the catalog of the
  // bound decision, then the plain before view. With neither of the first two, the universe must
  // be identical to the before view.
  if (catalog.offered) {
    ZIRM_ASSIGN_OR_RETURN(journal::Projection continued,
                          check_catalog_continuation(s, *catalog.offered, universe));
    ZIRM_ASSIGN_OR_RETURN(expected_universe, structured_id_of(continued));
  } else if (const journal::Decision* bound = bound_composition(s)) {
    ZIRM_ASSIGN_OR_RETURN(journal::Catalog decided,
                          journal::decode_canonical_catalog(s.store, bound->catalog));
    expected_universe = decided.universe;
  }
  auto invalid = [] { return err(integrity("invalid composition catalog")); };
  // The catalog must be for this run and active root, made at the current composition head, and
  // answer the latest request.
  if (catalog.run != s.run || catalog.root != s.active_root ||
      catalog.expected_head != s.composition_head || s.latest_request != catalog.request) {
    return invalid();
  }
  ZIRM_ASSIGN_OR_RETURN(ContentId view, accepted_composition_view(s));
  // The before view must be the accepted composition view, a projection already recorded, and
  // exactly this turn's messages in order. The listed entries must equal the universe's and fit
  // max_catalog_entries, and both revisions must be current.
  if (catalog.before != view || s.recorded_projections.count(catalog.before) == 0 ||
      catalog.universe != expected_universe || events_of(before.entries) != s.turn_messages ||
      catalog.entries != universe.entries ||
      catalog.entries.size() > s.settings.max_catalog_entries ||
      catalog.context_revision != s.context_revision || catalog.pin_revision != s.pin_revision) {
    return invalid();
  }
  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> pins, pin_snapshot_id(s));
  // A zero byte budget is refused. Both views must share a template, renderer and field, so a
  // catalog cannot change how the context is rendered.
  if (catalog.pins != pins || policy.max_bytes == 0 || before.template_id != universe.template_id ||
      before.renderer != universe.renderer || before.field != universe.field) {
    return invalid();
  }
  // Matching snapshot identifiers are not taken alone: the stored pins are decoded and compared
  // with the session's pins, and a catalog naming pins while the session has none fails.
  if (catalog.pins) {
    ZIRM_ASSIGN_OR_RETURN(journal::Pins recorded,
                          journal::decode_canonical_objective(s.store, *catalog.pins));
    if (!s.pins || recorded != *s.pins) return err(integrity("catalog pin substitution"));
  }
  // check_semantic_pins runs against the before view's entries once all the catalog's own fields
  // have matched.
  ZIRM_TRY(check_semantic_pins(s, before.entries));
  // The catalog becomes usable only here, after every check above has succeeded.
  s.catalogs.insert(rec.catalog);
  return Unit{};
}

// --- Pages ---

HResult<journal::Page> check_catalog_offsets(SessionState& s, const ContentId& catalog_id,
                                             uint64_t offset, uint64_t count) {
  // A page may only be built from a catalog this session accepted.
  if (s.catalogs.count(catalog_id) == 0)
    return err(HarnessError::access("catalog outside session"));
  ZIRM_ASSIGN_OR_RETURN(journal::Catalog catalog,
                        journal::decode_canonical_catalog(s.store, catalog_id));
  ZIRM_ASSIGN_OR_RETURN(journal::Projection before, admit_composed_event(s, catalog.before));
  ZIRM_ASSIGN_OR_RETURN(journal::Projection inventory, admit_composed_event(s, catalog.universe));
  // Offsets count entries of the catalog's universe, not of its before view.
  const uint64_t size = inventory.entries.size();
  // The offset must name an existing inventory entry and the count must be positive. With 10
  // entries, offset 10 fails, while offset 9 with count 1 passes.
  if (offset >= size || count == 0)
    return err(HarnessError::proposal("catalog offset outside inventory"));
  ZIRM_ASSIGN_OR_RETURN(std::vector<json::Value> messages,
                        load_entry_messages(s.store, inventory.entries));
  ZIRM_ASSIGN_OR_RETURN(std::vector<TranscriptItem> items,
                        transcript_items(s, messages, inventory.entries));
  // end is min(size, offset + count), with the sum clamped at UINT64_MAX so a huge count cannot
  // wrap. For size 10 and offset 8, count 5 gives end 10 and no next_offset, while count 1 gives
  // end 9 and next_offset 9.
  const uint64_t end = std::min(size, offset > UINT64_MAX - count ? UINT64_MAX : offset + count);
  journal::Page page;
  page.catalog = catalog_id;
  page.expected_head = catalog.expected_head;
  page.offset = offset;
  if (end < size) page.next_offset = end;
  // Cards cover the half-open range [offset, end) of the inventory. They are built with the before
  // view's entries, so a card can reflect whether its occurrence is already in context.
  page.cards =
      composition_page_cards(inventory.entries, before.entries, items, messages, offset, end);
  return page;
}

// A page is accepted only when it equals the page the verifier rebuilds from its catalog at the
// same offset and card count. Its identifier is then filed under that catalog, for the
// offered-occurrence check in check_composition_queued.
HStatus check_composition_page(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::CompositionPage>(r);
  ZIRM_ASSIGN_OR_RETURN(journal::Page page, journal::decode_canonical_page(s.store, rec.page));
  auto substituted = [] { return err(integrity("substituted catalog page")); };
  // Refused before the catalog is read, so that a forged page cannot make the verifier build
  // more cards than a catalog may hold.
  if (page.cards.size() > s.settings.max_catalog_entries) return substituted();
  ZIRM_ASSIGN_OR_RETURN(journal::Page rebuilt,
                        check_catalog_offsets(s, page.catalog, page.offset, page.cards.size()));
  if (page != rebuilt) return substituted();
  s.pages_by_catalog[page.catalog].insert(rec.page);
  return Unit{};
}

// --- Queued and proposed proposals ---

HStatus check_composition_queued(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::CompositionQueued>(r);
  ZIRM_ASSIGN_OR_RETURN(journal::Queued queued,
                        journal::decode_canonical_queued(s.store, rec.queued));
  const journal::Proposal& proposal = queued.proposal;
  // The catalog must be in this session and the queued record not already queued. The actor texts
  // must fit, the changes must not exceed max_catalog_entries, and a queued proposal may not carry
  // an inverse.
  if (s.catalogs.count(queued.catalog) == 0 || s.queued_set.count(rec.queued) != 0 ||
      !actor_texts_fit(queued.actor) || proposal.changes.size() > s.settings.max_catalog_entries ||
      proposal.inverse) {
    return err(HarnessError::proposal("invalid model composition proposal"));
  }
  // A model may only name what the pages of its catalog have shown it.
  std::set<std::string> offered;
  // Collects the card identifiers, in text form, from every page recorded for this catalog. With
  // no pages the set stays empty, so any change is refused.
  if (auto pages = s.pages_by_catalog.find(queued.catalog); pages != s.pages_by_catalog.end()) {
    for (const ContentId& id : pages->second) {
      ZIRM_ASSIGN_OR_RETURN(journal::Page page, journal::decode_canonical_page(s.store, id));
      // Pages whose decoded catalog differs from the queued catalog contribute no cards.
      if (page.catalog != queued.catalog) continue;
      for (journal::Card& card : page.cards) offered.insert(std::move(card.cid));
    }
  }
  for (const journal::Change& c : proposal.changes) {
    // Occurrences are matched by their text identifier. A reason must still be non-empty after
    // trimming white space, and at most kMaxReasonBytes long.
    if (offered.count(codec::cid_text(c.occurrence)) == 0 || trim_white_space(c.reason).empty() ||
        c.reason.size() > kMaxReasonBytes) {
      return err(
          HarnessError::proposal("proposal requires offered occurrences and bounded reasons"));
    }
  }
  // Queue order is append order, and check_queued_proposal later lets a decision settle only the
  // front entry.
  s.queued.push_back(rec.queued);
  s.queued_set.insert(rec.queued);
  return Unit{};
}

HStatus check_composition_proposed(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::CompositionProposed>(r);
  ZIRM_TRY(ensure_tool_batch_complete(s));
  // The proposal event is admitted as a replayed event first, and its submission, actor and
  // catalog are then read back from the store.
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event));
  ZIRM_ASSIGN_OR_RETURN(journal::Submission submission, read_submission(s.store, event));
  ZIRM_ASSIGN_OR_RETURN(journal::Actor actor,
                        journal::decode_canonical_actor(s.store, submission.actor));
  ZIRM_ASSIGN_OR_RETURN(journal::Catalog catalog,
                        journal::decode_canonical_catalog(s.store, submission.catalog));
  ZIRM_ASSIGN_OR_RETURN(journal::Projection before, admit_composed_event(s, catalog.before));
  // The model's answer, given in exactly the context the catalog's before view shows.
  const frame::EventBody& body = event.payload;
  // The answer must come from the model as an observation with no sources, and its parents must be
  // exactly the set of events in the catalog's before view.
  if (s.catalogs.count(submission.catalog) == 0 || !actor_texts_fit(actor) ||
      body.origin != Origin::Model || body.kind.tag != EventKind::Tag::Observation ||
      !body.sources.empty() || event.parents != frame::make_cid_set(events_of(before.entries))) {
    return err(integrity("invalid composition proposal attribution"));
  }
  // The admitted event is indexed under the record's identifier, replacing any earlier entry
  // there. proposed_events later gates read_decided_proposal.
  s.events.insert_or_assign(rec.event, std::move(event));
  s.proposed_events.insert(rec.event);
  return Unit{};
}

// --- Decisions ---

HStatus check_queued_proposal(SessionState& s, const journal::Submission& submission,
                              const journal::Catalog& catalog) {
  // A submission that is not from the queue needs no queue check.
  if (!submission.queued) return Unit{};
  // The queue is strictly first-in first-out: naming any queued proposal other than the front one
  // fails, even if it is queued.
  if (s.queued.empty() || s.queued.front() != *submission.queued) {
    return err(integrity("queued proposal absent or reordered"));
  }
  ZIRM_ASSIGN_OR_RETURN(journal::Queued queued,
                        journal::decode_canonical_queued(s.store, *submission.queued));
  ZIRM_ASSIGN_OR_RETURN(journal::Actor actor,
                        journal::decode_canonical_actor(s.store, submission.actor));
  // The queued proposal may come from the submission's own catalog, or from the catalog that this
  // one continues. This lets a queued proposal survive one continuation.
  const bool same_catalog = (catalog.offered && *catalog.offered == queued.catalog) ||
                            queued.catalog == submission.catalog;
  if (queued.actor != actor || queued.proposal.changes != submission.proposal.changes ||
      queued.proposal.inverse != submission.proposal.inverse || !same_catalog) {
    return err(integrity("queued proposal substituted"));
  }
  ZIRM_ASSIGN_OR_RETURN(journal::Catalog queued_catalog,
                        journal::decode_canonical_catalog(s.store, queued.catalog));
  // Under a continuation, each expected head must match the catalog it was made against: the
  // queued one against its own catalog, the submission against the continuing one.
  if (catalog.offered && (queued.proposal.expected_head != queued_catalog.expected_head ||
                          submission.proposal.expected_head != catalog.expected_head)) {
    return err(integrity("queued expected head substituted"));
  }
  return Unit{};
}

namespace {

// The proposal a decision settles, as admitted, and the catalog it was made from.
struct DecidedProposal {
  // The submission as read back from the proposal event, and the catalog it names, decoded from
  // the store.
  journal::Submission submission;
  journal::Catalog catalog;
};

// Reads back the proposal `decision` settles: an admitted proposal event, stored as admitted.
HResult<DecidedProposal> read_decided_proposal(SessionState& s, const journal::Decision& decision) {
  // Only proposals admitted by check_composition_proposed can be decided.
  if (s.proposed_events.count(decision.proposal) == 0)
    return err(integrity("unadmitted composition proposal"));
  // The event stored under the proposal's identifier must hash to the same node identifier as the
  // event in the index, so the stored bytes are the ones admitted.
  ZIRM_ASSIGN_OR_RETURN(EventNode proposed,
                        journal::decode_canonical_event(s.store, decision.proposal));
  const EventNode* admitted = indexed(s, decision.proposal);
  if (admitted == nullptr) return err(integrity("proposal event absent"));
  if (frame::cid_of_node(proposed) != frame::cid_of_node(*admitted))
    return err(integrity("proposal substitution"));
  ZIRM_ASSIGN_OR_RETURN(journal::Submission submission, read_submission(s.store, proposed));
  // The actor is decoded only to require that it decodes. The value itself is not kept.
  ZIRM_TRY(journal::decode_canonical_actor(s.store, submission.actor));
  ZIRM_ASSIGN_OR_RETURN(journal::Catalog catalog,
                        journal::decode_canonical_catalog(s.store, submission.catalog));
  return DecidedProposal{std::move(submission), std::move(catalog)};
}

// Binding and state mismatches share one message, so callers see one cause for any context
// difference.
HStatus context_mismatch() { return err(integrity("composition decision context mismatch")); }

// The decision settles the proposal it names, in this run and root, at the current composition
// head, under the catalog's policy.
HStatus check_decision_binding(const SessionState& s, const journal::Decision& decision,
                               const DecidedProposal& decided) {
  // Only decision version 1 is accepted. Queue, catalog, actor and policy must all match what the
  // proposal and its catalog name.
  if (decision.queued != decided.submission.queued || decision.version != 1 ||
      decision.run != s.run || decision.root != s.active_root ||
      decision.expected_head != s.composition_head ||
      decision.catalog != decided.submission.catalog ||
      decision.actor != decided.submission.actor || decision.policy != decided.catalog.policy) {
    return context_mismatch();
  }
  return Unit{};
}

// The decision starts from the accepted view, at the current revisions and pins, and settles a
// proposal no decision settled before.
HStatus check_decision_state(SessionState& s, const journal::Decision& decision) {
  ZIRM_ASSIGN_OR_RETURN(ContentId view, accepted_composition_view(s));
  if (decision.before != view || decision.context_revision != s.context_revision ||
      decision.pin_revision != s.pin_revision) {
    return context_mismatch();
  }
  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> pins, pin_snapshot_id(s));
  // The objective reference is the session's pinned objective text, or empty when no pins are set.
  const std::optional<std::string> objective =
      s.pins ? std::optional<std::string>(s.pins->objective) : std::nullopt;
  // Besides matching pins and objective, a proposal that has already been decided cannot be
  // decided again.
  if (decision.pins != pins || decision.objective_ref != objective ||
      s.decided_proposals.count(decision.proposal) != 0) {
    return context_mismatch();
  }
  return Unit{};
}

// A refusal leaves the view as it was, `before_bytes` long, and records the cause the evaluation
// gave.
HStatus check_refusal(const journal::Decision& decision, journal::RefusalReason reason,
                      size_t before_bytes) {
  // The recorded outcome must be the same refusal reason the evaluation gave, with no after view
  // and no elisions. Its size must be the before body's length, so a 1200-byte before body
  // requires bytes == 1200.
  const auto* recorded = std::get_if<journal::RefusalReason>(&decision.outcome);
  if (recorded == nullptr || *recorded != reason || decision.after || !decision.elisions.empty() ||
      decision.bytes != before_bytes) {
    return err(integrity("refusal mutated the view or misreported its cause"));
  }
  return Unit{};
}

using DerivedUnits = std::vector<std::pair<ContentId, frame::RawUnit>>;

// What the view `after` leaves out of the context `before` it replaces must each stay re-readable
// through an elision unit over exactly that occurrence; the units, derived again, go to `units`.
HStatus check_elisions(SessionState& s, const journal::Decision& decision,
                       const journal::Projection& before, const journal::Projection& after,
                       DerivedUnits& units) {
  // Entries are matched by event, so an entry that keeps its event but changes its span still
  // counts as kept.
  std::set<ContentId> kept;
  for (const journal::Entry& e : after.entries) kept.insert(e.event);
  std::vector<const journal::Entry*> elided;
  // Elided entries are gathered in before-view order, and decision.elisions must match them
  // position by position.
  for (const journal::Entry& e : before.entries) {
    if (kept.count(e.event) == 0) elided.push_back(&e);
  }
  if (decision.elisions.size() != elided.size())
    return err(integrity("composition elision closure differs"));
  for (size_t k = 0; k < elided.size(); ++k) {
    const journal::Entry& e = *elided[k];
    const journal::Elision& d = decision.elisions[k];
    // The unit is derived again from its sources rather than read back as stored.
    ZIRM_ASSIGN_OR_RETURN(frame::RawUnit derived, derive_unit_from_sources(s, d.unit));
    ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(e.source));
    // Every event of the before view is in the index: the view was admitted above.
    auto minted = frame::raw_cids_of_split(frame::UnitOp::Elide, *material, e.span.start,
                                           e.span.end, indexed(s, e.event)->payload.root);
    // The split of the elided span, minted under the event's root, must hash to d.unit. Otherwise
    // the elision points at different material.
    if (!minted.ok()) return err(HarnessError::from_frame(minted.error()));
    // The derived unit is the one stored under d.unit, so its identifier is d.unit.
    if (d.occurrence != e.event || frame::cid_of_derivation(minted.value()) != d.unit) {
      return err(integrity("composition elision is not bound to its occurrence"));
    }
    // Units are only collected here; they enter s.units in record_decision once the whole decision
    // has passed.
    units.emplace_back(d.unit, std::move(derived));
  }
  return Unit{};
}

// An acceptance records the evaluation's `candidate` as its view, admitted into `after`, with its
// size and the elisions of what it leaves out of `before`.
HStatus check_acceptance(SessionState& s, const journal::Decision& decision,
                         const journal::Projection& candidate, const journal::Projection& before,
                         std::optional<journal::Projection>& after, DerivedUnits& units) {
  if (!decision.after) return err(integrity("accepted decision lacks its projection"));
  std::string after_body;
  // Admitting the after view also fills after_body, whose length is what the recorded byte size
  // must equal.
  ZIRM_ASSIGN_OR_RETURN(after, admit_composed_event(s, *decision.after, &after_body));
  // The recorded view must equal the evaluation's candidate entry for entry, so a host cannot swap
  // in a different selection of the same size.
  if (!std::holds_alternative<journal::Accepted>(decision.outcome) || *after != candidate ||
      decision.bytes != after_body.size()) {
    return err(integrity("composition candidate or budget was substituted"));
  }
  return check_elisions(s, decision, before, *after, units);
}

// Takes the checked decision `id` into the session: an accepted view becomes the context, the
// queued proposal it settles leaves the queue, and it becomes the composition head.
void record_decision(SessionState& s, const ContentId& id, journal::Decision& decision,
                     const std::optional<journal::Projection>& after, DerivedUnits& units) {
  // Only an acceptance changes the context. The turn and current messages both become the accepted
  // view's events, in order.
  if (after) {
    s.turn_messages = events_of(after->entries);
    s.current_messages = s.turn_messages;
    s.recorded_projections.insert(*decision.after);
    for (auto& [unit_id, unit] : units) s.units.insert_or_assign(unit_id, std::move(unit));
    s.current_composition = id;
  }
  // The queued proposal consumed is the queue's front (check_queued_proposal).
  if (decision.queued && !s.queued.empty() && s.queued.front() == *decision.queued) {
    // Removing the entry from both the deque and the set keeps the two in step for the duplicate
    // check in check_composition_queued.
    s.queued.pop_front();
    s.queued_set.erase(*decision.queued);
  }
  // The head moves for refusals as well, so a later catalog or decision must be made at this
  // decision.
  s.composition_head = id;
  s.decided_proposals.insert(decision.proposal);
  // The decision is moved into the map, so it must not be read after this line.
  s.compositions.insert_or_assign(id, std::move(decision));
}

}  // namespace

// The order matters. The proposal is read back first, then binding, state and queue are checked,
// and only then is it evaluated; nothing is recorded until record_decision.
HStatus check_composition(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::Composition>(r);
  ZIRM_TRY(ensure_tool_batch_complete(s));
  ZIRM_ASSIGN_OR_RETURN(journal::Decision decision,
                        journal::decode_canonical_decision(s.store, rec.decision));
  ZIRM_ASSIGN_OR_RETURN(DecidedProposal decided, read_decided_proposal(s, decision));
  ZIRM_TRY(check_decision_binding(s, decision, decided));
  ZIRM_TRY(check_decision_state(s, decision));
  ZIRM_TRY(check_queued_proposal(s, decided.submission, decided.catalog));
  // The proposal is evaluated again here, against the catalog it was made from. The recorded
  // outcome is only compared with this evaluation.
  ZIRM_ASSIGN_OR_RETURN(Evaluation evaluation,
                        evaluate_proposal(s, decided.catalog, decided.submission.proposal));
  std::string before_body;
  ZIRM_ASSIGN_OR_RETURN(journal::Projection before,
                        admit_composed_event(s, decision.before, &before_body));

  std::optional<journal::Projection> after;
  DerivedUnits units;
  // The branch follows the evaluation, not the recorded outcome. A decision recording acceptance
  // where evaluation refuses fails inside check_refusal.
  if (const auto* reason = std::get_if<journal::RefusalReason>(&evaluation)) {
    ZIRM_TRY(check_refusal(decision, *reason, before_body.size()));
  } else {
    ZIRM_TRY(check_acceptance(s, decision, std::get<journal::Projection>(evaluation), before, after,
                              units));
  }
  record_decision(s, rec.decision, decision, after, units);
  return Unit{};
}

// --- Semantic pins ---

HStatus check_semantic_pin_record(SessionState& s, const journal::JournalRecord& r) {
  const journal::Pins& pins = std::get<kinds::SemanticPins>(r).pins;
  // The objective text must be non-empty and within kMaxObjectiveBytes, and the snapshot must
  // contain an Objective role.
  if (pins.objective.empty() || pins.objective.size() > kMaxObjectiveBytes ||
      pins.entries.empty() || pins.entries.count(PinRole::Objective) == 0) {
    return err(integrity("invalid semantic pin snapshot"));
  }
  std::set<ContentId> pinned;
  for (const auto& [role, id] : pins.entries) {
    // Every pinned event must already be in the index. Its payload is then loaded as JSON and
    // checked as a message.
    const EventNode* event = indexed(s, id);
    if (event == nullptr) return err(integrity("pin event absent"));
    ZIRM_ASSIGN_OR_RETURN(json::Value message, load_json_material(s, event->payload.payload));
    // Only the objective, a target the harness selected and facts it observed may be pinned,
    // each as a plain {"content": text, "role": ...} message of the origin its role implies.
    const bool pinnable = role == PinRole::Objective || role == PinRole::SelectedTarget ||
                          role == PinRole::ObservedFacts;
    // The Objective must come from the operator and the other roles from the harness. Observed
    // facts speak as "system", while the other roles speak as "user".
    const Origin origin = role == PinRole::Objective ? Origin::Operator : Origin::Harness;
    const std::string_view speaker = role == PinRole::ObservedFacts ? "system" : "user";
    // Exactly two keys are allowed, so any extra field beyond role and content makes the message
    // not plain.
    bool plain = message.kind() == json::Value::Kind::Object && message.as_object().size() == 2;
    if (plain) {
      const json::Object& o = message.as_object();
      auto said = o.find("role");
      auto content = o.find("content");
      plain = said != o.end() && said->second.kind() == json::Value::Kind::String &&
              said->second.as_string() == speaker && content != o.end() &&
              content->second.kind() == json::Value::Kind::String;
    }
    // A role outside the three pinnable ones, the same event under two roles, a wrong origin or a
    // non-plain message all fail with one error.
    if (!pinnable || !pinned.insert(id).second || event->payload.origin != origin || !plain) {
      return err(integrity("semantic pin origin or envelope mismatch"));
    }
  }
  // The new snapshot replaces the old one and clears current_composition, so no composed view
  // stays current after a pin change.
  s.pins = pins;
  s.current_composition.reset();
  return Unit{};
}

// --- The chain a composed request rests on ---

HStatus check_composition_chain(store::SessionStore& store, const journal::RequestRecord& request) {
  // Works from the store alone, without session state, and checks that every record the request's
  // composition rests on can still be decoded or rendered.
  ZIRM_ASSIGN_OR_RETURN(journal::Decision decision,
                        journal::decode_canonical_decision(store, *request.composition));
  // The request may only rest on an accepted decision whose after view is the very projection the
  // request names.
  if (!std::holds_alternative<journal::Accepted>(decision.outcome) ||
      decision.after != request.projection) {
    return err(integrity("request names a refused or different composition"));
  }
  ZIRM_ASSIGN_OR_RETURN(journal::Catalog catalog,
                        journal::decode_canonical_catalog(store, decision.catalog));
  ZIRM_ASSIGN_OR_RETURN(EventNode proposed,
                        journal::decode_canonical_event(store, decision.proposal));
  ZIRM_ASSIGN_OR_RETURN(journal::Submission submission, read_submission(store, proposed));
  // The submission behind the decision must name the same catalog, actor and queued record, and
  // the decision's policy must be the catalog's.
  if (submission.catalog != decision.catalog || submission.actor != decision.actor ||
      submission.queued != decision.queued || decision.policy != catalog.policy) {
    return err(integrity("request composition attribution differs"));
  }
  if (submission.queued) {
    ZIRM_ASSIGN_OR_RETURN(journal::Queued queued,
                          journal::decode_canonical_queued(store, *submission.queued));
    ZIRM_ASSIGN_OR_RETURN(journal::Catalog queued_catalog,
                          journal::decode_canonical_catalog(store, queued.catalog));
    // Both views of the queued catalog must still render. The rendered bodies are discarded; only
    // a failure matters.
    ZIRM_TRY(render_stored(store, queued_catalog.before));
    ZIRM_TRY(render_stored(store, queued_catalog.universe));
    ZIRM_ASSIGN_OR_RETURN(journal::Actor actor,
                          journal::decode_canonical_actor(store, submission.actor));
    // The queued changes and actor must equal those the decision dispatched.
    if (queued.proposal.changes != submission.proposal.changes || queued.actor != actor) {
      return err(integrity("queued proposal differs from dispatched decision"));
    }
  }
  // When the catalog continues another, the continued catalog's universe must render too.
  if (catalog.offered) {
    ZIRM_ASSIGN_OR_RETURN(journal::Catalog continued,
                          journal::decode_canonical_catalog(store, *catalog.offered));
    ZIRM_TRY(render_stored(store, continued.universe));
  }
  // Each remaining referenced record must decode or render: actor, budget, before view, universe,
  // pins, and every elision unit derived again from its sources.
  ZIRM_TRY(journal::decode_canonical_actor(store, decision.actor));
  ZIRM_TRY(journal::decode_canonical_budget(store, decision.policy));
  ZIRM_TRY(render_stored(store, decision.before));
  ZIRM_TRY(render_stored(store, catalog.universe));
  if (decision.pins) ZIRM_TRY(journal::decode_canonical_objective(store, *decision.pins));
  for (const journal::Elision& e : decision.elisions)
    ZIRM_TRY(derive_unit_from_sources(store, e.unit));
  return Unit{};
}

}  // namespace zirm::verify
