// The inside of a Session: its fields, and the operations every recording step is built from
// (event admission, the journal append, the verifier and the views the verifier's indexes give).
// Not part of the public API; the session's .cc files share it.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_STATE_H_
#define ZIRM_SESSION_STATE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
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
#include "session/tools.h"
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

  // Moved only by the verifier. Every event is filed under the identifier of its own canonical
  // bytes, read back through a verified get or stored from that very node, so the index is
  // content-addressed and admission need not hash its nodes again.
  std::unordered_map<ContentId, EventNode, codec::ContentIdHash> events;
  std::set<ContentId> recorded_projections;
  std::set<ContentId> recorded_requests;
  std::set<ContentId> recorded_replies;
  std::set<ContentId> pending_replies;
  std::set<ContentId> replies_with_message;
  std::set<ContentId> dispatched;
  std::map<ContentId, frame::Verdict> verdicts;
  std::map<ContentId, journal::ControlOutcome> outcomes;
  // Every admitted tool call by its invocation identifier, and the identifiers in admission order,
  // batch after batch; never shortened while the session lives.
  std::map<ContentId, ToolInvocation> invocations;
  std::vector<ContentId> invocation_order;
  // Position in invocation_order of the first call whose provider slot is still open (the size
  // when none is). Slots are filled strictly in admission order and a batch begins only when all
  // are filled, so every slot before this position is filled and every one from it on is open.
  size_t first_open_slot = 0;

  // Raw material of a memory store already known to be present under its identifier. Such a
  // store keeps what it was given privately and never changes it, so verifying it again would
  // prove nothing new; a directory store's files are read and verified every time.
  std::unordered_set<ContentId, codec::ContentIdHash> verified_sources;
  // The last projection record the verifier accepted and the raw identifier of the body it
  // renders to, until the request naming that projection is checked. The projection's identifier
  // commits to every input of the render, so the request's check compares its commitment with
  // this identifier instead of rendering again.
  std::optional<std::pair<ContentId, ContentId>> rendered_projection;

  // What the recording step being appended built itself, offered to the verifier so that it need
  // not read back and rebuild what was made a moment ago. Every entry is keyed by a content
  // identifier, which fixes the content it stands for, so a hint can never be stale: the verifier
  // uses one only when the record names exactly that identifier, and reads the store otherwise
  // (always, when a journal is replayed).
  struct LiveHints {
    std::optional<std::pair<ContentId, EventNode>> event;  // the event last admitted
    // A request body rendered and retained by the call recording it: the projection it was
    // rendered from (identifier and record) and the raw identifier of the retained body.
    struct Rendering {
      ContentId projection_id;
      journal::Projection projection;
      ContentId body;
    };
    std::optional<Rendering> rendering;
    std::optional<std::pair<ContentId, frame::RootEvent>> root;  // the root last read
  };
  LiveHints live;
};

// Storage kAbortedMessage once the session is aborted; Integrity "tool batch is incomplete; ..."
// while any admitted tool call still has an open provider slot.
HStatus ensure_tool_batch_complete(const SessionState& s);

// A copy of the invocation `id` names: Storage kAbortedMessage on an aborted session, Integrity
// "tool invocation is not admitted" when the table does not hold it.
HResult<ToolInvocation> admitted_invocation(const SessionState& s, const ContentId& id);

// The verifier's checks of the tool records (tool_output, tool_batch, tool_call). Each refuses
// with the state untouched, or applies the record to the invocation table, the event index and
// the message lists.
HStatus check_tool_output(SessionState& s, const journal::JournalRecord& r);
HStatus check_tool_batch(SessionState& s, const journal::JournalRecord& r);
HStatus check_tool_call(SessionState& s, const journal::JournalRecord& r);

// Retains `bytes` under `id`, which must be codec::raw_cid_of(bytes), and counts material a
// memory store now holds among the verified sources. Hands the retained bytes back, shared with a
// memory store rather than copied.
HResult<std::shared_ptr<const std::string>> retain_material(SessionState& s, const ContentId& id, std::string bytes);
HStatus retain_material(SessionState& s, const ContentId& id, std::shared_ptr<const std::string> bytes);

// Retains `bytes`, chooses the root, builds the body at the current journal position, applies
// the frame rules against the event index and stores the node. Does not index the event.
HResult<ContentId> admit_event(SessionState& s, frame::Origin origin, frame::EventKind kind,
                               std::string_view bytes, CidSet parents, CidSet sources,
                               uint32_t depth);

