// Run creation, the journal append, event admission and the recording operations that admit one
// event and append one record.
#include "session/session.h"

#include "codec/cid.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "render/items.h"
#include "session/internal/recording.h"
#include "session_state/run_lock.h"

namespace zirm::session {

using frame::EventKind;
using frame::Origin;
using journal::JournalRecord;
namespace kinds = journal::kinds;

namespace {

// Wraps text as a JSON object with a content member and a role of assistant. It is used for model
// messages and for delivered outcomes.
std::string assistant_text(std::string_view text) {
  json::Object o;
  o.emplace("content", json::Value(std::string(text)));
  o.emplace("role", json::Value(std::string("assistant")));
  return json::to_text(json::Value(std::move(o)));
}

}  // namespace

// --- Building blocks of the recording operations ---

EventKind kind_of_tag(EventKind::Tag tag) {
  // Only the tag is set. Other fields keep their defaults, so callers such as record_verdict set
  // any extra field themselves.
  EventKind k;
  k.tag = tag;
  return k;
}

HResult<ContentId> admit_event(SessionState& s, Origin origin, EventKind kind,
                               std::string_view bytes, CidSet parents, CidSet sources,
                               uint32_t depth) {
  // The bytes are stored first and referred to by their CID. If storing fails, nothing is
  // admitted.
  ZIRM_ASSIGN_OR_RETURN(ContentId payload, s.store.retain_raw(bytes));
  return admit_retained_event(s, origin, kind, payload, std::move(parents), std::move(sources),
                              depth);
}

HResult<ContentId> admit_retained_event(SessionState& s, Origin origin, EventKind kind,
                                        const ContentId& payload, CidSet parents, CidSet sources,
                                        uint32_t depth) {
  ContentId root;
  // Derived kinds inherit the root of their first source, so a retrieval or elision stays in the
  // turn of the material it came from. Missing or unindexed sources are refused.
  if (kind.tag == EventKind::Tag::Retrieval || kind.tag == EventKind::Tag::Elision) {
    const EventNode* source = sources.empty() ? nullptr : indexed(s, sources.front());
    if (source == nullptr) return err(integrity("derived source is absent"));
    root = source->payload.root;
  } else if (kind.tag == EventKind::Tag::Observation && origin == Origin::Operator) {
    // Every operator prompt opens its own turn, so it gets a root of its own even when its
    // bytes repeat an earlier prompt: the journal position tells the two apart.
    frame::RootEvent prompt{frame::RootKind::OperatorPrompt, payload, s.journal_length};
    ZIRM_ASSIGN_OR_RETURN(root, journal::store_root_event(s.store, prompt));
  } else {
    root = s.active_root;
  }
  // The journal length at admission goes into the body. The event node is not yet in the journal:
  // callers must append a record that names it.
  EventNode node{
      frame::EventBody{root, origin, kind, payload, s.journal_length, std::move(sources), depth},
      std::move(parents)};
  // Admission checks the node against the event index through indexed(). A failure is turned into
  // a harness error before anything is stored.
  auto admitted = frame::admit_event_node(
      node, [&s](const ContentId& p) { return indexed(s, p); },
      frame::Resolution::ContentAddressed);
  if (!admitted.ok()) return err(HarnessError::from_frame(admitted.error()));
  // The node's canonical bytes are stored, and their CID becomes the event's id.
  auto id = codec::put_canonical_bytes(s.store, frame::to_canonical_node(node));
  if (!id.ok()) return err(HarnessError::from_store(id.error()));
  return id.value();
}

HStatus append_record(SessionState& s, JournalRecord record) {
  // An aborted session refuses every append up front, without touching the store.
  if (s.aborted) return err(aborted_error());
  // From here on nothing is rolled back: a refused or half-written append leaves the session
  // unusable, and the host restores the last head the run's entry names.
  auto fail = [&s](HarnessError e) -> HStatus {
    s.aborted = true;
    return err(std::move(e));
  };
  // The writer lock is confirmed for the current head before anything is written.
  if (auto st = ensure_writer(s.store, s.writer, s.head); !st.ok())
    return fail(std::move(st).error());
  // Reaching max_history_nodes records ends the session rather than just refusing one record.
  if (s.journal_length >= s.settings.max_history_nodes)
    return fail(HarnessError::budget("session journal"));
  // Each node links to the previous head, which forms the chain the head entry points into.
  journal::JournalNode node = journal::make_journal_node(std::move(record), s.head);
  auto id = journal::store_journal_node(s.store, node);
  if (!id.ok()) return fail(std::move(id).error());
  // Verification runs before the head entry is written, so a record it refuses never becomes the
  // head.
  if (auto st = verify_journal_record(s, node, id.value()); !st.ok())
    return fail(std::move(st).error());
  if (auto st = write_head_entry(s.store, s.writer, s.head, id.value()); !st.ok()) {
    return fail(std::move(st).error());
  }
  // The in-memory head and length advance only after the head entry is durably written.
  s.head = id.value();
  s.journal_length += 1;
  return Unit{};
}

// --- Creation and access ---

Session::Session(std::unique_ptr<SessionState> state) : s_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

HResult<Session> Session::create_run(store::SessionStore store, journal::SessionConfig settings) {
  // The settings are checked before any store or lock work. A fresh nonce goes into the root text,
  // so two runs with equal settings get distinct roots.
  ZIRM_TRY(journal::validate_settings(settings));
  ZIRM_ASSIGN_OR_RETURN(journal::Nonce nonce, journal::draw_nonce(store.os()));
  std::string root_text = journal::run_root_text(settings, nonce);
  ZIRM_TRY(store.retain_raw(root_text));
  ZIRM_ASSIGN_OR_RETURN(ContentId root,
                        journal::store_root_event(store, journal::run_root_event(root_text)));
  journal::JournalNode run_node =
      journal::make_journal_node(kinds::Run{journal::kJournalSchema, settings, root}, std::nullopt);
  ZIRM_ASSIGN_OR_RETURN(ContentId run, journal::store_journal_node(store, run_node));
  ZIRM_ASSIGN_OR_RETURN(WriterIdentity writer, acquire_writer_lock(store, run, std::nullopt));
  if (auto st = write_head_entry(store, writer, std::nullopt, run); !st.ok()) {
    // If the first head entry fails, the writer lock is released, so the run leaves no held lock
    // behind.
    writer.release();
    return err(std::move(st).error());
  }
  return Session(std::make_unique<SessionState>(std::move(store), std::move(writer),
                                                std::move(settings), run, root));
}

HResult<Session> Session::create_in_memory(Os& os, journal::SessionConfig settings) {
  // The record limit is checked first, because it sizes the in-memory store that create_run then
  // validates against.
  ZIRM_TRY(journal::check_record_byte_limit(settings));
  uint64_t limit = settings.max_record_bytes;
  return create_run(store::SessionStore::in_memory(os, limit), std::move(settings));
}

const journal::SessionConfig& Session::settings() const { return s_->settings; }
const ContentId& Session::run_id() const { return s_->run; }
const ContentId& Session::head() const { return s_->head; }
bool Session::aborted() const { return s_->aborted; }
uint64_t Session::record_limit() const { return s_->store.record_limit(); }
const std::vector<ContentId>& Session::current_messages() const { return s_->current_messages; }
const std::vector<ContentId>& Session::turn_messages() const { return s_->turn_messages; }
Elapsed& Session::elapsed_navigation() { return s_->elapsed_navigation; }

std::optional<std::string> Session::checkpoint_path() const {
  // Only directory-backed stores have a head file. In-memory sessions give nullopt.
  if (!s_->store.is_directory()) return std::nullopt;
  return s_->store.head_path(s_->run);
}

std::vector<ContentId> Session::pending_replies() const {
  // Copies pending_replies in the container's own iteration order.
  return {s_->pending_replies.begin(), s_->pending_replies.end()};
}

HStatus Session::ensure_writer() {
  // After an abort, the writer is not checked again. A failed check also marks the session
  // aborted, matching append_record.
  if (s_->aborted) return err(HarnessError::storage(std::string(kAbortedMessage)));
  HStatus checked = session::ensure_writer(s_->store, s_->writer, s_->head);
  if (!checked.ok()) s_->aborted = true;
  return checked;
}
void Session::mark_aborted() { s_->aborted = true; }
HStatus Session::append_event(JournalRecord record) {
  return append_record(*s_, std::move(record));
}

// --- Turns and host input ---

void Session::start_turn() {
  // A turn starts from the current messages. It resets the navigation counters that re_read_page
  // charges against: fetched bytes, dereferences, calls and elapsed time.
  SessionState& s = *s_;
  s.turn_messages = s.current_messages;
  s.elapsed_navigation = {};
  s.navigation_calls = 0;
  s.fetched_bytes = 0;
  s.dereferences = 0;
  s.selection_attempts.clear();
}

HResult<ContentId> Session::record_reply(const ContentId& request, std::string_view bytes) {
  SessionState& s = *s_;
  // The reply must answer a request recorded in this session. Its parents are the events of the
  // projection that request was built from.
  if (s.recorded_requests.count(request) == 0) {
    return err(HarnessError::access("reply has no admitted request"));
  }
  ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord record, stored_request(s, request));
  ZIRM_ASSIGN_OR_RETURN(const journal::Projection* projection,
                        stored_projection(s, record.projection));
  std::vector<ContentId> parents;
  parents.reserve(projection->entries.size());
  for (const journal::Entry& e : projection->entries) parents.push_back(e.event);
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Model, kind_of_tag(EventKind::Tag::Observation),
                                    bytes, frame::make_cid_set(std::move(parents)), {}, 0));
  ZIRM_TRY(append_record(s, kinds::Reply{event, request}));
  return event;
}

