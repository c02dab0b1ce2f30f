// The inside of a Session: its fields, and the operations every recording step is built from
// (event admission, the journal append, the verifier and the views the verifier's indexes give).
// Not part of the public API; the session's .cc files share it.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_STATE_H_
#define ZIRM_SESSION_STATE_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/event.h"
#include "journal/records.h"
#include "journal/session_config.h"
#include "json/json.h"
#include "session/clock.h"
#include "session/run_lock.h"
#include "store/harness_error.h"
#include "store/session_store.h"

namespace zirm::session {

using codec::ContentId;
using frame::CidSet;
using frame::EventNode;
using store::HarnessError;
using store::HResult;
using store::HStatus;

inline constexpr std::string_view kAbortedMessage =
    "session aborted after a failed journal append; restore a verified checkpoint";

struct SessionState {
  SessionState(store::SessionStore st, WriterIdentity w, journal::SessionConfig cfg,
               const ContentId& run_id, const ContentId& run_root)
      : store(std::move(st)), writer(std::move(w)), settings(std::move(cfg)), run(run_id),
        head(run_id), active_root(run_root) {}

  store::SessionStore store;
  WriterIdentity writer;  // declared after the store it refers to, so it is released first
  journal::SessionConfig settings;
  ContentId run;
  ContentId head;
  ContentId active_root;
  uint64_t journal_length = 1;  // the run node counts
  bool aborted = false;

  Clock clock;
  Elapsed elapsed_navigation;
  uint64_t navigation_calls = 0;
  uint64_t fetched_bytes = 0;
  uint64_t dereferences = 0;

  std::optional<ContentId> context_revision;
  std::vector<ContentId> turn_messages;
  std::vector<ContentId> current_messages;
  std::optional<std::string> provider_format;
  std::optional<ContentId> current_reply;
  std::optional<ContentId> latest_request;

  // Moved only by the verifier.
  std::map<ContentId, EventNode> events;
  std::set<ContentId> recorded_projections;
  std::set<ContentId> recorded_requests;
  std::set<ContentId> recorded_replies;
  std::set<ContentId> pending_replies;
  std::set<ContentId> replies_with_message;
  std::set<ContentId> dispatched;
  std::map<ContentId, frame::Verdict> verdicts;
  std::map<ContentId, journal::ControlOutcome> outcomes;

  // Raw material of a memory store already known to be present under its identifier. Such a
  // store keeps what it was given privately and never changes it, so verifying it again would
  // prove nothing new; a directory store's files are read and verified every time.
  std::set<ContentId> verified_sources;
  // The body the verifier rendered for the last projection record it accepted, until the request
  // naming that projection is checked. The projection's identifier commits to every input of the
  // render, so the request's check compares against these bytes instead of rendering again.
  std::optional<std::pair<ContentId, std::string>> rendered_projection;
};

// Storage kAbortedMessage once the session is aborted. This session records no tool batch (its
// verifier accepts none), so no provider slot can be open and that is all the check has to see.
HStatus ensure_tool_batch_complete(const SessionState& s);

// Retains `bytes`, chooses the root, builds the body at the current journal position, applies
// the frame rules against the event index and stores the node. Does not index the event.
HResult<ContentId> admit_event(SessionState& s, frame::Origin origin, frame::EventKind kind,
                               std::string_view bytes, CidSet parents, CidSet sources,
                               uint32_t depth);

// admit_event for material already retained under `payload`.
HResult<ContentId> admit_retained_event(SessionState& s, frame::Origin origin, frame::EventKind kind,
                                        const ContentId& payload, CidSet parents, CidSet sources,
                                        uint32_t depth);

// Storage "source absent" / Integrity "source substituted" as store.load_source gives them,
// unless `id` is among the state's verified sources; a memory store's verified material joins them.
HStatus ensure_source(SessionState& s, const ContentId& id);

// The single way a record enters the journal; any failure from the writer check on aborts.
HStatus append_record(SessionState& s, journal::JournalRecord record);

// Checks one journal record against the state and, when it passes, moves the indexes.
HStatus verify_journal_record(SessionState& s, const journal::JournalNode& node);

// The event the journal names, read back and re-admitted at the current position. Reads only.
HResult<EventNode> admit_replayed_event(SessionState& s, const ContentId& id);

// The verified material named by `id`, read as one JSON value.
HResult<json::Value> load_json_material(store::SessionStore& store, const ContentId& id);

// Each entry's span of its material, read as one JSON value whose role must be the entry's.
HResult<std::vector<json::Value>> load_selected_spans(store::SessionStore& store,
                                                      const std::vector<journal::Entry>& entries);

// The rendered body of a stored request record, re-rendered and compared with what the record
// commits to; Integrity "request replay differs from dispatch commitment" when they differ.
HResult<std::string> check_dispatch_commitment(store::SessionStore& store,
                                               const journal::RequestRecord& request);
// The checks of check_dispatch_commitment that follow the render, against `rendered`, a body
// already rendered from the request's projection.
HResult<std::string> check_rendered_commitment(store::SessionStore& store, const journal::RequestRecord& request,
                                               std::string rendered);

// One entry per message, each naming the admitted event that carries its bytes; unseen messages
// are admitted and journaled on the spot.
HResult<std::vector<journal::Entry>> session_transcript(SessionState& s,
                                                        const std::vector<json::Value>& messages);

// The messages of the current message list, read back from the store.
HResult<std::vector<json::Value>> restored_messages(SessionState& s);

}  // namespace zirm::session

#endif  // ZIRM_SESSION_STATE_H_
