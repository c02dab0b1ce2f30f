// The rules that tie requests to the session's composition state, the admission of composed
// views, the evaluation of a model's proposal, and the cards of a catalog's pages.
#include "composition/composition.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "codec/cid.h"
#include "common/utf8.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "render/render.h"
#include "session_state/reads.h"

namespace zirm::composition {

using frame::EventNode;
using journal::RefusalReason;
using session_state::indexed;
using session_state::integrity;
using session_state::load_entry_messages;
using session_state::read_root;
using session_state::render_projection;

namespace {

// A change's reason may be at most this many bytes.
constexpr size_t kMaxReasonBytes = 4096;
// Page card previews keep this many characters of a message's JSON text.
constexpr size_t kPreviewCharacters = 96;

// Orders entries by every field, so an ordered set treats two entries as the same only when event,
// source, role and both span ends all match.
bool entry_less(const journal::Entry& a, const journal::Entry& b) {
  return std::tie(a.event, a.source, a.role, a.span.start, a.span.end) <
         std::tie(b.event, b.source, b.role, b.span.start, b.span.end);
}

// The first `characters` characters of JSON text, which is valid UTF-8: every byte that is not a
// continuation byte starts a character.
std::string_view first_characters(std::string_view text, size_t characters) {
  size_t seen = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // Returns the bytes before the character that would be one too many: with characters 2, "aéb"
    // gives "aé". A shorter text comes back whole.
    if (seen == characters) return text.substr(0, at);
    ++seen;
  }
  return text;
}

}  // namespace

// --- Binding rules ---

bool is_pinned(const SessionState& s, const ContentId& event) {
  // Whether `event` is the event of any pin role; no pins means nothing is pinned.
  if (!s.pins) return false;
  for (const auto& [role, pinned] : s.pins->entries) {
    if (pinned == event) return true;
  }
  return false;
}

HStatus check_semantic_pins(const SessionState& s, const std::vector<journal::Entry>& entries) {
  if (!s.pins || s.pins->entries.empty()) return Unit{};
  // At most one event per pin role, so the snapshot is tiny and each entry is compared with it.
  std::vector<char> kept(s.pins->entries.size(), 0);
  for (const journal::Entry& e : entries) {
    size_t k = 0;
    for (const auto& [role, pinned] : s.pins->entries) kept[k++] |= pinned == e.event;
  }
  if (std::find(kept.begin(), kept.end(), 0) != kept.end()) {
    return err(
        HarnessError::proposal("context omits a current semantic pin (possibly a stale revision)"));
  }
  return Unit{};
}

// The current composition decision, but only while its root, pin revision and context revision all
// still equal the session's; a missing id or a changed state gives null, which callers treat as no
// binding.
const journal::Decision* bound_composition(const SessionState& s) {
  if (!s.current_composition) return nullptr;
  auto it = s.compositions.find(*s.current_composition);
  if (it == s.compositions.end()) return nullptr;
  const journal::Decision& d = it->second;
  if (d.root != s.active_root || d.pin_revision != s.pin_revision ||
      d.context_revision != s.context_revision) {
    return nullptr;
  }
  return &d;
}

HResult<ContentId> accepted_composition_view(SessionState& s) {
  // A bound decision's output view comes first; without one the view is the projection of the
  // latest recorded request, which must then exist.
  if (const journal::Decision* bound = bound_composition(s)) {
    if (!bound->after) return err(integrity("accepted composition has no view"));
    return *bound->after;
  }
  if (!s.latest_request)
    return err(HarnessError::proposal("composition requires a recorded request"));
  ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord request,
                        journal::decode_canonical_request_record(s.store, *s.latest_request));
  return request.projection;
}

HResult<std::optional<ContentId>> check_request_matches_composition(const SessionState& s,
                                                                    const ContentId& projection) {
  // Gives the composition id a request for `projection` carries: a bound decision requires its
  // exact view, an unbound current decision counts only when its view, root and pin revision still
  // match, and otherwise none is carried.
  if (const journal::Decision* bound = bound_composition(s)) {
    if (bound->after != projection) return err(request_differs_from_composition());
    return s.current_composition;
  }
  if (!s.current_composition) return std::optional<ContentId>();
  auto it = s.compositions.find(*s.current_composition);
  // The context revision is not compared here: a request repeating the view its composition
  // produced still carries it once the context has moved on within the same root and pins.
  if (it != s.compositions.end() && it->second.after == projection &&
      it->second.root == s.active_root && it->second.pin_revision == s.pin_revision) {
    return s.current_composition;
  }
  return std::optional<ContentId>();
}