// The nodes an admission and its journal record will store, encoded and checked ahead (see
// codec::NodeDraft). The event's open slots are its root (0) and its one parent (1); the record's
// are its event (0) and the journal head it follows (1). A draft is used only when, filled in,
// it is exactly the node being stored; otherwise that node is encoded as usual.
struct AdmissionDraft {
  struct Root {
    frame::RootEvent event;
    ContentId id;
    codec::NodeDraft node;
  };
  std::optional<Root> root;  // the root event the admission opens, when it opens one
  EventNode event_shape;
  std::optional<codec::NodeDraft> event;
  // The record is the admission's own: an intervention or an observation of the event, after
  // the one journal head.
  frame::EventKind::Tag record_tag = frame::EventKind::Tag::Observation;
  std::optional<codec::NodeDraft> record;
};

// admit_event for material already retained under `payload`; `draft`, when given, may stand in
// for encoding the nodes it stores.
HResult<ContentId> admit_retained_event(SessionState& s, frame::Origin origin, frame::EventKind kind,
                                        const ContentId& payload, CidSet parents, CidSet sources,
                                        uint32_t depth, AdmissionDraft* draft = nullptr);

// Storage "source absent" / Integrity "source substituted" as store.load_source gives them,
// unless `id` is among the state's verified sources; a memory store's verified material joins them.
HStatus ensure_source(SessionState& s, const ContentId& id);

// The single way a record enters the journal; any failure from the writer check on aborts.
// `draft`, when given, may stand in for encoding the journal node.
HStatus append_record(SessionState& s, journal::JournalRecord record, AdmissionDraft* draft = nullptr);

// Checks one journal record against the state and, when it passes, moves the indexes. `stored_as`
// is the identifier `node` is stored under.
HStatus verify_journal_record(SessionState& s, const journal::JournalNode& node, const ContentId& stored_as);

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
// That comparison alone, for a body whose raw identifier is `body`.
HStatus check_commitment(const journal::RequestRecord& request, const ContentId& body);

// How a message not admitted before enters the journal.
struct MessageAdmission {
  frame::Origin origin;
  frame::EventKind::Tag tag;
  uint32_t depth;
};

// From this many messages on, what a request's recording no longer needs (parsed messages,
// drafts: thousands of allocations) is freed on a helper rather than before the caller goes on.
inline constexpr size_t kFreeAsideFrom = 64;

// A provider message as the transcript matches and admits it: its compact text (json::to_text),
// that text's raw identifier, its role and how it would be admitted. Pure; no store is touched.
// The text is shared, and never moves, so that a request body can be laid out over it and written
// while the transcript hands the same text to the store.
struct PreparedMessage {
  std::shared_ptr<const std::string> text;
  ContentId identity;
  std::string role;
  MessageAdmission how;
  json::EscapedSize form;  // json::escaped_size of the text, for writing a body made of it
};
PreparedMessage prepare_message(const json::Value& message);
std::vector<PreparedMessage> prepare_messages(const std::vector<json::Value>& messages);

// One entry per message, each naming the admitted event that carries its bytes; unseen messages
// are admitted and journaled on the spot.
HResult<std::vector<journal::Entry>> session_transcript(SessionState& s,
                                                        const std::vector<json::Value>& messages);
// The same for messages already prepared; their texts are shared with the store.
HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<PreparedMessage>& messages);
// The same along a plan made for these messages beforehand (remade when a record was appended
// since), so that the work the plan starts on the helpers overlaps what the caller does between.
// `foresee`, when given, may be called on another thread, before the transcript returns, with
// the entries it will return if every admission is stored as foreseen. The messages must outlive
// the plan.
class TranscriptPlan;
struct TranscriptPlanDeleter {
  void operator()(TranscriptPlan* plan) const;
};
using PlannedTranscript = std::unique_ptr<TranscriptPlan, TranscriptPlanDeleter>;
using EntriesForeseen = std::function<void(std::vector<journal::Entry> entries)>;
PlannedTranscript plan_transcript(SessionState& s, const std::vector<PreparedMessage>& messages,
                                  EntriesForeseen foresee = nullptr);
HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<PreparedMessage>& messages,
                                                        PlannedTranscript plan);

// The messages of the current message list, read back from the store.
HResult<std::vector<json::Value>> restored_messages(SessionState& s);

}  // namespace zirm::session

#endif  // ZIRM_SESSION_STATE_H_
