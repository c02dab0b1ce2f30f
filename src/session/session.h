// The harness session: one recorded agent run. It creates the run, holds the run's writer lock,
// admits every event under the frame rules, appends one journal record per step (each verified
// before the run's `heads` entry moves), and keeps the indexes the verifier builds.
//
// A Session is used by one thread at a time (the Python object's exclusive borrow); nothing in it
// is locked. The store it owns must be the one it was created with for its whole life.
#ifndef ZIRM_SESSION_SESSION_H_
#define ZIRM_SESSION_SESSION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/cid.h"
#include "common/utf8.h"
#include "frame/event.h"
#include "journal/harness_error.h"
#include "journal/records.h"
#include "journal/session_config.h"
#include "json/json.h"
#include "session_state/clock.h"
#include "session_state/tools.h"
#include "store/session_store.h"
#include "verify/page_json.h"

namespace zirm::session_state {
struct SessionState;  // the indexes and counters; defined with the implementation
struct PreparedMessage;
}  // namespace zirm::session_state

namespace zirm::session {

using codec::ContentId;
using journal::HResult;
using journal::HStatus;
// The values of the session's state that cross its API.
using session_state::CallState;
using session_state::Clock;
using session_state::Elapsed;
using session_state::ExecutionClass;
using session_state::PreparedMessage;
using session_state::SessionState;
using session_state::ToolInvocation;
using session_state::ToolReturn;
using session_state::ToolReturnKind;
using verify::PageJson;

// What record_request and record_rendered_request return.
struct RequestReceipt {
  SharedBytes body;      // the exact request as recorded
  ContentId id;          // the recorded request; what record_reply and replay take
  ContentId projection;  // the projection the request was built from

  std::string_view bytes() const { return *body; }
};

// The receipt as the host receives it: one compact JSON object, keys in byte order, {"bytes": the
// body as a JSON string, "id": the request, "projection": its projection}. Laid out without being
// written, so that a caller can write a body of megabytes straight into room of its own. The
// receipt must outlive it.
class ReceiptJson {
 public:
  // The body's UTF-8 failure when it is not text (a JSON string cannot hold it).
  static Result<ReceiptJson, CommonError> of(const RequestReceipt& receipt);
  size_t size() const { return kHead.size() + body_form_.bytes + tail_.size(); }
  bool ascii() const { return body_form_.ascii; }
  // Writes exactly size() bytes at `out`.
  void write(char* out) const;

 private:
  static constexpr std::string_view kHead = "{\"bytes\":";
  ReceiptJson(const RequestReceipt& receipt, json::EscapedSize body_form, std::string tail)
      : receipt_(&receipt), body_form_(body_form), tail_(std::move(tail)) {}
  const RequestReceipt* receipt_;
  json::EscapedSize body_form_;
  std::string tail_;  // ,"id":"…","projection":"…"}
};

// Whether a message list read keeps each message's value beside its compact text, for a caller that
// goes on to look into the messages (Keep), or reads a value again from the text when it needs one
// (Drop), so that a list that is only recorded never holds every value at once.
enum class MessageValues { Keep, Drop };

// Whether a message list read holds a copy of its exact text until the next list read (Hold), for
// a call the host usually follows with another call carrying the same list: that read then
// compares the bytes in full instead of splitting and hashing them again.
enum class ListText { Release, Hold };

// Provider messages read from the JSON text of an array and made ready for recording (each one's
// compact text, identifier and role). Moved, never copied.
class MessageList {
 public:
  // The text's failure is the JSON reader's, exactly as reading the array in one go gives it.
  // A text that reads but holds a string longer than `max_string` bytes fails with the reader's
  // over-cap error (json::Error::over_cap), that string never held: every message is recorded as
  // its compact text, which holds each of its strings.
  static json::JResult<MessageList> read(std::string_view text, size_t max_string = SIZE_MAX);
  // Messages already read, made ready here.
  explicit MessageList(std::vector<json::Value> values);
  MessageList(MessageList&&) noexcept;
  MessageList& operator=(MessageList&&) noexcept;
  ~MessageList();

  // The value of message `i`, moved out, or read from its compact text when it was taken as
  // prepared; once per message.
  HResult<json::Value> take_value(size_t i);
  // Every message's value read (a message taken as prepared is read from its compact text).
  HStatus read_all();
  // read_all, then every message's value.
  HResult<const std::vector<json::Value>*> all_values() {
    ZIRM_TRY(read_all());
    return &values_;
  }

