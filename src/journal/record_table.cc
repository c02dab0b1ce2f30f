/*
 * Builds, as compile-time constants, the CBOR table of every journal record type and hands each
 * one out through a codec_of overload. The vocabularies come first, then the leaf records, then
 * the records that nest them (entries into projections and catalogs, changes into proposals,
 * proposals into queued records and submissions), then the tool-call change union, then the union
 * of journal record kinds with one body record per kind, and last the two node records that pair a
 * payload with a parent set. A table may only name codecs declared above it. The field order in a
 * table is the order the reader lists names in its unknown-field errors, while the written key
 * order comes from the engine's canonical sort.
 */
#include "journal/record_table.h"

#include "cbor_record/declare.h"
#include "frame/frame_cbor.h"
#include "journal/settings_rows.h"

namespace zirm::journal {

namespace {

using cbor_record::alt;
using cbor_record::bare;
using cbor_record::enum_codec;
using cbor_record::Field;
using cbor_record::kBool;
using cbor_record::kDefaults;
using cbor_record::kId;
using cbor_record::kIdList;
using cbor_record::kIdSet;
using cbor_record::kJson;
using cbor_record::kRawId;
using cbor_record::kSkipUnknown;
using cbor_record::kText;
using cbor_record::kTextSet;
using cbor_record::kU32;
using cbor_record::kU64;
using cbor_record::list_of;
using cbor_record::name_map;
using cbor_record::NameList;
using cbor_record::names_of;
using cbor_record::nullable;
using cbor_record::omittable;
using cbor_record::record;
using cbor_record::req;
using cbor_record::same_names;
using cbor_record::union_codec;
using cbor_record::Variant;

// The vocabularies of the records, each written as the text of its name.
constexpr NameList kReturnKindNameList = names_of<ToolReturnKind>(kToolReturnKindNames);
// ToolReturnKind is written as the text of its name. A text outside the list is refused with an
// unknown-variant error that lists the accepted names, for example `lost` against `observed`,
// `failed`, `retrieval`, `host`.
constexpr auto kReturnKind = enum_codec<ToolReturnKind, kReturnKindNameList>();
constexpr NameList kExecutionNameList = names_of<ExecutionClass>(kExecutionClassNames);
// Execution class, used here only by the omittable execution field of a returned change. A null
// under that key reads back as no execution.
constexpr auto kExecution = enum_codec<ExecutionClass, kExecutionNameList>();
constexpr NameList kControlNameList = names_of<ControlOutcome>(kControlOutcomeNames);
// Control outcome names are matched exactly, so `deliver` reads and `Deliver` is refused.
constexpr auto kControl = enum_codec<ControlOutcome, kControlNameList>();
constexpr NameList kActionNameList = names_of<ChangeAction>(kChangeActionNames);
// Change actions, written as the action of each change in a proposal.
constexpr auto kAction = enum_codec<ChangeAction, kActionNameList>();
constexpr NameList kRefusalNameList = names_of<RefusalReason>(kRefusalReasonNames);
// Refusal reasons, carried as the value of the Refused outcome. Matching is case-sensitive, so
// `stale` is refused where `Stale` is expected.
constexpr auto kRefusal = enum_codec<RefusalReason, kRefusalNameList>();
constexpr NameList kPinRoleNameList = names_of<PinRole>(kPinRoleNames);
// Pin roles become the keys of a map rather than values. The pins' entries map is therefore
// written in canonical key order, shortest name first, and not in the order of kPinRoleNames.
constexpr auto kPinMap = name_map<PinRole, kPinRoleNameList>();

// --- Settings.

constexpr auto kSettingsFields = fields::project<cbor_record::Codec>(kSettingsRows);
// A recorded settings map that lacks a setting reads it at its default; the writer always writes
// all fourteen, so the round trip refuses such a map all the same.
constexpr auto kSettings =
    record<SessionConfig, kSettingsFields, kDefaults>("struct SessionConfig");

// --- Projection, entry, pins and request records.

constexpr Field kEntryFields[] = {
    req<&Entry::event>("event", kId),
    req<&Entry::source>("source", kRawId),
    req<&Entry::role>("role", kText),
    req<&Entry::span>("span", frame::kSpanCodec),
};
// An entry is four required fields. source must be a raw identifier and event a structured one.
// The span uses the frame's span codec, which knows only `start` and `end`.
constexpr auto kEntry = record<Entry, kEntryFields>("struct Entry");
// The entry list keeps its order, unlike the identifier sets used for parents.
constexpr auto kEntries = list_of(kEntry);

// Every projection field is required. schema is a 32-bit unsigned integer, so 2^32 is refused as
// out of range. template is a raw identifier, so a structured link there is refused with the
// codec-mismatch text.
constexpr Field kProjectionFields[] = {
    req<&Projection::schema>("schema", kU32),
    req<&Projection::renderer>("renderer", kText),
    req<&Projection::field>("field", kText),
    req<&Projection::template_id>("template", kRawId),
    req<&Projection::entries>("entries", kEntries),
};
// Read on its own through codec_of; catalogs reuse the same entries list codec.
constexpr auto kProjection = record<Projection, kProjectionFields>("struct Projection");

// Pins hold the objective text and a role-keyed map of links. An empty map is still written, as an
// empty map.
constexpr Field kPinsFields[] = {
    req<&Pins::objective>("objective", kText),
    req<&Pins::entries>("entries", kPinMap),
};
constexpr auto kPins = record<Pins, kPinsFields>("struct Pins");

// composition is omittable: an absent value drops the key entirely, and a null written under the
// key decodes but fails the round-trip comparison. commitment is the raw identifier, projection
// the structured one.
constexpr Field kRequestFields[] = {
    omittable<&RequestRecord::composition>("composition", kId),
    req<&RequestRecord::projection>("projection", kId),
    req<&RequestRecord::commitment>("commitment", kRawId),
    req<&RequestRecord::format>("format", kText),
};
constexpr auto kRequest = record<RequestRecord, kRequestFields>("struct RequestRecord");

// --- Catalog records.

constexpr Field kCatalogFields[] = {
    omittable<&Catalog::offered>("offered", kId),
    req<&Catalog::run>("run", kId),
    req<&Catalog::root>("root", kId),
    req<&Catalog::request>("request", kId),
    nullable<&Catalog::expected_head>("expected_head", kId),
    req<&Catalog::before>("before", kId),
    req<&Catalog::universe>("universe", kId),
    req<&Catalog::policy>("policy", kId),
    nullable<&Catalog::context_revision>("context_revision", kId),
    nullable<&Catalog::pin_revision>("pin_revision", kId),
    nullable<&Catalog::pins>("pins", kId),
    req<&Catalog::entries>("entries", kEntries),
};
// In a catalog only offered is omittable. expected_head, context_revision, pin_revision and pins
// are nullable and are written as null when empty, so a catalog always carries those four keys. A
// catalog lacking one of them decodes but fails the round trip.
constexpr auto kCatalog = record<Catalog, kCatalogFields>("struct Catalog");

// A card's cid is plain text, not a link, so any text is accepted there. parked and required are
// booleans and refuse integers such as 1.
constexpr Field kCardFields[] = {
    req<&Card::cid>("cid", kText),           req<&Card::parked>("parked", kBool),
    req<&Card::required>("required", kBool), req<&Card::bytes>("bytes", kU64),
    req<&Card::preview>("preview", kText),
};
constexpr auto kCard = record<Card, kCardFields>("struct Card");
constexpr auto kCards = list_of(kCard);

// offset and next_offset are unsigned 64-bit. next_offset and expected_head are nullable, so an
// empty value is written as null under its key.
constexpr Field kPageFields[] = {
    req<&Page::catalog>("catalog", kId), nullable<&Page::expected_head>("expected_head", kId),
    req<&Page::offset>("offset", kU64),  nullable<&Page::next_offset>("next_offset", kU64),
    req<&Page::cards>("cards", kCards),
};
constexpr auto kPage = record<Page, kPageFields>("struct Page");

constexpr Field kActorFields[] = {
    req<&Actor::model>("model", kText),
    req<&Actor::harness>("harness", kText),
};
// The label given here appears in type errors, for example `expected struct Actor` when a queued
// record holds a link where its actor map belongs.
constexpr auto kActor = record<Actor, kActorFields>("struct Actor");

constexpr Field kPolicyFields[] = {
    req<&CatalogPolicy::max_bytes>("max_bytes", kU64),
};
// A single required field; zero and the largest 64-bit value both round trip.
constexpr auto kPolicy = record<CatalogPolicy, kPolicyFields>("struct CatalogPolicy");

// --- Proposal and decision records.

constexpr Field kChangeFields[] = {
    req<&Change::occurrence>("occurrence", kId),
    req<&Change::action>("action", kAction),
    req<&Change::reason>("reason", kText),
};
constexpr auto kChange = record<Change, kChangeFields>("struct Change");
constexpr auto kChanges = list_of(kChange);

// expected_head and inverse are nullable and changes is required. Even an empty proposal therefore
// writes three keys: an empty list and two nulls.
constexpr Field kProposalFields[] = {
    nullable<&Proposal::expected_head>("expected_head", kId),
    req<&Proposal::changes>("changes", kChanges),
    nullable<&Proposal::inverse>("inverse", kId),
};
constexpr auto kProposal = record<Proposal, kProposalFields>("struct Proposal");

// Queued embeds the actor as a nested record, whereas Decision and Submission hold the actor as a
// link. Each of them refuses the other form.
constexpr Field kQueuedFields[] = {
    req<&Queued::catalog>("catalog", kId),
    req<&Queued::actor>("actor", kActor),
    req<&Queued::proposal>("proposal", kProposal),
};
constexpr auto kQueued = record<Queued, kQueuedFields>("struct Queued");

constexpr Field kElisionFields[] = {
    req<&Elision::occurrence>("occurrence", kId),
    req<&Elision::unit>("unit", kId),
};
constexpr auto kElision = record<Elision, kElisionFields>("struct Elision");
constexpr auto kElisions = list_of(kElision);

// bare writes Accepted as the bare variant name. alt writes Refused as a one-entry map from the
// name to its refusal reason. Each form is refused for the other variant: a bare `Refused` text
// fails, and so does an `Accepted` map.
constexpr Variant kOutcomeVariants[] = {
    bare<DecisionOutcome, Accepted>("Accepted"),
    alt<DecisionOutcome>("Refused", kRefusal),
};
constexpr auto kOutcome = union_codec<DecisionOutcome, kOutcomeVariants>("enum DecisionOutcome");

// version is 32-bit and bytes is 64-bit. queued is omittable, while the optional links and
// objective_ref are nullable, so an unqueued decision lacks only the queued key.
constexpr Field kDecisionFields[] = {
    omittable<&Decision::queued>("queued", kId),
    req<&Decision::version>("version", kU32),
    req<&Decision::run>("run", kId),
    req<&Decision::root>("root", kId),
    nullable<&Decision::expected_head>("expected_head", kId),
    req<&Decision::catalog>("catalog", kId),
    req<&Decision::proposal>("proposal", kId),
    req<&Decision::actor>("actor", kId),
    nullable<&Decision::objective_ref>("objective_ref", kText),
    nullable<&Decision::context_revision>("context_revision", kId),
    nullable<&Decision::pin_revision>("pin_revision", kId),
    nullable<&Decision::pins>("pins", kId),
    req<&Decision::policy>("policy", kId),
    req<&Decision::before>("before", kId),
    nullable<&Decision::after>("after", kId),
    req<&Decision::outcome>("outcome", kOutcome),
    req<&Decision::elisions>("elisions", kElisions),
    req<&Decision::bytes>("bytes", kU64),
};
constexpr auto kDecision = record<Decision, kDecisionFields>("struct Decision");

// Like the queued record, but with the actor as a link and the proposal inline. queued is
// omittable.
constexpr Field kSubmissionFields[] = {
    omittable<&Submission::queued>("queued", kId),
    req<&Submission::catalog>("catalog", kId),
    req<&Submission::actor>("actor", kId),
    req<&Submission::proposal>("proposal", kProposal),
};
constexpr auto kSubmission = record<Submission, kSubmissionFields>("struct Submission");

// --- Retrieval receipts.

constexpr Field kRetrievalPartFields[] = {
    req<&RetrievalPart::source>("source", kId),
    req<&RetrievalPart::span>("span", frame::kSpanCodec),
    req<&RetrievalPart::event>("event", kId),
};
constexpr auto kRetrievalPart = record<RetrievalPart, kRetrievalPartFields>("struct RetrievalPart");
constexpr auto kRetrievalParts = list_of(kRetrievalPart);

// The body's payload must be a raw identifier, while pointer and each part's source and event are
// structured.
constexpr Field kRetrievalBodyFields[] = {
    req<&RetrievalBody::pointer>("pointer", kId),
    req<&RetrievalBody::span>("span", frame::kSpanCodec),
    req<&RetrievalBody::total>("total", kU64),
    req<&RetrievalBody::payload>("payload", kRawId),
    req<&RetrievalBody::parts>("parts", kRetrievalParts),
};
constexpr auto kRetrievalBody = record<RetrievalBody, kRetrievalBodyFields>("struct RetrievalBody");

constexpr Field kRetrievalNodeFields[] = {
    req<&RetrievalNode::payload>("payload", kRetrievalBody),
    req<&RetrievalNode::parents>("parents", kIdSet),
};
// kSkipUnknown applies only at the node level: an extra key beside payload and parents is skipped,
// while the body beneath it still refuses unknown keys. The node shares its label with the journal
// node.
constexpr auto kRetrievalNode =
    record<RetrievalNode, kRetrievalNodeFields, kSkipUnknown>("struct MerkleNode");

// --- The tool-call change.

using change::Closed;
using change::Delivered;
using change::Resolved;
using change::Returned;
using change::Sources;
using change::Started;

// sources is an identifier list, so its order and repeats are kept. execution is omittable and
// leaves its key out when absent.
constexpr Field kReturnedFields[] = {
    req<&Returned::event>("event", kId),
    req<&Returned::sources>("sources", kIdList),
    req<&Returned::kind>("kind", kReturnKind),
    omittable<&Returned::execution>("execution", kExecution),
};
constexpr Field kSourcesFields[] = {req<&Sources::sources>("sources", kIdList)};
constexpr Field kDeliveredFields[] = {req<&Delivered::event>("event", kId)};
constexpr Field kResolvedFields[] = {req<&Resolved::event>("event", kId)};
constexpr Field kClosedFields[] = {
    req<&Closed::event>("event", kId),
    req<&Closed::reason>("reason", kText),
};

// Each change body is a record that refuses unknown keys, so a delivered change carrying a reason
// fails.
constexpr auto kReturned = record<Returned, kReturnedFields>("struct variant returned");
constexpr auto kSourcesChange = record<Sources, kSourcesFields>("struct variant sources");
constexpr auto kDelivered = record<Delivered, kDeliveredFields>("struct variant delivered");
constexpr auto kResolved = record<Resolved, kResolvedFields>("struct variant resolved");
constexpr auto kClosed = record<Closed, kClosedFields>("struct variant closed");

// started carries no body and is written as bare text. Every other change is a one-entry map from
// its name to its body record. Names are lower case and matched exactly.
constexpr Variant kChangeVariants[] = {
    bare<ToolCallChange, Started>("started"),       alt<ToolCallChange>("returned", kReturned),
    alt<ToolCallChange>("sources", kSourcesChange), alt<ToolCallChange>("delivered", kDelivered),
    alt<ToolCallChange>("resolved", kResolved),     alt<ToolCallChange>("closed", kClosed),
};
constexpr auto kToolCallChange =
    union_codec<ToolCallChange, kChangeVariants>("enum ToolCallChange");
// Ties this table to kToolCallChangeNames at compile time, so the two cannot drift apart without
// stopping the build.
static_assert(same_names(kChangeVariants, kToolCallChangeNames));

// --- The journal record kinds: one table per kind, then the union of all twenty-five.

namespace k = kinds;

constexpr Field kCompositionQueuedFields[] = {req<&k::CompositionQueued::queued>("queued", kId)};
constexpr Field kCompositionPageFields[] = {req<&k::CompositionPage::page>("page", kId)};
constexpr Field kCompositionCatalogFields[] = {
    req<&k::CompositionCatalog::catalog>("catalog", kId)};
constexpr Field kCompositionProposedFields[] = {req<&k::CompositionProposed::event>("event", kId)};
constexpr Field kCompositionFields[] = {req<&k::Composition::decision>("decision", kId)};
constexpr Field kSemanticPinsFields[] = {req<&k::SemanticPins::pins>("pins", kPins)};
// A run nests the whole settings record under config, whose reader fills missing settings with
// their defaults. schema is 32-bit.
constexpr Field kRunFields[] = {
    req<&k::Run::schema>("schema", kU32),
    req<&k::Run::config>("config", kSettings),
    req<&k::Run::root>("root", kId),
};
constexpr Field kObservationFields[] = {req<&k::Observation::event>("event", kId)};
constexpr Field kToolOutputFields[] = {
    req<&k::ToolOutput::event>("event", kId),
    req<&k::ToolOutput::name>("name", kText),
};
// Both lists keep their order, and entries may be empty, in which case it is written as an empty
// array.
constexpr Field kToolBatchFields[] = {
    req<&k::ToolBatch::reply>("reply", kId),
    req<&k::ToolBatch::invocations>("invocations", kIdList),
    req<&k::ToolBatch::entries>("entries", kIdList),
};
// The change is the tool-call union, nested as the value of the change key.
constexpr Field kToolCallFields[] = {
    req<&k::ToolCall::invocation>("invocation", kId),
    req<&k::ToolCall::change>("change", kToolCallChange),
};
constexpr Field kReplyFields[] = {
    req<&k::Reply::event>("event", kId),
    req<&k::Reply::request>("request", kId),
};
constexpr Field kModelMessageFields[] = {
    req<&k::ModelMessage::event>("event", kId),
    req<&k::ModelMessage::reply>("reply", kId),
};
// The verdict class uses the frame's own verdict codec, with its own lower-case names.
constexpr Field kVerdictFields[] = {
    req<&k::VerdictRecord::event>("event", kId),
    req<&k::VerdictRecord::reply>("reply", kId),
    req<&k::VerdictRecord::verdict>("verdict", frame::kVerdictCodec),
};
constexpr Field kFailureFields[] = {
    req<&k::Failure::event>("event", kId),
    req<&k::Failure::reply>("reply", kId),
};
constexpr Field kInterventionFields[] = {req<&k::Intervention::event>("event", kId)};
constexpr Field kRequestInterventionFields[] = {
    req<&k::RequestIntervention::request>("request", kId),
    req<&k::RequestIntervention::event>("event", kId),
};
constexpr Field kUnitFields[] = {req<&k::UnitMinted::unit>("unit", kId)};
constexpr Field kPacketFields[] = {
    req<&k::Packet::packet>("packet", kId),
    req<&k::Packet::events>("events", kIdList),
};
constexpr Field kProjectionRecordedFields[] = {
    req<&k::ProjectionRecorded::projection>("projection", kId)};
constexpr Field kRequestRecordedFields[] = {req<&k::RequestRecorded::request>("request", kId)};
constexpr Field kResumeFields[] = {
    req<&k::Resume::starting>("starting", kId),
    req<&k::Resume::authority>("authority", kText),
};
constexpr Field kTranscriptFields[] = {req<&k::Transcript::entries>("entries", kIdList)};
constexpr Field kOutcomeFields[] = {
    req<&k::Outcome::event>("event", kId),
    req<&k::Outcome::reply>("reply", kId),
    req<&k::Outcome::control>("control", kControl),
};
constexpr Field kRetrievalFields[] = {req<&k::RetrievalReceipt::receipt>("receipt", kId)};

// The body codec of a journal record kind.
template <class S, const auto& kFields>
inline constexpr TypedCodec<S> kBody = record<S, kFields>("struct body");

// Every kind is a one-entry map from its name to a body record. Each body refuses unknown keys and
// missing required fields. The static check below holds this list to kJournalKindNames, which the
// tests index by the record's variant index.
constexpr Variant kJournalVariants[] = {
    alt<JournalRecord>("composition_queued", kBody<k::CompositionQueued, kCompositionQueuedFields>),
    alt<JournalRecord>("composition_page", kBody<k::CompositionPage, kCompositionPageFields>),
    alt<JournalRecord>("composition_catalog",
                       kBody<k::CompositionCatalog, kCompositionCatalogFields>),
    alt<JournalRecord>("composition_proposed",
                       kBody<k::CompositionProposed, kCompositionProposedFields>),
    alt<JournalRecord>("composition", kBody<k::Composition, kCompositionFields>),
    alt<JournalRecord>("semantic_pins", kBody<k::SemanticPins, kSemanticPinsFields>),
    alt<JournalRecord>("run", kBody<k::Run, kRunFields>),
    alt<JournalRecord>("observation", kBody<k::Observation, kObservationFields>),
    alt<JournalRecord>("tool_output", kBody<k::ToolOutput, kToolOutputFields>),
    alt<JournalRecord>("tool_batch", kBody<k::ToolBatch, kToolBatchFields>),
    alt<JournalRecord>("tool_call", kBody<k::ToolCall, kToolCallFields>),
    alt<JournalRecord>("reply", kBody<k::Reply, kReplyFields>),
    alt<JournalRecord>("model_message", kBody<k::ModelMessage, kModelMessageFields>),
    alt<JournalRecord>("verdict", kBody<k::VerdictRecord, kVerdictFields>),
    alt<JournalRecord>("failure", kBody<k::Failure, kFailureFields>),
    alt<JournalRecord>("intervention", kBody<k::Intervention, kInterventionFields>),
    alt<JournalRecord>("request_intervention",
                       kBody<k::RequestIntervention, kRequestInterventionFields>),
    alt<JournalRecord>("unit", kBody<k::UnitMinted, kUnitFields>),
    alt<JournalRecord>("packet", kBody<k::Packet, kPacketFields>),
    alt<JournalRecord>("projection", kBody<k::ProjectionRecorded, kProjectionRecordedFields>),
    alt<JournalRecord>("request", kBody<k::RequestRecorded, kRequestRecordedFields>),
    alt<JournalRecord>("resume", kBody<k::Resume, kResumeFields>),
    alt<JournalRecord>("transcript", kBody<k::Transcript, kTranscriptFields>),
    alt<JournalRecord>("outcome", kBody<k::Outcome, kOutcomeFields>),
    alt<JournalRecord>("retrieval", kBody<k::RetrievalReceipt, kRetrievalFields>),
};
// A payload that is not a one-entry map, such as a number or a two-entry map, is refused as an
// enum type mismatch.
constexpr auto kJournalRecord = union_codec<JournalRecord, kJournalVariants>("enum JournalRecord");

static_assert(same_names(kJournalVariants, kJournalKindNames));

// parents is a set: it is written sorted and without repeats, whatever order the node holds.
constexpr Field kJournalNodeFields[] = {
    req<&JournalNode::payload>("payload", kJournalRecord),
    req<&JournalNode::parents>("parents", kIdSet),
};
// Unknown keys beside payload and parents are skipped rather than refused.
constexpr auto kJournalNode =
    record<JournalNode, kJournalNodeFields, kSkipUnknown>("struct MerkleNode");

}  // namespace

// ---------------------------------------------------------------------------------------------

const TypedCodec<JournalNode>& codec_of(Of<JournalNode>) { return kJournalNode; }
const TypedCodec<RetrievalNode>& codec_of(Of<RetrievalNode>) { return kRetrievalNode; }
// The root, derivation and unit-node codecs are the frame's own tables, so a root written here
// matches frame::to_canonical_root byte for byte.
const TypedCodec<frame::RootEvent>& codec_of(Of<frame::RootEvent>) { return frame::kRootCodec; }
const TypedCodec<frame::RawUnit>& codec_of(Of<frame::RawUnit>) { return frame::kDerivationCodec; }
const TypedCodec<frame::UnitNode>& codec_of(Of<frame::UnitNode>) { return frame::kUnitNodeCodec; }
const TypedCodec<Projection>& codec_of(Of<Projection>) { return kProjection; }
const TypedCodec<Pins>& codec_of(Of<Pins>) { return kPins; }
const TypedCodec<RequestRecord>& codec_of(Of<RequestRecord>) { return kRequest; }
const TypedCodec<Catalog>& codec_of(Of<Catalog>) { return kCatalog; }
const TypedCodec<Page>& codec_of(Of<Page>) { return kPage; }
const TypedCodec<Actor>& codec_of(Of<Actor>) { return kActor; }
const TypedCodec<CatalogPolicy>& codec_of(Of<CatalogPolicy>) { return kPolicy; }
const TypedCodec<Queued>& codec_of(Of<Queued>) { return kQueued; }
const TypedCodec<Decision>& codec_of(Of<Decision>) { return kDecision; }
const TypedCodec<Submission>& codec_of(Of<Submission>) { return kSubmission; }
const TypedCodec<Proposal>& codec_of(Of<Proposal>) { return kProposal; }
// The same constant that the run body nests under config, so standalone settings bytes and a run's
// config map are written alike.
const TypedCodec<SessionConfig>& codec_of(Of<SessionConfig>) { return kSettings; }

}  // namespace zirm::journal
