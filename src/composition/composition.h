// Model-driven composition of a request's context: a host offers a model a catalog of earlier
// material, page by page; the model proposes to include or park occurrences of it (or to undo an
// earlier decision); the harness decides the proposal by evaluating it, and an accepted decision
// fixes the view the next request must carry. Semantic pins name the few events every request
// context must keep whatever is composed.
//
// No operation of the session appends the composition records or semantic pins: a composing
// host appends them, and the journal verifier accepts each only once it describes the session
// exactly as it stands, re-reading every record it names from the store. The state they build
// (catalogs, pages, queued and proposed proposals, decisions, the pin snapshot) is then what
// requests, replay and the evaluation of later proposals consult.
//
// Not part of the public API; the session and the journal verifier (whose checks of the
// composition records are the only code that moves the composition state) use it. Every function
// here reads the session (and its store, whose read caches it may fill) and changes nothing.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_COMPOSITION_COMPOSITION_H_
#define ZIRM_COMPOSITION_COMPOSITION_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/cid.h"
#include "composition/items.h"
#include "journal/records.h"
#include "json/json.h"
#include "session_state/state.h"

namespace zirm::composition {

using journal::HarnessError;
using session_state::SessionState;

// --- Binding rules: what the session's composition state implies for a request ---

// Proposal "context omits a current semantic pin (possibly a stale revision)" unless every event
// of the pin snapshot is the event of some entry (any position, any role). Passes without a
// snapshot.
HStatus check_semantic_pins(const SessionState& s, const std::vector<journal::Entry>& entries);
// Whether the pin snapshot pins `event`.
bool is_pinned(const SessionState& s, const ContentId& event);

// The accepted decision awaiting its request while it is still in force: its root is the active
// root and its pin and context revisions the session's. nullptr otherwise. Valid until the
// compositions change.
const journal::Decision* bound_composition(const SessionState& s);

// The identifier of the projection that is the model's current view: the bound decision's view
// (Integrity "accepted composition has no view" without one), else the latest request's
// projection (Proposal "composition requires a recorded request" without one; the request
// record's read failures pass through).
HResult<ContentId> accepted_composition_view(SessionState& s);

// The composition a request over `projection` carries: the current composition when the bound
// decision's view is `projection` (Proposal "request differs from accepted composition" when a
// decision is bound and its view is another), or when the current decision, bound but for its
// context revision, has that view; none otherwise.
HResult<std::optional<ContentId>> check_request_matches_composition(const SessionState& s,
                                                                    const ContentId& projection);
// Proposal "request differs from accepted composition": the refusal of a request that, while a
// decision is bound, does not send exactly the decision's view (by its messages, as recording
// checks them before it stores anything, or by its projection).
HarnessError request_differs_from_composition();

// Integrity "request composition binding mismatch" unless the request record names exactly the
// composition its projection carries (check_request_matches_composition, whose refusal comes
// first).
HStatus check_request_binding(const SessionState& s, const journal::RequestRecord& request);

// Requests in this format ask a model to compose context: they neither set nor meet the provider
// format rule.
inline constexpr std::string_view kCompositionContextFormat = "composition-context-v1";
// The provider format rule, as recording and the verifier apply it: Access "provider format
// changed within the session" for a request of `format` in a session whose requests have another
// format (requests of kCompositionContextFormat neither set nor meet the rule).
HStatus check_provider_format(const SessionState& s, std::string_view format);

// The structured identifier of the pin snapshot's canonical record; none without a snapshot.
HResult<std::optional<ContentId>> pin_snapshot_id(const SessionState& s);

// --- Composed views ---

// The projection stored under `projection`, once it is proven to be made of whole, admitted,
// distinct message occurrences of this session that still pass the frame rules, and to render.
// Failures, first one wins: the typed read's; Integrity "composition source is not admitted";
// the event's read; Integrity with the frame rule's text; the root's and its material's reads;
// Integrity "composition substitutes or repeats an occurrence" (a stored event that differs from
// the admitted one, a source that is not the event's material, an event named twice); the
// source's read; Integrity "composition requires complete message occurrences"; the renderer's.
// The rendered body is kept in `rendered` when given.
HResult<journal::Projection> admit_composed_event(SessionState& s, const ContentId& projection,
                                                  std::string* rendered = nullptr);

// The view a proposal answering `catalog` produces, or the reason it is refused. Failures are
// inconsistent records: the admissions of the catalog's views and of an undone decision's view,
// the policy's and pin snapshot's reads, the binding rules', message loading, the pin check of
// the universe's items, rendering, and Integrity "inverse projection is outside its original
// occurrence universe".
using Evaluation = std::variant<journal::Projection, journal::RefusalReason>;
HResult<Evaluation> evaluate_proposal(SessionState& s, const journal::Catalog& catalog,
                                      const journal::Proposal& proposal);

// The cards of inventory positions [start, end): each position's event as text, whether its entry
// is missing from the before view, its item's `required` and `bytes`, and the first 96 characters
// of its message's compact JSON text. Every list must hold an element for each position of the
// range; none when end is not above start.
std::vector<journal::Card> composition_page_cards(const std::vector<journal::Entry>& inventory,
                                                  const std::vector<journal::Entry>& before,
                                                  const std::vector<TranscriptItem>& items,
                                                  const std::vector<json::Value>& messages,
                                                  uint64_t start, uint64_t end);

}  // namespace zirm::composition

#endif  // ZIRM_COMPOSITION_COMPOSITION_H_