 private:
  friend class Session;
  using Known = std::unordered_map<ContentId, PreparedMessage, codec::ContentIdHash>;
  // read, taking a message whose exact bytes `known` holds (by their raw identifier) as prepared
  // there, without reading it. Every other message is read on its own, as the whole text would
  // read it; the whole text is read as before whenever that does not succeed.
  using Spans = std::vector<std::pair<size_t, size_t>>;
  // A list `text` begins with, byte for byte, up to the end of its last message: those messages'
  // spans and raw identifiers, taken as they are.
  struct Prefix {
    const Spans& spans;
    const std::vector<ContentId>& inputs;
  };
  static json::JResult<MessageList> read_known(std::string_view text, size_t max_string,
                                               const Known& known, MessageValues keep,
                                               const Prefix* prefix = nullptr);

  std::vector<json::Value> values_;  // null for a message taken as prepared (unread_)
  std::vector<char> unread_;         // empty when every value is in values_
  std::vector<PreparedMessage> prepared_;
  std::vector<ContentId> inputs_;  // the raw identifier of each message's bytes in the text read
  Spans spans_;                    // where each message's bytes stand in the text read
  // A list of messages each standing in `known` under its identifier in `inputs`, or nullopt.
  static std::optional<MessageList> from_known(const Prefix& list, const Known& known);
};

class Session {
 public:
  // Validates the settings, records the run root material, the run root and the run node, takes
  // the writer lock (directory store) and writes the run's `heads` entry.
  static HResult<Session> create_run(store::SessionStore store, journal::SessionConfig settings);
  // The constructor's road without a directory: Budget "record bytes limit must be positive" for
  // a zero limit, else a memory store on `os` (which must outlive the session) and create_run.
  static HResult<Session> create_in_memory(Os& os, journal::SessionConfig settings);

  // Reopens the run whose journal ends at `head` in `store` and continues it. Nothing read is
  // trusted: the chain from `head` down to its `run` node is read node by node (identity,
  // canonical form, strict decode, identical re-encoding), the recorded settings, schema and
  // `authority` are checked, and the run root must commit the settings and a 32-byte nonce.
  // Only then is the writer lock taken (the `heads` entry must name `head`), every record
  // replayed oldest first through the journal verifier, a `resume` record appended, and a tool
  // batch the previous writer left open interrupted; a journal that already holds
  // max_history_nodes nodes gets neither and is returned to be read (any append to it then fails
  // with Budget "session journal" and aborts the session). At most 100000 nodes are read, the `run`
  // node included; the caller opens `store` with the record byte limit it wants enforced
  // (kDefaultRecordLimit for this entry). Nothing is written before the lock is held; once it is,
  // the temporary files that writers of the run left when they died mid-write are removed
  // (SessionStore::remove_stale_temporaries), and a failure after it drops the half-built
  // session, releasing the lock. Failures (first wins):
  //   Integrity "cyclic or oversized journal"; Storage from reading a node ("node not found:
  //   {id}", "Get: ...", content verification, the codec's texts, "typed read did not preserve
  //   the identity named by {id}"); Integrity "session journal is not a chain"; the recorded
  //   settings' validation failure; Access for schema 1 (its own text) and "unsupported schema,
  //   authority, or hermetic resume"; Budget "restoration journal" when the records above the run
  //   node reach its max_history_nodes; the root event's and material's read failures; Integrity
  //   with the JSON reader's text; Integrity "run root does not commit its configuration and
  //   occurrence"; the writer lock's Conflict and Storage failures; the verifier's refusals; the
  //   `resume` append's and the interruption's failures (a journal with room for the resume
  //   record but not for closing every open tool slot fails there, with Budget "session journal").
  static HResult<Session> restore(store::SessionStore store, const ContentId& head,
                                  std::string_view authority);
  // restore under the caller's complete settings: validate_settings first, the walk bounded by
  // their max_history_nodes (the store should carry their max_record_bytes), the authority taken
  // from them, and after the authority check Access "resume settings differ from the recorded
  // run contract" unless they have the recorded settings' value form.
  static HResult<Session> restore_with_config(store::SessionStore store, const ContentId& head,
                                              journal::SessionConfig settings);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();  // releases the writer lock (only in the process that took it); writes nothing

