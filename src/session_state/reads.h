// The reads every layer over a session's state builds on: the failures every step may give, the
// event index, the tool batch gate, the read-back caches of roots and projections, and the
// material of recorded messages loaded, read as JSON and rendered. Recording, composition and the
// journal verifier share them.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_STATE_READS_H_
#define ZIRM_SESSION_STATE_READS_H_

#include <string>
#include <string_view>
#include <vector>

#include "codec/cid.h"
#include "frame/event.h"
#include "journal/records.h"
#include "json/json.h"
#include "session_state/state.h"
#include "store/session_store.h"

namespace zirm::session_state {

// The failures every recording step may give: Integrity with a fixed message, and Storage
// kAbortedMessage for a session that refuses work after a failed append.
inline HarnessError integrity(std::string_view message) {
  return HarnessError::integrity(std::string(message));
}
inline HarnessError aborted_error() { return HarnessError::storage(std::string(kAbortedMessage)); }

// The admitted event `id` names in the verifier's index, or nullptr.
const EventNode* indexed(const SessionState& s, const ContentId& id);
// The admitted event a projection's entry names (`id`): Integrity "projection names unadmitted
// event" when the index does not hold it.
HResult<const EventNode*> projected_event(const SessionState& s, const ContentId& id);

// The rules every reader of a projection's entries applies to the material an entry selects, on
// recording and on verifying alike. The bytes of `material` that `span` selects: Integrity
// "selected span is absent" unless the span lies within it.
HResult<std::string_view> selected_span(std::string_view material, frame::Span span);
// Integrity "recorded role differs from selected material" unless `role`, read from what the
// entry selects, is the role the entry records.
HStatus check_recorded_role(const journal::Entry& entry, std::string_view role);

// Storage kAbortedMessage once the session is aborted; Integrity "tool batch is incomplete; ..."
// while any admitted tool call still has an open provider slot.
HStatus ensure_tool_batch_complete(const SessionState& s);

// A copy of the invocation `id` names: Storage kAbortedMessage on an aborted session, Integrity
// "tool invocation is not admitted" when the table does not hold it.
HResult<ToolInvocation> admitted_invocation(const SessionState& s, const ContentId& id);

// The root record `id` names, read with the typed load, and its content material loaded and
// verified (load_material); the failures pass through. Every root read whole is kept (a record's
// identifier names its bytes), so that the events of one root read neither again. Valid for the
// session's life.
HResult<const frame::RootEvent*> read_root(SessionState& s, const ContentId& id);

// The projection stored under `id`, read with the typed load (its failures pass through), or the
// one last read under that identifier. Valid until the next call.
HResult<const journal::Projection*> stored_projection(SessionState& s, const ContentId& id);
// The request record stored under `id`, read with the typed load (its failures pass through), or
// the one last read under that identifier.
HResult<journal::RequestRecord> stored_request(SessionState& s, const ContentId& id);

// The material `id` names, verified: the bytes s.verified_spans holds under `id`, else the store's
// load_source (its failures pass through).
HResult<SharedBytes> load_material(SessionState& s, const ContentId& id);

// Material read as one JSON value (Integrity with the reader's message).
HResult<json::Value> parse_json_material(std::string_view bytes);
// The verified material named by `id` (load_material), read as one JSON value.
HResult<json::Value> load_json_material(SessionState& s, const ContentId& id);

// Each entry's whole source material read as one JSON value; span and role are not consulted.
HResult<std::vector<json::Value>> load_entry_messages(store::SessionStore& store,
                                                      const std::vector<journal::Entry>& entries);

// Each entry's span of its material, read as one JSON value whose role must be the entry's.
HResult<std::vector<json::Value>> load_selected_spans(store::SessionStore& store,
                                                      const std::vector<journal::Entry>& entries);

// The body a projection renders to, its template and messages read from the store (the entries'
// spans, each read as one JSON value of the entry's role); the renderer's failures pass through.
HResult<std::string> render_projection(store::SessionStore& store,
                                       const journal::Projection& projection);

}  // namespace zirm::session_state

#endif  // ZIRM_SESSION_STATE_READS_H_
