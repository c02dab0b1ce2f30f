// The frame's records as one table of field rows each (spans, root events, units, the payloads of
// event kinds, event bodies and events), read by both engines that store them: the CBOR record
// engine (frame_cbor.cc: the canonical bytes) and the JSON record engine (frame_json.cc: the
// forms that cross the Python boundary). Adding a field is one row here.
#ifndef ZIRM_FRAME_INTERNAL_FRAME_ROWS_H_
#define ZIRM_FRAME_INTERNAL_FRAME_ROWS_H_

#include <tuple>

#include "cbor_record/declare.h"
#include "common/field_row.h"
#include "frame/event.h"
#include "frame/frame_cbor.h"
#include "frame/frame_json.h"
#include "json/record.h"

namespace zirm::frame {

// Each engine's codecs of the frame's compound values, defined in frame_cbor.cc and
// frame_json.cc (the identifiers' JSON codecs are in frame_json.h).
extern const cbor_record::TypedCodec<EventKind> kCborEventKind;
extern const cbor_record::TypedCodec<EventBody> kCborBody;
extern const json::TypedCodec<CidSet> kJsonIdSet;
extern const json::TypedCodec<EventKind> kJsonEventKind;
extern const json::TypedCodec<Span> kJsonSpan;
extern const json::TypedCodec<EventBody> kJsonBody;

namespace rows {

template <class T>
using Kind = fields::Kinds<T, cbor_record::Codec, json::Codec>;
using Row = fields::FieldRow<std::tuple<const cbor_record::Codec*, const json::Codec*>>;
using fields::field;

// The names of each vocabulary, as written, in each engine.
inline constexpr cbor_record::NameList kOriginNameList =
    cbor_record::names_of<Origin>(kOriginNames);
inline constexpr cbor_record::NameList kVerdictNameList =
    cbor_record::names_of<Verdict>(kVerdictNames);
inline constexpr cbor_record::NameList kRootKindNameList =
    cbor_record::names_of<RootKind>(kRootKindNames);
inline constexpr cbor_record::NameList kUnitOpNameList =
    cbor_record::names_of<UnitOp>(kUnitOpNames);
inline constexpr cbor_record::NameList kUnitLifeNameList =
    cbor_record::names_of<UnitLife>(kUnitLifeNames);
inline constexpr auto kCborOrigin = cbor_record::enum_codec<Origin, kOriginNameList>();
inline constexpr auto kCborRootKind = cbor_record::enum_codec<RootKind, kRootKindNameList>();
inline constexpr auto kCborUnitOp = cbor_record::enum_codec<UnitOp, kUnitOpNameList>();
inline constexpr auto kCborUnitLife = cbor_record::enum_codec<UnitLife, kUnitLifeNameList>();
inline constexpr auto kJsonOrigin = json::enumeration<Origin, kOriginNames>();
inline constexpr auto kJsonVerdict = json::enumeration<Verdict, kVerdictNames>();
inline constexpr auto kJsonRootKind = json::enumeration<RootKind, kRootKindNames>();
inline constexpr auto kJsonUnitOp = json::enumeration<UnitOp, kUnitOpNames>();
inline constexpr auto kJsonUnitLife = json::enumeration<UnitLife, kUnitLifeNames>();

inline constexpr Kind<Origin> kOrigin{{&kCborOrigin.c, &kJsonOrigin.c}};
inline constexpr Kind<Verdict> kVerdict{{&kVerdictCodec.c, &kJsonVerdict.c}};
inline constexpr Kind<RootKind> kRootKind{{&kCborRootKind.c, &kJsonRootKind.c}};
inline constexpr Kind<UnitOp> kUnitOp{{&kCborUnitOp.c, &kJsonUnitOp.c}};
inline constexpr Kind<UnitLife> kUnitLife{{&kCborUnitLife.c, &kJsonUnitLife.c}};
inline constexpr Kind<ContentId> kId{{&cbor_record::kId.c, &kJsonStructuredId.c}};
inline constexpr Kind<ContentId> kRawId{{&cbor_record::kRawId.c, &kJsonRawId.c}};
// Sets are written as held: every set of a frame value is made ascending by make_cid_set, and an
// event is named by exactly the bytes of what it holds.
inline constexpr Kind<CidSet> kIdSet{{&cbor_record::kIdSetAsHeld.c, &kJsonIdSet.c}};
inline constexpr Kind<uint64_t> kU64{{&cbor_record::kU64.c, &json::kU64.c}};
inline constexpr Kind<uint32_t> kU32{{&cbor_record::kU32.c, &json::kU32.c}};
inline constexpr Kind<Span> kSpan{{&kSpanCodec.c, &kJsonSpan.c}};
inline constexpr Kind<EventKind> kEventKind{{&kCborEventKind.c, &kJsonEventKind.c}};
inline constexpr Kind<EventBody> kBody{{&kCborBody.c, &kJsonBody.c}};

inline constexpr Row kSpanRows[] = {
    field<&Span::start>("start", kU64).required(),
    field<&Span::end>("end", kU64).required(),
};

inline constexpr Row kRootRows[] = {
    field<&RootEvent::kind>("kind", kRootKind).required(),
    field<&RootEvent::content>("content", kRawId).required(),
    field<&RootEvent::seq>("seq", kU64).required(),
};

// A unit's wire form: its identity (the first five rows) and its place in the record.
inline constexpr Row kUnitRows[] = {
    field<&RawUnit::op>("op", kUnitOp).required(),
    field<&RawUnit::source>("source", kRawId).required(),
    field<&RawUnit::span>("span", kSpan).required(),
    field<&RawUnit::elided>("elided", kRawId).required(),
    field<&RawUnit::root>("root", kId).required(),
    field<&RawUnit::depth>("depth", kU32).required(),
    field<&RawUnit::life>("life", kUnitLife).required(),
};
inline constexpr size_t kUnitIdentityRows = 5;

// An event kind is its tag's name, but a verdict and an elision carry their one field: records of
// the kind's own members.
inline constexpr Row kVerdictPayloadRows[] = {
    field<&EventKind::verdict>("verdict", kVerdict).required()};
inline constexpr Row kElisionPayloadRows[] = {field<&EventKind::unit>("unit", kId).required()};

inline constexpr Row kBodyRows[] = {
    field<&EventBody::root>("root", kId).required(),
    field<&EventBody::origin>("origin", kOrigin).required(),
    field<&EventBody::kind>("kind", kEventKind).required(),
    field<&EventBody::payload>("payload", kRawId).required(),
    field<&EventBody::seq>("seq", kU64).required(),
    field<&EventBody::sources>("sources", kIdSet).required(),
    field<&EventBody::depth>("depth", kU32).required(),
};

inline constexpr Row kNodeRows[] = {
    field<&EventNode::payload>("payload", kBody).required(),
    field<&EventNode::parents>("parents", kIdSet).required(),
};

}  // namespace rows

}  // namespace zirm::frame

#endif  // ZIRM_FRAME_INTERNAL_FRAME_ROWS_H_