  // --- Read access ---
  const journal::SessionConfig& settings() const;
  const ContentId& run_id() const;
  const ContentId& head() const;
  bool aborted() const;
  // The byte limit of every record and piece of material the session stores.
  uint64_t record_limit() const;
  // heads/<run id text> under the store directory; nullopt for a memory store.
  std::optional<std::string> checkpoint_path() const;
  // Model-reply observations still without a verdict, in identifier order.
  std::vector<ContentId> pending_replies() const;
  // The conversation as the journal establishes it (message event identifiers, in order): what
  // restored_messages reads back and what each turn starts from.
  const std::vector<ContentId>& current_messages() const;
  // The messages of the turn so far: the conversation at the turn's start, then every host message
  // and envelope recorded since. The host's "last message" is the last of these.
  const std::vector<ContentId>& turn_messages() const;
  Elapsed& elapsed_navigation();

  // --- Writer ---
  // The check a host runs before a side effect of its own. Storage "session aborted after a failed
  // journal append; restore a verified checkpoint" on an aborted session, changing nothing;
  // otherwise Conflict when this process did not take the run's lock or the `heads` entry no
  // longer names the head, which aborts the session for good: another writer may already have
  // moved the run on, and appending after it could fork the journal.
  HStatus ensure_writer();
  // Marks the session aborted for good.
  void mark_aborted();

  // --- Journal recording ---
  // Every recording operation checks what it can before it writes (those refusals leave the
  // session usable), admits its events and appends its records through append_event (whose
  // failures leave it aborted). Identifiers name admitted events or recorded requests.

  // Copies the current message list into the turn's list, zeroes the per-turn navigation
  // counters and forgets the turn's selection attempts. Never fails, also on an aborted session.
  void start_turn();
  // Records the request before dispatch: a projection of `body`'s messages ("input" for format
  // "responses", else "messages"; a string is one user message) rendered as they are. The body is
  // rendered before anything is recorded, so a body the renderer refuses is refused with its error
  // and the run stays usable. Integrity "request must be an object" / "request has no message
  // input"; Access "provider format changed within the session".
  HResult<RequestReceipt> record_request(const json::Value& body, std::string_view format);
  // The same with `messages` rendered for "openai", "anthropic" or "responses" (any other format:
  // Integrity "unsupported provider renderer"); `body`'s own message member is discarded.
  HResult<RequestReceipt> record_rendered_request(const json::Value& body, std::string_view format,
                                                  MessageList messages);
  HResult<RequestReceipt> record_rendered_request(const json::Value& body, std::string_view format,
                                                  std::vector<json::Value> messages) {
    return record_rendered_request(body, format, MessageList(std::move(messages)));
  }
  // Access "reply has no admitted request" unless `request` is a recorded request.
  HResult<ContentId> record_reply(const ContentId& request, std::string_view bytes);
  // Integrity "verdict requires an unadjudicated observation" unless `reply` is pending.
  HStatus record_verdict(const ContentId& reply, frame::Verdict verdict);
  // Integrity "failure requires an unadjudicated observation" unless `reply` is pending; the
  // error text is recorded byte for byte.
  HStatus record_failure(const ContentId& reply, std::string_view error);
  // `outcome` is one of journal::kControlOutcomeNames; "tool_dispatch" is refused (a dispatch is
  // a tool batch's). Integrity "outcome observation is absent" / "outcome must name a model
  // observation"; the verifier then applies the verdict rules (deliver needs an answer, ...).
  HStatus record_outcome(const ContentId& reply, std::string_view outcome,
                         std::string_view delivered);
  // Matches the messages to admitted events by their bytes (admitting unseen ones) and records
  // them as the conversation.
  // A message list read as MessageList::read reads it, the record limit its string cap; a message
  // that stands byte for byte in the list last passed to this session is not read again.
  // A list whose text equals, byte for byte, the one a Hold read kept is made ready from that
  // read's identifiers without being split or hashed again, and a list that goes on from it (the
  // same bytes up to the end of its last message, then more messages) has only its further messages
  // split and hashed. The kept text is released by a read that neither holds it nor equals it.
  json::JResult<MessageList> read_messages(std::string_view text,
                                           MessageValues keep = MessageValues::Keep,
                                           ListText hold = ListText::Release) const;

