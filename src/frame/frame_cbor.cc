/*
 * Builds the CBOR record engine's codecs of the frame's values and wraps them in the canonical
 * writers and the two strict readers. Most record codecs are projections of the shared row tables
 * in frame_rows.h, so a field added there reaches this side without edits here. The unit node and
 * its unit list are the exceptions: their fields are listed in this file. Event kinds go through a
 * tagged union whose variant names are checked against kEventKindNames when the file compiles.
 */
#include "frame/frame_cbor.h"

#include <string>
#include <vector>

#include "cbor_record/declare.h"
#include "frame/internal/frame_rows.h"

namespace zirm::frame {

using cbor_record::bare_tag;
using cbor_record::Field;
using cbor_record::kIdList;
using cbor_record::kSkipUnknown;
using cbor_record::ReadStyle;
using cbor_record::record;
using cbor_record::req;
using cbor_record::tag_alt;
using cbor_record::tagged_union;
using cbor_record::TypedCodec;
using cbor_record::Variant;

// The tables below name the exported codecs (declared in frame_cbor.h) before their definitions
// at the end: a table holds only their addresses.
namespace {

using cbor_record::Codec;
using fields::first_rows;
using fields::project;

// Each project<Codec> keeps, from every row, the cbor_record::Codec half of the row's pair of
// engine codecs.
constexpr auto kSpanFields = project<Codec>(rows::kSpanRows);
constexpr auto kRootFields = project<Codec>(rows::kRootRows);
constexpr auto kRawUnitFields = project<Codec>(rows::kUnitRows);
// The identity of a unit.
constexpr auto kDerivationFields = first_rows<rows::kUnitIdentityRows>(kRawUnitFields);
// All seven unit rows, so bytes written by encode_derivation lack the required depth and life and
// are refused by raw_unit_from_canonical.
constexpr auto kRawUnit = record<RawUnit, kRawUnitFields>("struct RawUnit");

using Tag = EventKind::Tag;
constexpr auto kVerdictKindFields = project<Codec>(rows::kVerdictPayloadRows);
constexpr auto kElisionKindFields = project<Codec>(rows::kElisionPayloadRows);
// Both payload records read and write members of EventKind itself (verdict or unit), so tag_alt
// decodes a payload into the same EventKind that holds the tag.
constexpr auto kVerdictKind =
    record<EventKind, kVerdictKindFields>("struct variant EventKind::Verdict");
constexpr auto kElisionKind =
    record<EventKind, kElisionKindFields>("struct variant EventKind::Elision");
// Kinds without data are bare_tag entries, written as their name alone; verdict and elision are
// tag_alt entries that carry their payload record.
constexpr Variant kKindVariants[] = {
    bare_tag("observation", Tag::Observation),      bare_tag("intervention", Tag::Intervention),
    tag_alt("verdict", Tag::Verdict, kVerdictKind), bare_tag("retrieval", Tag::Retrieval),
    tag_alt("elision", Tag::Elision, kElisionKind),
};
// Fails the build if these variant names and kEventKindNames disagree.
static_assert(cbor_record::same_names(kKindVariants, kEventKindNames));

constexpr auto kBodyFields = project<Codec>(rows::kBodyRows);
constexpr auto kNodeFields = project<Codec>(rows::kNodeRows);
// kSkipUnknown lets the typed decode pass over node entries other than payload and parents.
constexpr auto kNode = record<EventNode, kNodeFields, kSkipUnknown>("struct MerkleNode");

// Units are a list of identifiers; parents use kIdSetAsHeld, written in held order as event
// parents are.
constexpr Field kUnitListFields[] = {req<&UnitList::units>("units", kIdList)};
constexpr auto kUnitList = record<UnitList, kUnitListFields>("struct UnitList");
constexpr Field kUnitNodeFields[] = {
    req<&UnitNode::payload>("payload", kUnitList),
    req<&UnitNode::parents>("parents", cbor_record::kIdSetAsHeld),
};

// Frame values hold no floats, so their encoding cannot fail.
template <class T>
void encode_with(const TypedCodec<T>& c, const T& value, std::string& out) {
  (void)cbor_record::encode_erased(c.c, &value, out);
}

}  // namespace

constexpr TypedCodec<Span> kSpanCodec = record<Span, kSpanFields>("struct Span");
constexpr TypedCodec<Verdict> kVerdictCodec =
    cbor_record::enum_codec<Verdict, rows::kVerdictNameList>();
constexpr TypedCodec<EventKind> kCborEventKind =
    tagged_union<EventKind, &EventKind::tag, kKindVariants>("enum EventKind");
constexpr TypedCodec<EventBody> kCborBody = record<EventBody, kBodyFields>("struct EventBody");
constexpr TypedCodec<RootEvent> kRootCodec = record<RootEvent, kRootFields>("struct RootEvent");
constexpr TypedCodec<RawUnit> kDerivationCodec =
    record<RawUnit, kDerivationFields>("struct Derivation");
constexpr TypedCodec<UnitNode> kUnitNodeCodec =
    record<UnitNode, kUnitNodeFields, kSkipUnknown>("struct MerkleNode");

void encode_event_body(const EventBody& body, std::string& out) {
  encode_with(kCborBody, body, out);
}
void encode_event_node(const EventNode& node, std::string& out) { encode_with(kNode, node, out); }
void encode_root(const RootEvent& root, std::string& out) { encode_with(kRootCodec, root, out); }
void encode_derivation(const RawUnit& unit, std::string& out) {
  encode_with(kDerivationCodec, unit, out);
}
void encode_raw_unit(const RawUnit& unit, std::string& out) { encode_with(kRawUnit, unit, out); }
void encode_unit_node(const UnitNode& node, std::string& out) {
  encode_with(kUnitNodeCodec, node, out);
}

// kNode skips unknown entries, so the round-trip check inside from_canonical is what refuses them.
codec::CodecResult<EventNode> event_node_from_canonical(std::string_view bytes) {
  return cbor_record::from_canonical(kNode, bytes, ReadStyle::Frame);
}

codec::CodecResult<RawUnit> raw_unit_from_canonical(std::string_view bytes) {
  return cbor_record::from_canonical(kRawUnit, bytes, ReadStyle::Frame);
}

}  // namespace zirm::frame