HStatus check_request_binding(const SessionState& s, const journal::RequestRecord& request) {
  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> carried,
                        check_request_matches_composition(s, request.projection));
  // Fails both ways: a request naming a composition the state does not carry, or omitting one it
  // does.
  if (carried != request.composition) return err(integrity("request composition binding mismatch"));
  return Unit{};
}

HarnessError request_differs_from_composition() {
  return HarnessError::proposal("request differs from accepted composition");
}

HStatus check_provider_format(const SessionState& s, std::string_view format) {
  // With no format recorded any format passes; once one is recorded, only it or the composition
  // context format passes.
  if (s.provider_format && format != kCompositionContextFormat && format != *s.provider_format)
    return err(HarnessError::access("provider format changed within the session"));
  return Unit{};
}

HResult<std::optional<ContentId>> pin_snapshot_id(const SessionState& s) {
  if (!s.pins) return std::optional<ContentId>();
  // The snapshot's id is the structured content id of the pins' canonical encoding, so equal pin
  // sets give equal ids; an encoding failure becomes a codec error.
  auto bytes = journal::to_canonical_objective(*s.pins);
  if (!bytes.ok()) return err(HarnessError::from_codec(bytes.error()));
  return std::optional<ContentId>(codec::structured_cid_unchecked(bytes.value()));
}

// --- Composed views ---

HResult<journal::Projection> admit_composed_event(SessionState& s, const ContentId& id,
                                                  std::string* rendered) {
  // Each entry must name an indexed event whose stored node passes admission against the index,
  // whose root reads, which equals the indexed node, whose source is its payload, which appears
  // once, and whose span covers its whole source. The rendering is built even when `rendered` is
  // null, so a projection that cannot render is refused as well.
  ZIRM_ASSIGN_OR_RETURN(journal::Projection projection,
                        journal::decode_canonical_projection(s.store, id));
  std::unordered_set<ContentId, codec::ContentIdHash> named;
  named.reserve(projection.entries.size());
  for (const journal::Entry& e : projection.entries) {
    const EventNode* admitted = indexed(s, e.event);
    if (admitted == nullptr) return err(integrity("composition source is not admitted"));
    ZIRM_ASSIGN_OR_RETURN(EventNode stored, journal::decode_canonical_event(s.store, e.event));
    auto checked = frame::admit_event_node(
        stored, [&s](const ContentId& p) { return indexed(s, p); },
        frame::Resolution::ContentAddressed);
    if (!checked.ok()) return err(HarnessError::from_frame(checked.error()));
    ZIRM_TRY(read_root(s, stored.payload.root));
    if (stored != *admitted || e.source != stored.payload.payload ||
        !named.insert(e.event).second) {
      return err(integrity("composition substitutes or repeats an occurrence"));
    }
    ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(e.source));
    if (e.span.start != 0 || e.span.end != material->size()) {
      return err(integrity("composition requires complete message occurrences"));
    }
  }
  ZIRM_ASSIGN_OR_RETURN(std::string body, render_projection(s.store, projection));
  if (rendered != nullptr) *rendered = std::move(body);
  return projection;
}

// --- Proposal evaluation ---

namespace {

// The accepted view, when the catalog still describes the session as it stands and both it and
// the proposal saw the current composition head; nothing when they are stale.
HResult<std::optional<ContentId>> current_view(SessionState& s, const journal::Catalog& catalog,
                                               const journal::Proposal& proposal) {
  const std::optional<ContentId> stale;
  // Any mismatch returns nothing rather than an error; only the pin snapshot and the view lookup
  // can fail outright.
  if (catalog.run != s.run || catalog.root != s.active_root ||
      catalog.context_revision != s.context_revision || catalog.pin_revision != s.pin_revision) {
    return stale;
  }
  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> pins, pin_snapshot_id(s));
  if (catalog.pins != pins) return stale;
  if (s.composition_head != catalog.expected_head ||
      proposal.expected_head != catalog.expected_head) {
    return stale;
  }
  ZIRM_ASSIGN_OR_RETURN(ContentId view, accepted_composition_view(s));
  // The catalog must also have been built from this very view and from the latest request.
  if (view != catalog.before || s.latest_request != catalog.request) return stale;
  return std::optional<ContentId>(std::move(view));
}

bool asks_for_summary(const journal::Proposal& proposal) {
  for (const journal::Change& c : proposal.changes) {
    if (c.action == journal::ChangeAction::Summarise) return true;
  }
  return false;
}