HResult<ContentId> record_envelope(SessionState& s, const json::Value& message,
                                   const ContentId& parent) {
  // The tool-batch check comes first, so an incomplete batch is reported ahead of a bad role.
  ZIRM_TRY(ensure_tool_batch_complete(s));
  std::string_view role = render::item_role(message);
  if (role != "user" && role != "tool") {
    return err(integrity("host envelope must be a user or tool message"));
  }
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention),
                                    json::to_text(message), {parent}, {}, 1));
  ZIRM_TRY(append_record(s, kinds::Intervention{event}));
  s.turn_messages.push_back(event);
  return event;
}

HResult<ContentId> Session::record_host_envelope(const json::Value& message,
                                                 const ContentId& parent) {
  return record_envelope(*s_, message, parent);
}

HResult<ContentId> Session::record_host_message(std::string_view text, const ContentId& parent) {
  // The envelope is longer than its text, so a text too long to be stored is refused before it is
  // copied into one; the batch check the envelope would meet first comes first.
  ZIRM_TRY(ensure_tool_batch_complete(*s_));
  // This size check runs after the batch check and before the envelope copies the text.
  ZIRM_TRY(s_->store.check_record_size(text.size()));
  json::Object o;
  o.emplace("content", json::Value(std::string(text)));
  o.emplace("role", json::Value(std::string("user")));
  return record_host_envelope(json::Value(std::move(o)), parent);
}