  HStatus record_messages(MessageList messages);
  HStatus record_messages(std::vector<json::Value> messages) {
    return record_messages(MessageList(std::move(messages)));
  }
  // A user or tool message (else Integrity "host envelope must be a user or tool message").
  HResult<ContentId> record_host_envelope(const json::Value& message, const ContentId& parent);
  // The envelope {"content": text, "role": "user"}.
  HResult<ContentId> record_host_message(std::string_view text, const ContentId& parent);
  // A harness note of `text`'s own bytes; not a message of the conversation.
  HResult<ContentId> record_intervention(std::string_view text, const ContentId& parent);
  // Integrity "model text requires an unadjudicated reply" unless `reply` is pending without one.
  HResult<ContentId> record_model_message(const ContentId& reply, std::string_view text);
  // The current message list read back from the store; Storage (aborted) on an aborted session.
  HResult<std::vector<json::Value>> restored_messages() const;
  // The recorded body, rendered again and checked against its commitment; Access "request is
  // outside this session" for anything but a recorded request. Works on an aborted session.
  HResult<std::string> replay(const ContentId& request) const;

  // --- Navigation and adjudication side calls ---
  // Each records one harness intervention. A navigation request cites the catalog's candidate
  // events ("candidates": [{"cid": text}, ...]), which must be admitted outside material;
  // an adjudication request cites a pending reply; a side reply or failure answers any recorded
  // harness intervention (else Integrity "navigation reply has no recorded request").
  HResult<ContentId> record_navigation_request(const json::Value& catalog, std::string_view prompt);
  HResult<ContentId> record_adjudication_request(const ContentId& reply, std::string_view prompt);
  HStatus record_side_reply(const ContentId& request, std::string_view reply);
  // Records the material {"failure": error}.
  HStatus record_side_failure(const ContentId& request, std::string_view error);

  // --- Tool batches and the call lifecycle ---
  // The host runs the calls of a model reply outside the session; the provider then expects one
  // slot message per call, in call order. Each call is named by its invocation identifier. Every
  // operation naming an invocation refuses an aborted session (Storage) and an identifier the
  // invocation table lacks (Integrity "tool invocation is not admitted"). Slots are filled in
  // admission order: Integrity "tool invocation already has a delivery" / "tool delivery would
  // reorder unresolved invocation slots" / "tool delivery does not match its original provider
  // slot" for a slot message that does not fit.

  // Commits `reply`'s calls before anything runs: `calls` in normalized form ({"function":
  // {"arguments": object, "name": text}, "id": text}), equal to the assistant envelope at the end
  // of `messages` under the recorded provider format. Journals the unseen messages, admits one
  // invocation per call and appends `tool_batch`; returns the invocation identifiers in call
  // order. Integrity "tool batch is incomplete; ..." while a slot is open, "tool batch requires the
  // current unadjudicated reply", and the envelope refusals ("tool calls are not in the normalized
  // admission shape", "tool correlation IDs must be nonempty and unique", ...).
  // `messages` as read_messages reads them: a message that stands byte for byte in the list last
  // passed is not read again, and only the messages the envelope check looks at are read as values.
  HResult<std::vector<ContentId>> begin_tool_batch(const ContentId& reply,
                                                   const std::vector<json::Value>& calls,
                                                   MessageList messages);
  HResult<std::vector<ContentId>> begin_tool_batch(const ContentId& reply,
                                                   const std::vector<json::Value>& calls,
                                                   std::vector<json::Value> messages) {
    return begin_tool_batch(reply, calls, MessageList(std::move(messages)));
  }
  // Queued to started. Integrity "only a queued tool call can start". The append's writer check
  // tells a host that lost the run before it starts external effects.
  HStatus start_tool_call(const ContentId& invocation);
  // The invocation's JSON form (tool_invocation_json). Changes nothing.
  HResult<std::string> tool_call(const ContentId& invocation) const;
  // Records what a started call returned and returns the return event. Integrity "tool return
  // requires a started invocation", and the provenance refusals of the return (a retrieval return
  // must be the exact text of a page re_read returned: "retrieval return has no exact admitted
  // receipt").
  HResult<ContentId> record_tool_return(const ContentId& invocation, const ToolReturn& ret);
  // More retained sources for a returned call whose slot is open; an empty list records nothing.
  HStatus record_tool_sources(const ContentId& invocation, const std::vector<ContentId>& sources);
  // Fills the slot of a returned or failed call with `message` (verbatim output, or a
  // presentation of a raw return).
  HStatus record_tool_delivery(const ContentId& invocation, const json::Value& message);
  // Fills the slot of a call that never started with the host's own `message`. Integrity "host
  // resolution requires a queued invocation".
  HStatus resolve_tool_call(const ContentId& invocation, const json::Value& message);
  // Closes every open slot, in call order, with a harness notice that states the call's state and
  // `reason` (appending nothing when none is open), and returns restored_messages(). Storage
  // (aborted) on an aborted session.
  HResult<std::vector<json::Value>> interrupt_tool_batch(std::string_view reason);

