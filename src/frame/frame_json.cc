/*
 * Defines the JSON record engine's codecs of the frame's values and the readers and writers used
 * at the Python boundary. Records are projected from the same rows as the CBOR side. Identifiers,
 * identifier sets and event kinds have hand-written read and write functions joined into
 * TypedCodecs. Every public reader fills a value-initialised value through read_as and
 * json::read_into, and every writer calls json::write with the matching codec. The Occurrence
 * table is defined here rather than in the shared rows.
 */
#include "frame/frame_json.h"

#include "frame/internal/frame_rows.h"
#include "json/record.h"

namespace zirm::frame {

using fields::field;
using json::EnumForm;
using json::NameSet;
using json::record;

namespace {

// Wraps a fixed-size array of names and its length into the NameSet that read_enum takes.
template <size_t N>
constexpr NameSet names(const std::string_view (&n)[N]) {
  return NameSet{n, N};
}

// Reads one JSON string, then parses it with the given profile's parser; a parse failure becomes
// the reader's custom error carrying the codec's display text.
JResult<ContentId> read_cid_with(Reader& r,
                                 codec::CodecResult<ContentId> (*parse)(std::string_view)) {
  ZIRM_ASSIGN_OR_RETURN(std::string text, r.read_string("a string"));
  auto id = parse(text);
  if (!id.ok()) return err(Reader::custom(id.error().display()));
  return id.value();
}

// One writer serves both identifier codecs: the text is written the same way, and the profile
// matters only when reading.
void write_cid(const json::Codec&, const void* v, std::string& out) {
  codec::append_quoted_cid_text(*static_cast<const ContentId*>(v), out);
}
// Adapters from the engine's untyped signature to the typed readers; out must point at a
// ContentId.
JStatus read_structured(const json::Codec&, Reader& r, void* out) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<ContentId*>(out), read_structured_cid(r));
  return Unit{};
}
JStatus read_raw(const json::Codec&, Reader& r, void* out) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<ContentId*>(out), read_raw_cid(r));
  return Unit{};
}

// Same adapter for a CidSet target.
JStatus read_cid_set_value(const json::Codec&, Reader& r, void* out) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<CidSet*>(out), read_cid_set(r));
  return Unit{};
}

using fields::project;
using json::Codec;

// The payloads of the event kinds that carry one.
constexpr auto kVerdictFields = project<Codec>(rows::kVerdictPayloadRows);
constexpr std::string_view kVerdictName = "struct variant EventKind::Verdict";
constexpr auto kVerdictPayload = record<EventKind, kVerdictFields, kVerdictName>();
constexpr auto kElisionFields = project<Codec>(rows::kElisionPayloadRows);
constexpr std::string_view kElisionName = "struct variant EventKind::Elision";
constexpr auto kElisionPayload = record<EventKind, kElisionFields, kElisionName>();

// payload_of returns the elision record for every tag other than Verdict, so it is called only
// after carries(tag) holds.
bool carries(EventKind::Tag tag) {
  return tag == EventKind::Tag::Verdict || tag == EventKind::Tag::Elision;
}
const json::TypedCodec<EventKind>& payload_of(EventKind::Tag tag) {
  return tag == EventKind::Tag::Verdict ? kVerdictPayload : kElisionPayload;
}

// An event kind: its name, or for a kind that carries a payload {name: payload}.
JStatus read_event_kind(const json::Codec&, Reader& r, void* out) {
  EventKind kind;
  auto tag = r.read_enum(names(kEventKindNames), [&](size_t v, EnumForm form) -> JStatus {
    // The name's index is taken as the Tag, as write_event_kind indexes kEventKindNames by the
    // Tag; both rely on the names following the Tag order.
    kind.tag = static_cast<EventKind::Tag>(v);
    if (form == EnumForm::Name) {
      if (carries(kind.tag)) return err(Reader::invalid_type("unit variant", "struct variant"));
      return Unit{};
    }
    // In map form a kind without data must map to a unit; a data-carrying kind reads its payload
    // record into the same EventKind.
    if (!carries(kind.tag)) return r.read_unit();
    return json::read_into(payload_of(kind.tag), r, kind);
  });
  if (!tag.ok()) return err(std::move(tag).error());
  *static_cast<EventKind*>(out) = std::move(kind);
  return Unit{};
}