HResult<ContentId> Session::retain_tool_output(std::string_view name, std::string_view bytes) {
  SessionState& s = *s_;
  // An empty name is refused before anything is stored.
  if (name.empty()) return err(integrity("tool output requires a name"));
  CidSet parents;
  // The output is parented on the current reply if there is one, and otherwise has no parents.
  if (s.current_reply) parents.push_back(*s.current_reply);
  ZIRM_ASSIGN_OR_RETURN(
      ContentId event, admit_event(s, Origin::Tool, kind_of_tag(EventKind::Tag::Observation), bytes,
                                   std::move(parents), {}, 0));
  ZIRM_TRY(append_record(s, kinds::ToolOutput{event, std::string(name)}));
  return event;
}

HResult<ContentId> Session::record_intervention(std::string_view text, const ContentId& parent) {
  SessionState& s = *s_;
  // This is the same event shape as a host envelope, but with no role or batch check and no entry
  // in turn_messages.
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention),
                                    text, {parent}, {}, 1));
  ZIRM_TRY(append_record(s, kinds::Intervention{event}));
  return event;
}

// --- Verdicts, failures, model messages and outcomes ---

HStatus Session::record_verdict(const ContentId& reply, frame::Verdict verdict) {
  SessionState& s = *s_;
  // Only a reply still awaiting adjudication can take a verdict. The material is the verdict's
  // name as a JSON string, indexed by the enum value.
  if (s.pending_replies.count(reply) == 0) {
    return err(integrity("verdict requires an unadjudicated observation"));
  }
  EventKind kind = kind_of_tag(EventKind::Tag::Verdict);
  kind.verdict = verdict;
  std::string material;
  json::write_escaped_str(frame::kVerdictNames[static_cast<size_t>(verdict)], material);
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Harness, kind, material, {reply}, {reply}, 1));
  return append_record(s, kinds::VerdictRecord{event, reply, verdict});
}