  // Keeps raw output of a tool under `name` as a tool observation on the current reply, which a
  // return of that reply's batch may cite as a retained source. Integrity "tool output requires a
  // name" for an empty name, before anything is stored; without a current reply the verifier
  // refuses the record and the session is aborted.
  HResult<ContentId> retain_tool_output(std::string_view name, std::string_view bytes);

  // --- Long conversations: catalog, projection and bounded re-read ---
  // Each is one navigation operation, charged to the turn's elapsed navigation time: refused with
  // Budget "navigation elapsed time" once that time exceeds max_elapsed_ms, charged the time it
  // takes whether it succeeds or not, and answered with that refusal when the total then exceeds
  // the budget. Messages never seen before are admitted and journaled as record_messages would;
  // what an operation journals stays journaled when it fails later.

  // The navigation catalog as compact JSON {"candidates", "host_pinned", "max_bytes"}: cards of
  // the ordinary earlier material a navigator may choose from, the harness and generated
  // material the host keeps anyway, and the bytes left for the choice. One navigation call:
  // Budget "navigation time or calls" at max_navigation_calls; Budget "protected catalog
  // entries" when the protected material alone outnumbers max_catalog_entries. Journals nothing
  // of its own.
  HResult<std::string> catalog(MessageList messages, uint64_t max_bytes);
  // The messages as the compact JSON array text to send within max_bytes: unchanged when they fit;
  // otherwise the required messages with their tool exchanges, then recent exchanges newest first
  // (up to max_catalog_entries items walked) while they fit 512 bytes below the budget. What is
  // left out of primary material is elided into units, a packet and a pointer message (units,
  // elisions, packet and pointer are journaled); a tool exchange is kept or left out whole. One
  // navigation call, like catalog. Budget "protected inputs and re-read pointer do not fit".
  HResult<std::string> project(MessageList messages, uint64_t max_bytes);
  // The same for the identifiers a navigator selected (texts, parsed here: Integrity with the
  // codec's text), completed with the required harness and generated material and the generated
  // partners of the kept exchanges. Not a navigation call: Budget "navigation retry or
  // no-progress bound" once max_retries + 1 selections were tried in the turn, or for one already
  // tried; the refusals of the selection check ("duplicate or unauthorized selection", "selection
  // drops pinned input or unseen result", "projection bytes", "selection splits a tool exchange",
  // "selection size overflow").
  HResult<std::string> project_selection(MessageList messages,
                                         const std::vector<std::string>& selected,
                                         uint64_t max_bytes);
  // One page of what `cid` names (an admitted event's material, or a packet's text), as its
  // PageJson, journaled with a retrieval event per part and a receipt (`retrieval`).
  // Budget "retrieval bounds" for max_bytes 0 or above max_slice_bytes, or once max_dereferences
  // were used in the turn (before `cid` is parsed: Integrity with the codec's text); Budget
  // "retrieval bytes" once the bytes fetched in the turn exceed max_fetched_bytes; the refusals of
  // the read itself (offset past the material, the fetch and dereference budgets, Access "CID
  // absent from authorized session closure").
  HResult<PageJson> re_read_page(std::string_view cid, uint64_t offset, uint64_t max_bytes);
  // re_read_page's page written out.
  HResult<std::string> re_read(std::string_view cid, uint64_t offset, uint64_t max_bytes);

  // The single way a record enters the journal: writer check, history bound, store, verifier,
  // `heads` entry, then the head moves. Any failure from the writer check on leaves the session
  // aborted for good. It is also how a composing host journals what no operation here records:
  // semantic pins, composition catalogs and their pages, queued and proposed proposals and the
  // decisions that settle them, each accepted only once the verifier has checked it against the
  // session as it stands (an accepted decision then binds the next request to its view).
  HStatus append_event(journal::JournalRecord record);

 private:
  explicit Session(std::unique_ptr<SessionState> state);
  // Keeps the prepared form of `messages` for the next list read.
  void remember(const MessageList& messages);
  std::unique_ptr<SessionState> s_;
};

}  // namespace zirm::session

#endif  // ZIRM_SESSION_SESSION_H_
