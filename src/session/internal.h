// The operations every recording step of a session is built from: event admission, the journal
// append, the verifier and the views its indexes give, and the matching of provider messages
// against admitted events. Not part of the public API; the session's .cc files share it.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_INTERNAL_H_
#define ZIRM_SESSION_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cid.h"
#include "common/function_ref.h"
#include "composition/composition.h"
#include "composition/items.h"
#include "frame/event.h"
#include "journal/records.h"
#include "json/json.h"
#include "session_state/reads.h"
#include "session_state/run_lock.h"
#include "session_state/state.h"
#include "store/session_store.h"

namespace zirm::session {

// What recording takes from the session's state and its reads.
using codec::ContentId;
using frame::CidSet;
using frame::EventNode;
using journal::HarnessError;
using journal::HResult;
using journal::HStatus;
using session_state::acquire_writer_lock;
using session_state::admitted_invocation;
using session_state::CallState;
using session_state::ExecutionClass;
using session_state::aborted_error;
using session_state::ensure_tool_batch_complete;
using session_state::Elapsed;
using session_state::ensure_writer;
using session_state::indexed;
using session_state::integrity;
using session_state::kAbortedMessage;
using session_state::load_entry_messages;
using session_state::load_json_material;
using session_state::load_selected_spans;
using session_state::MessageAdmission;
using session_state::PreparedMessage;
using session_state::read_root;
using session_state::render_projection;
using session_state::SessionState;
using session_state::SpanOf;
using session_state::stored_projection;
using session_state::ToolInvocation;
using session_state::ToolReturn;
using session_state::ToolReturnKind;
using session_state::VerifiedSpan;
using session_state::VerifiedSpans;
using session_state::write_head_entry;
using session_state::WriterIdentity;

// What recording takes from composition.
using composition::accepted_composition_view;
using composition::admit_composed_event;
using composition::bound_composition;
using composition::check_request_binding;
using composition::check_request_matches_composition;
using composition::check_selection;
using composition::check_semantic_pins;
using composition::composition_page_cards;
using composition::evaluate_proposal;
using composition::Evaluation;
using composition::harness_or_generated;
using composition::kCompositionContextFormat;
using composition::pin_snapshot_id;
using composition::provider_format_differs;
using composition::ToolExchanges;
using composition::transcript_items;
using composition::TranscriptItem;

// An event kind that carries nothing beyond its tag.
frame::EventKind kind_of_tag(frame::EventKind::Tag tag);

// The verifier's checks of the tool records (tool_output, tool_batch, tool_call). Each refuses
// with the state untouched, or applies the record to the invocation table, the event index and
// the message lists.
HStatus check_tool_output(SessionState& s, const journal::JournalRecord& r);
HStatus check_tool_batch(SessionState& s, const journal::JournalRecord& r);
HStatus check_tool_call(SessionState& s, const journal::JournalRecord& r);

// Retains `bytes`, chooses the root, builds the body at the current journal position, applies
// the frame rules against the event index and stores the node. Does not index the event.
HResult<ContentId> admit_event(SessionState& s, frame::Origin origin, frame::EventKind kind,
                               std::string_view bytes, CidSet parents, CidSet sources,
                               uint32_t depth);

// admit_event for material already retained under `payload`.
HResult<ContentId> admit_retained_event(SessionState& s, frame::Origin origin, frame::EventKind kind,
                                        const ContentId& payload, CidSet parents, CidSet sources,
                                        uint32_t depth);

// A user or tool message recorded on `parent` as a harness intervention and appended to the turn's
// messages (Session::record_host_envelope).
HResult<ContentId> record_envelope(SessionState& s, const json::Value& message, const ContentId& parent);

// The single way a record enters the journal; any failure from the writer check on aborts.
HStatus append_record(SessionState& s, journal::JournalRecord record);

// Checks one journal record against the state and, when it passes, moves the indexes. `stored_as`
// is the identifier `node` is stored under.
HStatus verify_journal_record(SessionState& s, const journal::JournalNode& node, const ContentId& stored_as);

// What the verifier derives from the span `span` (the whole material when nullopt) of the material
// `source`, filed in `derived`: the material loaded (its failures pass through), the span checked
// (Integrity "selected span is absent"), read as one JSON value (Integrity with the reader's
// message). Taken from `derived` or s.verified_spans, without reading, when either holds that very
// span of that material: the material's identifier names its bytes.
HResult<const VerifiedSpan*> verified_span(SessionState& s, const ContentId& source, std::optional<frame::Span> span,
                                           VerifiedSpans& derived);
// The body a recorded projection renders to, as render_projection renders it, left as its pieces
// with the texts they view; each entry's span is derived by verified_span, and what was derived
// replaces s.verified_spans once the body is laid out.
HResult<SessionState::RenderedProjection> render_verified(SessionState& s, const ContentId& id,
                                                          const journal::Projection& projection);

// The event the journal names, read back and re-admitted at the current position. Reads only.
HResult<EventNode> admit_replayed_event(SessionState& s, const ContentId& id);

// The receipt a re-read page's JSON view names in its "retrieval" member, read off the text alone;
// nullopt when the text names none.
std::optional<ContentId> receipt_named_in_page(std::string_view text);
// The retrieval events of the page the receipt `receipt` filed (SessionState::retrieval_pages),
// when there is one and `is_view` holds for its JSON view as re_read returned it; else nullptr.
// Making the view again loads the page (its failures pass through).
HResult<const std::vector<ContentId>*> quoted_page_events(SessionState& s, const ContentId& receipt,
                                                          FunctionRef<bool(std::string_view view)> is_view);

// The rendered body of a stored request record, re-rendered and compared with what the record
// commits to; Integrity "request replay differs from dispatch commitment" when they differ. A
// request carrying a composition has its composition chain checked first (composition.h).
HResult<std::string> check_dispatch_commitment(store::SessionStore& store,
                                               const journal::RequestRecord& request);
// That comparison alone, for a body whose raw identifier is `body`.
HStatus check_commitment(const journal::RequestRecord& request, const ContentId& body);

// --- The verifier's checks of the composition records ---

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
HResult<journal::Page> check_catalog_offsets(SessionState& s, const ContentId& catalog, uint64_t offset,
                                             uint64_t count);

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

// A provider message as the transcript matches and admits it (PreparedMessage). Pure; no store is
// touched.
PreparedMessage prepare_message(const json::Value& message);
std::vector<PreparedMessage> prepare_messages(const std::vector<json::Value>& messages);

// One entry per message, each naming the admitted event that carries its bytes; unseen messages
// are admitted and journaled on the spot.
HResult<std::vector<journal::Entry>> session_transcript(SessionState& s,
                                                        const std::vector<json::Value>& messages);
// The same for messages already prepared; their texts are shared with the store.
HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<PreparedMessage>& messages);
// The messages of the current message list, read back from the store.
HResult<std::vector<json::Value>> restored_messages(SessionState& s);

}  // namespace zirm::session

#endif  // ZIRM_SESSION_INTERNAL_H_
