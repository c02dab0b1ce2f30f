// The verifier's checks, one per record kind, and the reads they share. Not for use outside the
// verifier: verify.h is its face to the session. Each check refuses with the state untouched, or
// applies the record to the session's indexes.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_VERIFY_INTERNAL_CHECKS_H_
#define ZIRM_VERIFY_INTERNAL_CHECKS_H_

#include <cstdint>
#include <optional>

#include "codec/cid.h"
#include "composition/composition.h"
#include "composition/items.h"
#include "frame/event.h"
#include "journal/records.h"
#include "session_state/reads.h"
#include "session_state/state.h"
#include "store/session_store.h"
#include "verify/verify.h"

namespace zirm::verify {

// What the verifier takes from the session's state and its reads.
using frame::CidSet;
using frame::EventNode;
using journal::HarnessError;
using session_state::admitted_invocation;
using session_state::CallState;
using session_state::check_recorded_role;
using session_state::ensure_tool_batch_complete;
using session_state::ExecutionClass;
using session_state::indexed;
using session_state::integrity;
using session_state::load_entry_messages;
using session_state::load_json_material;
using session_state::load_material;
using session_state::parse_json_material;
using session_state::projected_event;
using session_state::read_root;
using session_state::render_projection;
using session_state::selected_span;
using session_state::stored_projection;
using session_state::stored_request;
using session_state::ToolInvocation;
using session_state::ToolReturnKind;
using session_state::VerifiedSpan;

// What the verifier takes from composition: the rules a request and a decision must meet.
using composition::accepted_composition_view;
using composition::admit_composed_event;
using composition::bound_composition;
using composition::check_provider_format;
using composition::check_request_binding;
using composition::check_semantic_pins;
using composition::composition_page_cards;
using composition::evaluate_proposal;
using composition::Evaluation;
using composition::kCompositionContextFormat;
using composition::pin_snapshot_id;
using composition::transcript_items;
using composition::TranscriptItem;

// The event the journal names, read back and re-admitted at the current position, its material
// loaded and verified (load_material) and, with `payload`, handed over there. Reads only.
HResult<EventNode> admit_replayed_event(SessionState& s, const ContentId& id,
                                        SharedBytes* payload = nullptr);

// What the verifier derives from the span `span` (the whole material when nullopt) of the material
// `source`, filed in s.verified_spans: the material loaded (load_material; its failures pass
// through), the span checked (Integrity "selected span is absent"), read as one JSON value
// (Integrity with the reader's message). Taken from s.verified_spans, without loading anything,
// when it holds that very span of that material: the material's identifier names its bytes.
// Valid until the check under way ends (VerifiedSpans::end_check).
HResult<const VerifiedSpan*> verified_span(SessionState& s, const ContentId& source,
                                           std::optional<frame::Span> span);
// verified_span of `material`, loaded and verified as the material `source` by the caller.
HResult<const VerifiedSpan*> derive_verified_span(SessionState& s, const ContentId& source,
                                                  SharedBytes material,
                                                  std::optional<frame::Span> span);
// An admitted event's material, in hand: when it reads as a provider message it is derived at once
// (derive_verified_span of the whole), so that the transcript, tool batch or projection naming it
// next reads it from s.verified_spans instead of the store; material that does not is left to
// whatever names it to refuse.
void keep_admitted_message(SessionState& s, const ContentId& source, const SharedBytes& material);
// The body a recorded projection renders to, as render_projection renders it, left as its pieces
// with the texts they view; each entry's span is derived by verified_span.
HResult<SessionState::RenderedProjection> render_verified(SessionState& s, const ContentId& id,
                                                          const journal::Projection& projection);

// The comparison of check_dispatch_commitment alone, for a body whose raw identifier is `body`.
HStatus check_commitment(const journal::RequestRecord& request, const ContentId& body);

// --- The tool records (tool_output, tool_batch, tool_call) ---

HStatus check_tool_output(SessionState& s, const journal::JournalRecord& r);
HStatus check_tool_batch(SessionState& s, const journal::JournalRecord& r);
HStatus check_tool_call(SessionState& s, const journal::JournalRecord& r);

// --- Elided and re-read material ---

HStatus check_unit(SessionState& s, const journal::JournalRecord& r);
HStatus check_packet(SessionState& s, const journal::JournalRecord& r);
HStatus check_retrieval(SessionState& s, const journal::JournalRecord& r);

// --- The composition records ---

// The universe a catalog continuing `offered` must have: `offered`'s universe, then the
// occurrences `universe` adds after the view it continues. Access "offered catalog absent";
// Proposal "catalog pins changed", "catalog head changed", "catalog view is not an append-only
// continuation"; Integrity "accepted view absent", "continued occurrence repeated"; reads and
// admissions pass through.
HResult<journal::Projection> check_catalog_continuation(SessionState& s, const ContentId& offered,
                                                        const journal::Projection& universe);

// The page a recorded catalog gives for `count` cards from `offset`. Access "catalog outside
// session"; Proposal "catalog offset outside inventory"; reads, admissions, message loading and
// the items' pin check pass through.
HResult<journal::Page> check_catalog_offsets(SessionState& s, const ContentId& catalog,
                                             uint64_t offset, uint64_t count);

// That a submission taken from the queue is the proposal at its front, as queued: Integrity
// "queued proposal absent or reordered", "queued proposal substituted", "queued expected head
// substituted"; reads pass through.
HStatus check_queued_proposal(SessionState& s, const journal::Submission& submission,
                              const journal::Catalog& catalog);

HStatus check_composition_queued(SessionState& s, const journal::JournalRecord& r);
HStatus check_composition_page(SessionState& s, const journal::JournalRecord& r);
HStatus check_composition_catalog(SessionState& s, const journal::JournalRecord& r);
HStatus check_composition_proposed(SessionState& s, const journal::JournalRecord& r);
HStatus check_composition(SessionState& s, const journal::JournalRecord& r);
// Replaces the pin snapshot and clears the current composition; the pin revision moves with the
// context revision in the verifier's common step.
HStatus check_semantic_pin_record(SessionState& s, const journal::JournalRecord& r);

// The chain of records a composed request rests on, read again from the store: its decision
// (Integrity "request names a refused or different composition"), the submission's attribution
// (Integrity "request composition attribution differs"), the queued proposal it came from
// (Integrity "queued proposal differs from dispatched decision"), and that every view, policy,
// objective and elision unit of it can still be read, rendered and derived.
HStatus check_composition_chain(store::SessionStore& store, const journal::RequestRecord& request);

}  // namespace zirm::verify

#endif  // ZIRM_VERIFY_INTERNAL_CHECKS_H_