HStatus Session::record_failure(const ContentId& reply, std::string_view error) {
  SessionState& s = *s_;
  // A failure is recorded as an intervention on the pending reply, with the error text as material
  // and no sources.
  if (s.pending_replies.count(reply) == 0) {
    return err(integrity("failure requires an unadjudicated observation"));
  }
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention),
                                    error, {reply}, {}, 1));
  return append_record(s, kinds::Failure{event, reply});
}

HResult<ContentId> Session::record_model_message(const ContentId& reply, std::string_view text) {
  SessionState& s = *s_;
  // A pending reply can carry at most one model message.
  if (s.pending_replies.count(reply) == 0 || s.replies_with_message.count(reply) != 0) {
    return err(integrity("model text requires an unadjudicated reply"));
  }
  ZIRM_TRY(s.store.check_record_size(text.size()));  // before it is copied into its envelope
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Model, kind_of_tag(EventKind::Tag::Observation),
                                    assistant_text(text), {reply}, {}, 0));
  ZIRM_TRY(append_record(s, kinds::ModelMessage{event, reply}));
  return event;
}

HStatus Session::record_outcome(const ContentId& reply, std::string_view outcome,
                                std::string_view delivered) {
  SessionState& s = *s_;
  std::optional<journal::ControlOutcome> control;
  std::string expected = "one of ";
  // The list of valid names is built while matching, so the error can spell out every accepted
  // outcome.
  for (size_t i = 0; i < std::size(journal::kControlOutcomeNames); ++i) {
    if (i > 0) expected += ", ";
    expected.push_back('`');
    expected.append(journal::kControlOutcomeNames[i]);
    expected.push_back('`');
    if (journal::kControlOutcomeNames[i] == outcome)
      control = static_cast<journal::ControlOutcome>(i);
  }
  if (!control) {
    std::string message = "unknown variant `";
    message.append(outcome);
    message.append("`, expected ");
    message.append(expected);
    return err(integrity(message));
  }
  // A tool dispatch cannot be recorded through this path, even though its name is valid.
  if (*control == journal::ControlOutcome::ToolDispatch) {
    return err(integrity("tool dispatch requires normalized call records"));
  }
  // Unlike a verdict, an outcome needs no pending reply. It needs only an indexed model
  // observation.
  const EventNode* observed = indexed(s, reply);
  if (observed == nullptr) return err(integrity("outcome observation is absent"));
  if (observed->payload.origin != Origin::Model ||
      observed->payload.kind.tag != EventKind::Tag::Observation) {
    return err(integrity("outcome must name a model observation"));
  }
  ZIRM_TRY(s.store.check_record_size(delivered.size()));  // before it is copied into its envelope
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention),
                                    assistant_text(delivered), {reply}, {reply}, 1));
  return append_record(s, kinds::Outcome{event, reply, *control});
}

// --- Transcript views ---

HStatus Session::record_messages(MessageList messages) {
  SessionState& s = *s_;
  // The messages are remembered before the transcript is built from their prepared form. Only the
  // events of the entries are journaled.
  remember(messages);
  ZIRM_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries,
                        session_transcript(s, messages.prepared_));
  std::vector<ContentId> events;
  events.reserve(entries.size());
  for (journal::Entry& e : entries) events.push_back(e.event);
  return append_record(s, kinds::Transcript{std::move(events)});
}

HResult<std::vector<json::Value>> Session::restored_messages() const {
  return session::restored_messages(*s_);
}

// --- Navigation and adjudication side calls ---

