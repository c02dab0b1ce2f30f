// The operations every recording step of a session is built from: event admission, the journal
// append, and the matching of provider messages against admitted events; and what recording takes
// from the layers below it (the session's state, composition, the verifier). Not part of the
// public API; the session's .cc files share it.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_INTERNAL_RECORDING_H_
#define ZIRM_SESSION_INTERNAL_RECORDING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cid.h"
#include "composition/composition.h"
#include "composition/items.h"
#include "frame/event.h"
#include "journal/records.h"
#include "json/json.h"
#include "session_state/reads.h"
#include "session_state/run_lock.h"
#include "session_state/state.h"
#include "store/session_store.h"
#include "verify/retrieval.h"
#include "verify/verify.h"

namespace zirm::session {

// What recording takes from the session's state and its reads.
using codec::ContentId;
using frame::CidSet;
using frame::EventNode;
using journal::HarnessError;
using journal::HResult;
using journal::HStatus;
using session_state::aborted_error;
using session_state::acquire_writer_lock;
using session_state::admitted_invocation;
using session_state::CallState;
using session_state::Elapsed;
using session_state::ensure_tool_batch_complete;
using session_state::ensure_writer;
using session_state::ExecutionClass;
using session_state::indexed;
using session_state::integrity;
using session_state::kAbortedMessage;
using session_state::load_entry_messages;
using session_state::load_json_material;
using session_state::MessageAdmission;
using session_state::PreparedMessage;
using session_state::projected_event;
using session_state::SessionState;
using session_state::stored_projection;
using session_state::stored_request;
using session_state::ToolInvocation;
using session_state::ToolReturn;
using session_state::ToolReturnKind;
using session_state::write_head_entry;
using session_state::WriterIdentity;

// What recording takes from composition.
using composition::admit_composed_event;
using composition::bound_composition;
using composition::check_provider_format;
using composition::check_request_matches_composition;
using composition::check_selection;
using composition::check_semantic_pins;
using composition::harness_or_generated;
using composition::request_differs_from_composition;
using composition::ToolExchanges;
using composition::transcript_items;
using composition::TranscriptItem;

// What recording takes from the verifier: the check every append passes, the replay of a request,
// and the re-read's pages as the verifier reads them again.
using verify::check_dispatch_commitment;
using verify::quoted_page_events;
using verify::receipt_named_in_page;
using verify::resolve_retrieval;
using verify::Resolved;
using verify::ResolvedPart;
using verify::retrieval_page_view;
using verify::verify_journal_record;

// An event kind that carries nothing beyond its tag.
frame::EventKind kind_of_tag(frame::EventKind::Tag tag);

// Retains `bytes`, chooses the root, builds the body at the current journal position, applies
// the frame rules against the event index and stores the node. Does not index the event.
HResult<ContentId> admit_event(SessionState& s, frame::Origin origin, frame::EventKind kind,
                               std::string_view bytes, CidSet parents, CidSet sources,
                               uint32_t depth);

// admit_event for material already retained under `payload`.
HResult<ContentId> admit_retained_event(SessionState& s, frame::Origin origin,
                                        frame::EventKind kind, const ContentId& payload,
                                        CidSet parents, CidSet sources, uint32_t depth);

// A user or tool message recorded on `parent` as a harness intervention and appended to the turn's
// messages (Session::record_host_envelope).
HResult<ContentId> record_envelope(SessionState& s, const json::Value& message,
                                   const ContentId& parent);

// The single way a record enters the journal; any failure from the writer check on aborts.
HStatus append_record(SessionState& s, journal::JournalRecord record);

// A provider message as the transcript matches and admits it (PreparedMessage). Pure; no store is
// touched.
PreparedMessage prepare_message(const json::Value& message);
std::vector<PreparedMessage> prepare_messages(const std::vector<json::Value>& messages);

// One entry per message, each naming the admitted event that carries its bytes; unseen messages
// are admitted and journaled on the spot.
HResult<std::vector<journal::Entry>> session_transcript(SessionState& s,
                                                        const std::vector<json::Value>& messages);
// The same for messages already prepared; their texts are shared with the store.
HResult<std::vector<journal::Entry>> session_transcript(
    SessionState& s, const std::vector<PreparedMessage>& messages);
// The messages of the current message list, read back from the store.
HResult<std::vector<json::Value>> restored_messages(SessionState& s);

}  // namespace zirm::session

#endif  // ZIRM_SESSION_INTERNAL_RECORDING_H_