// Applies `changes` to `included`, the occurrences a view holds: each change names an occurrence
// the universe offers, once, with a bounded reason, and includes one not yet included or removes
// one that is. Gives why the changes are refused, if they are.
std::optional<RefusalReason> change_selection(const std::vector<journal::Change>& changes,
                                              const journal::Projection& universe,
                                              std::set<ContentId>& included) {
  std::set<ContentId> offered;
  for (const journal::Entry& e : universe.entries) offered.insert(e.event);
  std::set<ContentId> seen;
  for (const journal::Change& c : changes) {
    // Each change is checked in this order: repeated occurrence, blank or oversized reason,
    // occurrence not offered, then a change that would leave the selection as it was. `included`
    // may already be altered when a later change is refused.
    if (!seen.insert(c.occurrence).second) return RefusalReason::InvalidChange;
    // A reason of only white space counts as empty.
    if (trim_white_space(c.reason).empty() || c.reason.size() > kMaxReasonBytes) {
      return RefusalReason::InvalidChange;
    }
    if (offered.count(c.occurrence) == 0) return RefusalReason::InvalidChange;
    const bool in = included.count(c.occurrence) != 0;
    if (c.action == journal::ChangeAction::Include) {
      if (in) return RefusalReason::NoProgress;
      included.insert(c.occurrence);
    } else {
      if (!in) return RefusalReason::NoProgress;
      included.erase(c.occurrence);
    }
  }
  return std::nullopt;
}

// Sets `result` to `before` with the proposal's changes, its entries in the universe's order; or
// gives why the changes are refused.
std::optional<RefusalReason> apply_changes(const SessionState& s, const journal::Proposal& proposal,
                                           const journal::Projection& universe,
                                           const journal::Projection& before,
                                           journal::Projection& result) {
  // A proposal with more changes than the catalog may hold is refused before any change is
  // examined.
  if (proposal.changes.size() > s.settings.max_catalog_entries) return RefusalReason::InvalidChange;
  std::set<ContentId> included;
  for (const journal::Entry& e : before.entries) included.insert(e.event);
  if (auto refused = change_selection(proposal.changes, universe, included)) return refused;
  // Copying `before` keeps its renderer, field and template; only the entries are rebuilt, in
  // universe order: universe A, B, C with before C, A and B included gives A, B, C.
  result = before;
  result.entries.clear();
  for (const journal::Entry& e : universe.entries) {
    if (included.count(e.event) != 0) result.entries.push_back(e);
  }
  return std::nullopt;
}

// Sets `result` to the view before the accepted decision the proposal undoes, which must have
// produced the current `view` under the catalog's root, revisions, pins and policy; or gives why
// the undoing is refused.
HResult<std::optional<RefusalReason>> undo_decision(SessionState& s,
                                                    const journal::Catalog& catalog,
                                                    const journal::Proposal& proposal,
                                                    const ContentId& view,
                                                    journal::Projection& result) {
  // Called only with proposal.inverse set. An unknown decision is an invalid change, while changes
  // sent along with an undo are stale.
  auto undone = s.compositions.find(*proposal.inverse);
  if (undone == s.compositions.end()) return std::make_optional(RefusalReason::InvalidChange);
  if (!proposal.changes.empty()) return std::make_optional(RefusalReason::Stale);
  const journal::Decision& d = undone->second;
  // The undone decision must be accepted and must have produced exactly the current view under the
  // catalog's root, revisions, pins and policy.
  if (!std::holds_alternative<journal::Accepted>(d.outcome) || d.after != view ||
      d.root != catalog.root || d.context_revision != catalog.context_revision ||
      d.pin_revision != catalog.pin_revision || d.pins != catalog.pins ||
      d.policy != catalog.policy) {
    return std::make_optional(RefusalReason::Stale);
  }
  // The earlier view is admitted again in full, so an undone view passes the same checks as any
  // composed one.
  ZIRM_ASSIGN_OR_RETURN(result, admit_composed_event(s, d.before));
  return std::optional<RefusalReason>();
}

// A view may only be rearranged within the occurrences its catalog offered, under the same
// renderer and template; an undone decision's view is held to the same universe.
bool outside_universe(const journal::Projection& result, const journal::Projection& before,
                      const journal::Projection& universe) {
  std::set<journal::Entry, decltype(&entry_less)> offered_entries(
      universe.entries.begin(), universe.entries.end(), &entry_less);
  // Entries are compared whole through entry_less, so an entry with the same event but another
  // role or span is outside. A result from apply_changes copies universe entries and before's
  // fields, so only an undone view can fail here.
  bool outside = result.renderer != before.renderer || result.field != before.field ||
                 result.template_id != before.template_id;
  for (const journal::Entry& e : result.entries) outside = outside || offered_entries.count(e) == 0;
  return outside;
}