HResult<ContentId> Session::record_navigation_request(const json::Value& catalog,
                                                      std::string_view prompt) {
  SessionState& s = *s_;
  const json::Value* candidates = nullptr;
  // The catalog must be an object whose candidates member is an array. Every card must have a
  // string cid that parses, or the whole request is refused.
  if (catalog.kind() == json::Value::Kind::Object) {
    auto it = catalog.as_object().find("candidates");
    if (it != catalog.as_object().end() && it->second.kind() == json::Value::Kind::Array)
      candidates = &it->second;
  }
  if (candidates == nullptr) return err(integrity("catalog has no candidate array"));
  std::vector<ContentId> cited;
  for (const json::Value& card : candidates->as_array()) {
    const json::Value* cid = nullptr;
    if (card.kind() == json::Value::Kind::Object) {
      auto it = card.as_object().find("cid");
      if (it != card.as_object().end() && it->second.kind() == json::Value::Kind::String)
        cid = &it->second;
    }
    if (cid == nullptr) return err(integrity("catalog card has no CID"));
    auto parsed = codec::parse_structured_cid(cid->as_string());
    if (!parsed.ok()) return err(HarnessError::from_codec(parsed.error()));
    cited.push_back(parsed.value());
  }
  CidSet evidence = frame::make_cid_set(std::move(cited));
  for (const ContentId& id : evidence) {
    // Only material that came from outside counts as evidence of relevance; the harness's own
    // notes and anything derived could otherwise vouch for themselves.
    const EventNode* e = indexed(s, id);
    // An unindexed CID is refused the same way as harness material or anything with a nonzero
    // depth.
    if (e == nullptr || e->payload.origin == Origin::Harness || e->payload.depth != 0) {
      return err(HarnessError::access("harness or generated material is not relevance evidence"));
    }
  }
  // The cited evidence is both the parents and the sources of the navigation prompt.
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention),
                                    prompt, evidence, evidence, 1));
  ZIRM_TRY(append_record(s, kinds::Intervention{event}));
  return event;
}

HResult<ContentId> Session::record_adjudication_request(const ContentId& reply,
                                                        std::string_view prompt) {
  SessionState& s = *s_;
  // Like a verdict, an adjudication request needs a reply still pending.
  if (s.pending_replies.count(reply) == 0)
    return err(integrity("adjudication requires an unadjudicated reply"));
  ZIRM_ASSIGN_OR_RETURN(ContentId event,
                        admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention),
                                    prompt, {reply}, {reply}, 1));
  ZIRM_TRY(append_record(s, kinds::Intervention{event}));
  return event;
}

namespace {

// The harness intervention a side reply answers.
HResult<const EventNode*> side_request(const SessionState& s, const ContentId& request) {
  // Any indexed harness intervention is accepted as the request. The check does not confirm that
  // it was a navigation or adjudication prompt.
  const EventNode* asked = indexed(s, request);
  if (asked == nullptr || asked->payload.origin != Origin::Harness ||
      asked->payload.kind.tag != EventKind::Tag::Intervention) {
    return err(integrity("navigation reply has no recorded request"));
  }
  return asked;
}

}  // namespace

HStatus Session::record_side_reply(const ContentId& request, std::string_view reply) {
  SessionState& s = *s_;
  ZIRM_ASSIGN_OR_RETURN(const EventNode* asked, side_request(s, request));
  // The side reply inherits the request's sources. Its parents are those sources plus the request
  // itself.
  CidSet sources = asked->payload.sources;
  std::vector<ContentId> parents = sources;
  parents.push_back(request);
  ZIRM_ASSIGN_OR_RETURN(
      ContentId event,
      admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention), reply,
                  frame::make_cid_set(std::move(parents)), std::move(sources), 1));
  return append_record(s, kinds::Intervention{event});
}

HStatus Session::record_side_failure(const ContentId& request, std::string_view error) {
  // The material is longer than the error text: one too long to be stored is refused before it is
  // copied, after the request check the reply would make first.
  ZIRM_TRY(side_request(*s_, request));
  ZIRM_TRY(s_->store.check_record_size(error.size()));
  json::Object failure;
  failure.emplace("failure", json::Value(std::string(error)));
  return record_side_reply(request, json::to_text(json::Value(std::move(failure))));
}

// The tool-call lifecycle, interrupt_tool_batch included, is in tools.cc.

}  // namespace zirm::session
