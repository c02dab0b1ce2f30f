// The records of the harness journal and the content-addressed records they name: the journal node
// and its twenty-five record kinds, the tool-call lifecycle, projections, pins and requests,
// catalogs, proposals and decisions, submissions and retrieval receipts.
//
// These are plain values. How each is written as canonical DAG-CBOR and read back strictly is
// declared once, as a table per record, in record_table.h; the named writers, typed stores and
// typed loads are in record_io.h.
//
// Field order in each struct is the declaration order that the readers use to report a missing
// field and to list the accepted names; the bytes always carry the keys in canonical order.
#ifndef ZIRM_JOURNAL_RECORDS_H_
#define ZIRM_JOURNAL_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/event.h"
#include "journal/session_config.h"

namespace zirm::journal {

using codec::ContentId;
using frame::CidSet;
using frame::Span;
using frame::Verdict;

// ---------------------------------------------------------------------------------------------
// Vocabularies, each written as the text of its name.

enum class ToolReturnKind : uint8_t { Observed, Failed, Retrieval, Host };
enum class ExecutionClass : uint8_t { Passed, Failed, Denied, TimedOut, Unavailable };
enum class ControlOutcome : uint8_t {
  Continue,
  ToolDispatch,
  AwaitOperator,
  Deliver,
  Incomplete,
  Cancelled,
  Failed
};
enum class PinRole : uint8_t {
  Objective,
  SelectedTarget,
  ObservedFacts,
  LatestOperator,
  SystemConstraint,
  LiveToolExchange
};
enum class ChangeAction : uint8_t { Include, Park, Summarise };
enum class RefusalReason : uint8_t {
  Stale,
  InvalidChange,
  RequiredInput,
  Capacity,
  NoProgress,
  Unsupported
};

inline constexpr std::string_view kToolReturnKindNames[] = {"observed", "failed", "retrieval",
                                                            "host"};
inline constexpr std::string_view kExecutionClassNames[] = {"passed", "failed", "denied",
                                                            "timed_out", "unavailable"};
inline constexpr std::string_view kControlOutcomeNames[] = {
    "continue", "tool_dispatch", "await_operator", "deliver", "incomplete", "cancelled", "failed"};
inline constexpr std::string_view kPinRoleNames[] = {"Objective",        "SelectedTarget",
                                                     "ObservedFacts",    "LatestOperator",
                                                     "SystemConstraint", "LiveToolExchange"};
inline constexpr std::string_view kChangeActionNames[] = {"Include", "Park", "Summarise"};
inline constexpr std::string_view kRefusalReasonNames[] = {
    "Stale", "InvalidChange", "RequiredInput", "Capacity", "NoProgress", "Unsupported"};

// A return that carries an execution class takes its kind from it: failed and timed_out give
// `failed`, the others `observed`.
ToolReturnKind return_kind_of(ExecutionClass execution);

// ---------------------------------------------------------------------------------------------
// Projection, entry, pins and request records.

struct Entry {
  ContentId event;   // structured: the admitted event the message belongs to
  ContentId source;  // raw: the material holding the message
  std::string role;
  Span span;  // the message's bytes inside `source`
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Projection {
  uint32_t schema = 1;
  std::string renderer;
  std::string field;
  ContentId template_id;  // raw; written under the key `template`
  std::vector<Entry> entries;
  friend bool operator==(const Projection&, const Projection&) = default;
};

// The session's semantic pins: for each role present, the event holding that pin.
struct Pins {
  std::string objective;
  std::map<PinRole, ContentId> entries;  // structured identifiers
  friend bool operator==(const Pins&, const Pins&) = default;
};

struct RequestRecord {
  std::optional<ContentId> composition;  // structured; left out of the map when absent
  ContentId projection;                  // structured
  ContentId commitment;                  // raw: the request bytes committed for dispatch
  std::string format;
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

// ---------------------------------------------------------------------------------------------
// Catalog records. Every identifier is structured.

struct Catalog {
  std::optional<ContentId> offered;  // left out of the map when absent
  ContentId run;
  ContentId root;
  ContentId request;
  std::optional<ContentId> expected_head;  // null when absent
  ContentId before;
  ContentId universe;
  ContentId policy;
  std::optional<ContentId> context_revision;  // null when absent
  std::optional<ContentId> pin_revision;      // null when absent
  std::optional<ContentId> pins;              // null when absent
  std::vector<Entry> entries;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct Card {
  std::string cid;  // an identifier's text, kept as given
  bool parked = false;
  bool required = false;
  uint64_t bytes = 0;
  std::string preview;
  friend bool operator==(const Card&, const Card&) = default;
};

struct Page {
  ContentId catalog;
  std::optional<ContentId> expected_head;  // null when absent
  uint64_t offset = 0;
  std::optional<uint64_t> next_offset;  // null when absent
  std::vector<Card> cards;
  friend bool operator==(const Page&, const Page&) = default;
};

struct Actor {
  std::string model;
  std::string harness;
  friend bool operator==(const Actor&, const Actor&) = default;
};

struct CatalogPolicy {
  uint64_t max_bytes = 0;
  friend bool operator==(const CatalogPolicy&, const CatalogPolicy&) = default;
};

// ---------------------------------------------------------------------------------------------
// Proposal and decision records. Every identifier is structured.

struct Change {
  ContentId occurrence;
  ChangeAction action = ChangeAction::Include;
  std::string reason;
  friend bool operator==(const Change&, const Change&) = default;
};

struct Proposal {
  std::optional<ContentId> expected_head;  // null when absent
  std::vector<Change> changes;
  std::optional<ContentId> inverse;  // null when absent
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct Queued {
  ContentId catalog;
  Actor actor;  // inline
  Proposal proposal;
  friend bool operator==(const Queued&, const Queued&) = default;
};

struct Elision {
  ContentId occurrence;
  ContentId unit;
  friend bool operator==(const Elision&, const Elision&) = default;
};

// "Accepted", or {"Refused": reason}.
struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
using DecisionOutcome = std::variant<Accepted, RefusalReason>;

struct Decision {
  std::optional<ContentId> queued;  // left out of the map when absent
  uint32_t version = 1;
  ContentId run;
  ContentId root;
  std::optional<ContentId> expected_head;  // null when absent
  ContentId catalog;
  ContentId proposal;                         // the event carrying the proposal
  ContentId actor;                            // the Actor record, by identifier
  std::optional<std::string> objective_ref;   // null when absent
  std::optional<ContentId> context_revision;  // null when absent
  std::optional<ContentId> pin_revision;      // null when absent
  std::optional<ContentId> pins;              // null when absent
  ContentId policy;
  ContentId before;
  std::optional<ContentId> after;  // null when absent
  DecisionOutcome outcome;
  std::vector<Elision> elisions;
  uint64_t bytes = 0;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Submission {
  std::optional<ContentId> queued;  // left out of the map when absent
  ContentId catalog;
  ContentId actor;  // the Actor record, by identifier
  Proposal proposal;
  friend bool operator==(const Submission&, const Submission&) = default;
};

// ---------------------------------------------------------------------------------------------
// Nodes: a payload and an ordered set of parents (ascending, no repeats).

template <class P>
struct MerkleNode {
  P payload;
  CidSet parents;
  friend bool operator==(const MerkleNode&, const MerkleNode&) = default;
};

// ---------------------------------------------------------------------------------------------
// Retrieval receipts.

struct RetrievalPart {
  ContentId source;  // structured
  Span span;
  ContentId event;  // structured
  friend bool operator==(const RetrievalPart&, const RetrievalPart&) = default;
};

struct RetrievalBody {
  ContentId pointer;  // structured: what the re-read asked for
  Span span;
  uint64_t total = 0;
  ContentId payload;  // raw: the returned page
  std::vector<RetrievalPart> parts;
  friend bool operator==(const RetrievalBody&, const RetrievalBody&) = default;
};

using RetrievalNode = MerkleNode<RetrievalBody>;

// The receipt node: its parents are `pointer` and the event of every part, as a set
// (retrieval_parents).
RetrievalNode make_retrieval_node(RetrievalBody body);
CidSet retrieval_parents(const RetrievalBody& body);

// ---------------------------------------------------------------------------------------------
// The tool-call lifecycle.

namespace change {
struct Started {
  friend bool operator==(const Started&, const Started&) = default;
};
struct Returned {
  ContentId event;
  std::vector<ContentId> sources;
  ToolReturnKind kind = ToolReturnKind::Observed;
  std::optional<ExecutionClass> execution;  // left out of the map when absent
  friend bool operator==(const Returned&, const Returned&) = default;
};
struct Sources {
  std::vector<ContentId> sources;
  friend bool operator==(const Sources&, const Sources&) = default;
};
struct Delivered {
  ContentId event;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Resolved {
  ContentId event;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
struct Closed {
  ContentId event;
  std::string reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace change

using ToolCallChange = std::variant<change::Started, change::Returned, change::Sources,
                                    change::Delivered, change::Resolved, change::Closed>;

inline constexpr std::string_view kToolCallChangeNames[] = {"started",   "returned", "sources",
                                                            "delivered", "resolved", "closed"};

// ---------------------------------------------------------------------------------------------
// The journal record kinds. Every identifier is structured; lists keep the order given.

namespace kinds {
struct CompositionQueued {
  ContentId queued;
  friend bool operator==(const CompositionQueued&, const CompositionQueued&) = default;
};
struct CompositionPage {
  ContentId page;
  friend bool operator==(const CompositionPage&, const CompositionPage&) = default;
};
struct CompositionCatalog {
  ContentId catalog;
  friend bool operator==(const CompositionCatalog&, const CompositionCatalog&) = default;
};
struct CompositionProposed {
  ContentId event;
  friend bool operator==(const CompositionProposed&, const CompositionProposed&) = default;
};
struct Composition {
  ContentId decision;
  friend bool operator==(const Composition&, const Composition&) = default;
};
struct SemanticPins {
  Pins pins;
  friend bool operator==(const SemanticPins&, const SemanticPins&) = default;
};
struct Run {
  uint32_t schema = kJournalSchema;
  SessionConfig config;
  ContentId root;  // the run's root event
  friend bool operator==(const Run&, const Run&) = default;
};
struct Observation {
  ContentId event;
  friend bool operator==(const Observation&, const Observation&) = default;
};
struct ToolOutput {
  ContentId event;
  std::string name;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};
struct ToolBatch {
  ContentId reply;
  std::vector<ContentId> invocations;
  std::vector<ContentId> entries;
  friend bool operator==(const ToolBatch&, const ToolBatch&) = default;
};
struct ToolCall {
  ContentId invocation;
  ToolCallChange change;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct Reply {
  ContentId event;
  ContentId request;
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct ModelMessage {
  ContentId event;
  ContentId reply;
  friend bool operator==(const ModelMessage&, const ModelMessage&) = default;
};
struct VerdictRecord {
  ContentId event;
  ContentId reply;
  Verdict verdict = Verdict::Answer;
  friend bool operator==(const VerdictRecord&, const VerdictRecord&) = default;
};
struct Failure {
  ContentId event;
  ContentId reply;
  friend bool operator==(const Failure&, const Failure&) = default;
};
struct Intervention {
  ContentId event;
  friend bool operator==(const Intervention&, const Intervention&) = default;
};
struct RequestIntervention {
  ContentId request;
  ContentId event;
  friend bool operator==(const RequestIntervention&, const RequestIntervention&) = default;
};
struct UnitMinted {
  ContentId unit;
  friend bool operator==(const UnitMinted&, const UnitMinted&) = default;
};
struct Packet {
  ContentId packet;
  std::vector<ContentId> events;
  friend bool operator==(const Packet&, const Packet&) = default;
};
struct ProjectionRecorded {
  ContentId projection;
  friend bool operator==(const ProjectionRecorded&, const ProjectionRecorded&) = default;
};
struct RequestRecorded {
  ContentId request;
  friend bool operator==(const RequestRecorded&, const RequestRecorded&) = default;
};
struct Resume {
  ContentId starting;
  std::string authority;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Transcript {
  std::vector<ContentId> entries;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};
struct Outcome {
  ContentId event;
  ContentId reply;
  ControlOutcome control = ControlOutcome::Continue;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
struct RetrievalReceipt {
  ContentId receipt;
  friend bool operator==(const RetrievalReceipt&, const RetrievalReceipt&) = default;
};
}  // namespace kinds

// The alternatives stand in the order of JournalKind and kJournalKindNames.
using JournalRecord =
    std::variant<kinds::CompositionQueued, kinds::CompositionPage, kinds::CompositionCatalog,
                 kinds::CompositionProposed, kinds::Composition, kinds::SemanticPins, kinds::Run,
                 kinds::Observation, kinds::ToolOutput, kinds::ToolBatch, kinds::ToolCall,
                 kinds::Reply, kinds::ModelMessage, kinds::VerdictRecord, kinds::Failure,
                 kinds::Intervention, kinds::RequestIntervention, kinds::UnitMinted, kinds::Packet,
                 kinds::ProjectionRecorded, kinds::RequestRecorded, kinds::Resume,
                 kinds::Transcript, kinds::Outcome, kinds::RetrievalReceipt>;

enum class JournalKind : uint8_t {
  CompositionQueued,
  CompositionPage,
  CompositionCatalog,
  CompositionProposed,
  Composition,
  SemanticPins,
  Run,
  Observation,
  ToolOutput,
  ToolBatch,
  ToolCall,
  Reply,
  ModelMessage,
  Verdict,
  Failure,
  Intervention,
  RequestIntervention,
  Unit,
  Packet,
  Projection,
  Request,
  Resume,
  Transcript,
  Outcome,
  Retrieval
};
inline constexpr size_t kJournalKindCount = 25;

inline constexpr std::string_view kJournalKindNames[kJournalKindCount] = {"composition_queued",
                                                                          "composition_page",
                                                                          "composition_catalog",
                                                                          "composition_proposed",
                                                                          "composition",
                                                                          "semantic_pins",
                                                                          "run",
                                                                          "observation",
                                                                          "tool_output",
                                                                          "tool_batch",
                                                                          "tool_call",
                                                                          "reply",
                                                                          "model_message",
                                                                          "verdict",
                                                                          "failure",
                                                                          "intervention",
                                                                          "request_intervention",
                                                                          "unit",
                                                                          "packet",
                                                                          "projection",
                                                                          "request",
                                                                          "resume",
                                                                          "transcript",
                                                                          "outcome",
                                                                          "retrieval"};

inline JournalKind kind_of(const JournalRecord& r) { return static_cast<JournalKind>(r.index()); }

// A journal node: one record, and no parent (the run node) or the previous head.
using JournalNode = MerkleNode<JournalRecord>;

// The node appending `record` after `head`; without a head, the first node of a run.
JournalNode make_journal_node(JournalRecord record, const std::optional<ContentId>& head);

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_RECORDS_H_