// A kind without data is written as its quoted name, for example "observation"; a carrying one as
// a one-member object, for example {"elision":{"unit":...}}.
void write_event_kind(const json::Codec&, const void* v, std::string& out) {
  const auto& kind = *static_cast<const EventKind*>(v);
  const std::string_view name = kEventKindNames[static_cast<size_t>(kind.tag)];
  if (!carries(kind.tag)) {
    json::write_escaped_str(name, out);
    return;
  }
  out.push_back('{');
  json::write_escaped_str(name, out);
  out.push_back(':');
  json::write(payload_of(kind.tag), kind, out);
  out.push_back('}');
}
constexpr auto kBodyFields = project<Codec>(rows::kBodyRows);
constexpr auto kNodeFields = project<Codec>(rows::kNodeRows);
constexpr std::string_view kNodeName = "struct MerkleNode";
// kSkipUnknown lets members other than payload and parents pass unread.
constexpr auto kNode = record<EventNode, kNodeFields, kNodeName, json::kSkipUnknown>();
constexpr auto kRootFields = project<Codec>(rows::kRootRows);
constexpr std::string_view kRootName = "struct RootEvent";
constexpr auto kRoot = record<RootEvent, kRootFields, kRootName>();
constexpr auto kSpanFields = project<Codec>(rows::kSpanRows);
constexpr std::string_view kSpanName = "struct Span";
constexpr auto kUnitFields = project<Codec>(rows::kUnitRows);
constexpr std::string_view kUnitName = "struct RawUnit";
constexpr auto kUnit = record<RawUnit, kUnitFields, kUnitName>();
constexpr std::string_view kBodyName = "struct EventBody";

// Both members are required, and with no kSkipUnknown any other member is refused; call accepts
// any JSON value.
constexpr json::Field kOccurrenceFields[] = {
    field<&Occurrence::ordinal>("ordinal", json::kU64).required(),
    field<&Occurrence::call>("call", json::kAny).required(),
};
constexpr std::string_view kOccurrenceName = "struct Occurrence";
constexpr auto kOccurrence = record<Occurrence, kOccurrenceFields, kOccurrenceName>();

// T is value-initialised and ZIRM_TRY returns the reader's error as soon as read_into fails.
template <class T>
JResult<T> read_as(const json::TypedCodec<T>& codec, Reader& r) {
  T value{};
  ZIRM_TRY(json::read_into(codec, r, value));
  return value;
}

}  // namespace

// Identifiers as their texts, of the structured or the raw profile; a set of structured ones as
// an array of their texts, in the order held.
constexpr json::TypedCodec<ContentId> kJsonStructuredId{{write_cid, read_structured}};
constexpr json::TypedCodec<ContentId> kJsonRawId{{write_cid, read_raw}};
// Written member by member with the structured identifier codec as the element codec; read through
// read_cid_set.
constexpr json::TypedCodec<CidSet> kJsonIdSet{
    {json::write_members_of<CidSet>, read_cid_set_value, &kJsonStructuredId.c}};
constexpr json::TypedCodec<EventKind> kJsonEventKind{{write_event_kind, read_event_kind}};
constexpr json::TypedCodec<Span> kJsonSpan = record<Span, kSpanFields, kSpanName>();
constexpr json::TypedCodec<EventBody> kJsonBody = record<EventBody, kBodyFields, kBodyName>();

JResult<ContentId> read_structured_cid(Reader& r) {
  return read_cid_with(r, &codec::parse_structured_cid);
}

JResult<ContentId> read_raw_cid(Reader& r) { return read_cid_with(r, &codec::parse_raw_cid); }

// The first entry that is not a structured identifier refuses the whole array; otherwise
// make_cid_set builds the set from every id collected.
JResult<CidSet> read_cid_set(Reader& r) {
  std::vector<ContentId> ids;
  ZIRM_TRY(r.read_seq("a sequence", [&](size_t) -> JStatus {
    ZIRM_ASSIGN_OR_RETURN(ContentId id, read_structured_cid(r));
    ids.push_back(id);
    return Unit{};
  }));
  return make_cid_set(std::move(ids));
}

JResult<EventBody> read_event_body(Reader& r) { return read_as(kJsonBody, r); }
void write_event_body_json(const EventBody& b, std::string& out) { json::write(kJsonBody, b, out); }

JResult<EventNode> read_event_node_json(Reader& r) { return read_as(kNode, r); }
void write_event_node_json(const EventNode& node, std::string& out) {
  json::write(kNode, node, out);
}

JResult<RootEvent> read_root_event(Reader& r) { return read_as(kRoot, r); }
void write_root_event_json(const RootEvent& root, std::string& out) {
  json::write(kRoot, root, out);
}

JResult<RawUnit> read_raw_unit(Reader& r) { return read_as(kUnit, r); }
void write_raw_unit_json(const RawUnit& unit, std::string& out) { json::write(kUnit, unit, out); }

JResult<Occurrence> read_occurrence(Reader& r) { return read_as(kOccurrence, r); }
void write_occurrence_json(const Occurrence& o, std::string& out) {
  json::write(kOccurrence, o, out);
}

}  // namespace zirm::frame