// Why the view's selection of the universe's items is refused, if it is: it passes the budget,
// or leaves out an item that must stay.
HResult<std::optional<RefusalReason>> selection_refusal(SessionState& s,
                                                        const journal::Projection& universe,
                                                        const journal::Projection& result,
                                                        uint64_t max_bytes) {
  // The items describe the whole universe and the selection is the result's events; a budget
  // failure becomes Capacity and a proposal failure RequiredInput, while any other failure is
  // returned as an error.
  ZIRM_ASSIGN_OR_RETURN(std::vector<json::Value> messages,
                        load_entry_messages(s.store, universe.entries));
  ZIRM_ASSIGN_OR_RETURN(std::vector<TranscriptItem> items,
                        transcript_items(s, messages, universe.entries));
  std::vector<ContentId> selection;
  selection.reserve(result.entries.size());
  for (const journal::Entry& e : result.entries) selection.push_back(e.event);
  if (auto fits = check_selection(items, selection, max_bytes); !fits.ok()) {
    switch (fits.error().kind) {
      case HarnessError::Kind::Budget:
        return std::make_optional(RefusalReason::Capacity);
      case HarnessError::Kind::Proposal:
        return std::make_optional(RefusalReason::RequiredInput);
      default:
        return err(std::move(fits).error());
    }
  }
  return std::optional<RefusalReason>();
}

}  // namespace

HResult<Evaluation> evaluate_proposal(SessionState& s, const journal::Catalog& catalog,
                                      const journal::Proposal& proposal) {
  // The universe, the before view, the policy and the pins are decoded first, and a failure there
  // is an error, not a refusal.
  ZIRM_ASSIGN_OR_RETURN(journal::Projection universe, admit_composed_event(s, catalog.universe));
  ZIRM_ASSIGN_OR_RETURN(journal::Projection before, admit_composed_event(s, catalog.before));
  ZIRM_ASSIGN_OR_RETURN(journal::CatalogPolicy policy,
                        journal::decode_canonical_budget(s.store, catalog.policy));
  if (catalog.pins) ZIRM_TRY(journal::decode_canonical_objective(s.store, *catalog.pins));

  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> view, current_view(s, catalog, proposal));
  if (!view) return Evaluation(RefusalReason::Stale);
  // A summarising change is refused before anything is applied, even when the other changes are
  // valid.
  if (asks_for_summary(proposal)) return Evaluation(RefusalReason::Unsupported);

  journal::Projection result;
  std::optional<RefusalReason> refused;
  if (!proposal.inverse) {
    refused = apply_changes(s, proposal, universe, before, result);
  } else {
    ZIRM_ASSIGN_OR_RETURN(refused, undo_decision(s, catalog, proposal, *view, result));
  }
  if (refused) return Evaluation(*refused);
  // The comparison covers the whole projection, so an undo whose earlier view equals the current
  // one makes no progress either.
  if (result == before) return Evaluation(RefusalReason::NoProgress);
  if (outside_universe(result, before, universe))
    return err(integrity("inverse projection is outside its original occurrence universe"));

  // The selection check comes before rendering, and the rendered body is then held to max_bytes
  // too, so a view can be refused for capacity at either step.
  ZIRM_ASSIGN_OR_RETURN(refused, selection_refusal(s, universe, result, policy.max_bytes));
  if (refused) return Evaluation(*refused);
  ZIRM_ASSIGN_OR_RETURN(std::string body, render_projection(s.store, result));
  if (body.size() > policy.max_bytes) return Evaluation(RefusalReason::Capacity);
  return Evaluation(std::move(result));
}

// --- Page cards ---

std::vector<journal::Card> composition_page_cards(const std::vector<journal::Entry>& inventory,
                                                  const std::vector<journal::Entry>& before,
                                                  const std::vector<TranscriptItem>& items,
                                                  const std::vector<json::Value>& messages,
                                                  uint64_t start, uint64_t end) {
  std::vector<journal::Card> cards;
  // An empty or reversed range gives no cards.
  if (end <= start) return cards;
  std::set<journal::Entry, decltype(&entry_less)> shown(before.begin(), before.end(), &entry_less);
  cards.reserve(end - start);
  // i indexes inventory, items and messages alike, so all three must hold at least `end` elements
  // in the same order.
  for (uint64_t i = start; i < end; ++i) {
    journal::Card card;
    card.cid = codec::cid_text(inventory[i].event);
    // A card is parked when its whole entry is not in the before view.
    card.parked = shown.count(inventory[i]) == 0;
    card.required = items[i].required;
    card.bytes = items[i].bytes;
    // The preview is cut by characters in the message's JSON text, which first_characters relies
    // on being valid UTF-8.
    card.preview = std::string(first_characters(json::to_text(messages[i]), kPreviewCharacters));
    cards.push_back(std::move(card));
  }
  return cards;
}

}  // namespace zirm::composition
