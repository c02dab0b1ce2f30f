#include "frame/frame_cbor.h"

#include <string>
#include <vector>

#include "cbor_record/declare.h"

namespace zirm::frame {

using cbor_record::bare_tag;
using cbor_record::enum_codec;
using cbor_record::Field;
using cbor_record::kIdList;
using cbor_record::kIdSetAsHeld;
using cbor_record::kId;
using cbor_record::kRawId;
using cbor_record::kSkipUnknown;
using cbor_record::kU32;
using cbor_record::kU64;
using cbor_record::NameList;
using cbor_record::names_of;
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

// The names of each vocabulary, as written.
constexpr NameList kOriginNameList = names_of<Origin>(kOriginNames);
constexpr NameList kVerdictNameList = names_of<Verdict>(kVerdictNames);
constexpr NameList kRootKindNameList = names_of<RootKind>(kRootKindNames);
constexpr NameList kUnitOpNameList = names_of<UnitOp>(kUnitOpNames);
constexpr NameList kUnitLifeNameList = names_of<UnitLife>(kUnitLifeNames);
constexpr auto kOrigin = enum_codec<Origin, kOriginNameList>();
constexpr auto kRootKind = enum_codec<RootKind, kRootKindNameList>();
constexpr auto kUnitOp = enum_codec<UnitOp, kUnitOpNameList>();
constexpr auto kUnitLife = enum_codec<UnitLife, kUnitLifeNameList>();

constexpr Field kSpanFields[] = {
    req<&Span::start>("start", kU64),
    req<&Span::end>("end", kU64),
};

constexpr Field kRootFields[] = {
    req<&RootEvent::kind>("kind", kRootKind),
    req<&RootEvent::content>("content", kRawId),
    req<&RootEvent::seq>("seq", kU64),
};

// The identity of a unit.
constexpr Field kDerivationFields[] = {
    req<&RawUnit::op>("op", kUnitOp),
    req<&RawUnit::source>("source", kRawId),
    req<&RawUnit::span>("span", kSpanCodec),
    req<&RawUnit::elided>("elided", kRawId),
    req<&RawUnit::root>("root", kId),
};

// The wire form: the identity and the unit's place in the record.
constexpr Field kRawUnitFields[] = {
    req<&RawUnit::op>("op", kUnitOp),
    req<&RawUnit::source>("source", kRawId),
    req<&RawUnit::span>("span", kSpanCodec),
    req<&RawUnit::elided>("elided", kRawId),
    req<&RawUnit::root>("root", kId),
    req<&RawUnit::depth>("depth", kU32),
    req<&RawUnit::life>("life", kUnitLife),
};
constexpr auto kRawUnit = record<RawUnit, kRawUnitFields>("struct RawUnit");

// An event kind is its tag's name, but a verdict and an elision carry their one field.
using Tag = EventKind::Tag;
constexpr Field kVerdictKindFields[] = {req<&EventKind::verdict>("verdict", kVerdictCodec)};
constexpr Field kElisionKindFields[] = {req<&EventKind::unit>("unit", kId)};
constexpr auto kVerdictKind =
    record<EventKind, kVerdictKindFields>("struct variant EventKind::Verdict");
constexpr auto kElisionKind =
    record<EventKind, kElisionKindFields>("struct variant EventKind::Elision");
constexpr Variant kKindVariants[] = {
    bare_tag("observation", Tag::Observation),
    bare_tag("intervention", Tag::Intervention),
    tag_alt("verdict", Tag::Verdict, kVerdictKind),
    bare_tag("retrieval", Tag::Retrieval),
    tag_alt("elision", Tag::Elision, kElisionKind),
};
static_assert(cbor_record::same_names(kKindVariants, kEventKindNames));
constexpr auto kKind = tagged_union<EventKind, &EventKind::tag, kKindVariants>("enum EventKind");

// Sets are written as held: every set of a frame value is made ascending by make_cid_set, and an
// event is named by exactly the bytes of what it holds.
constexpr Field kBodyFields[] = {
    req<&EventBody::root>("root", kId),
    req<&EventBody::origin>("origin", kOrigin),
    req<&EventBody::kind>("kind", kKind),
    req<&EventBody::payload>("payload", kRawId),
    req<&EventBody::seq>("seq", kU64),
    req<&EventBody::sources>("sources", kIdSetAsHeld),
    req<&EventBody::depth>("depth", kU32),
};
constexpr auto kBody = record<EventBody, kBodyFields>("struct EventBody");

constexpr Field kNodeFields[] = {
    req<&EventNode::payload>("payload", kBody),
    req<&EventNode::parents>("parents", kIdSetAsHeld),
};
constexpr auto kNode = record<EventNode, kNodeFields, kSkipUnknown>("struct MerkleNode");

constexpr Field kUnitListFields[] = {req<&UnitList::units>("units", kIdList)};
constexpr auto kUnitList = record<UnitList, kUnitListFields>("struct UnitList");
constexpr Field kUnitNodeFields[] = {
    req<&UnitNode::payload>("payload", kUnitList),
    req<&UnitNode::parents>("parents", kIdSetAsHeld),
};

// Frame values hold no floats, so their encoding cannot fail.
template <class T>
void encode_with(const TypedCodec<T>& c, const T& value, std::string& out) {
  (void)cbor_record::encode_erased(c.c, &value, out);
}

}  // namespace

constexpr TypedCodec<Span> kSpanCodec = record<Span, kSpanFields>("struct Span");
constexpr TypedCodec<Verdict> kVerdictCodec = enum_codec<Verdict, kVerdictNameList>();
constexpr TypedCodec<RootEvent> kRootCodec = record<RootEvent, kRootFields>("struct RootEvent");
constexpr TypedCodec<RawUnit> kDerivationCodec = record<RawUnit, kDerivationFields>("struct Derivation");
constexpr TypedCodec<UnitNode> kUnitNodeCodec = record<UnitNode, kUnitNodeFields, kSkipUnknown>("struct MerkleNode");

void encode_event_body(const EventBody& body, std::string& out) { encode_with(kBody, body, out); }
void encode_event_node(const EventNode& node, std::string& out) { encode_with(kNode, node, out); }
void encode_root(const RootEvent& root, std::string& out) { encode_with(kRootCodec, root, out); }
void encode_derivation(const RawUnit& unit, std::string& out) { encode_with(kDerivationCodec, unit, out); }
void encode_raw_unit(const RawUnit& unit, std::string& out) { encode_with(kRawUnit, unit, out); }
void encode_unit_node(const UnitNode& node, std::string& out) { encode_with(kUnitNodeCodec, node, out); }

codec::CodecResult<EventNode> event_node_from_canonical(std::string_view bytes) {
  return cbor_record::from_canonical(kNode, bytes, ReadStyle::Frame);
}

codec::CodecResult<RawUnit> raw_unit_from_canonical(std::string_view bytes) {
  return cbor_record::from_canonical(kRawUnit, bytes, ReadStyle::Frame);
}

}  // namespace zirm::frame
