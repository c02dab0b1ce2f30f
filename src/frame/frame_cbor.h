// The frame's values as tables of the CBOR record engine (cbor_record/): one table per value
// (spans, root events, derivations, units, event kinds, bodies and nodes, unit nodes) drives both
// the canonical writers declared in event.h and the strict readers here. The codecs of the values
// that journal records also hold are exported for the journal's tables.
#ifndef ZIRM_FRAME_FRAME_CBOR_H_
#define ZIRM_FRAME_FRAME_CBOR_H_

#include <string_view>

#include "cbor_record/table.h"
#include "codec/codec_error.h"
#include "frame/event.h"

namespace zirm::frame {

extern const cbor_record::TypedCodec<Span> kSpanCodec;
extern const cbor_record::TypedCodec<Verdict> kVerdictCodec;
extern const cbor_record::TypedCodec<RootEvent> kRootCodec;
// A unit's identity, its derivation: "op", "source", "span", "elided" and "root". Depth and life
// are not part of it and read as 0 and live.
extern const cbor_record::TypedCodec<RawUnit> kDerivationCodec;
// A packet node: "payload" holding exactly "units", and "parents".
extern const cbor_record::TypedCodec<UnitNode> kUnitNodeCodec;

// Strict typed reading of canonical bytes: the acceptance test, the typed decode (with the
// frame's wording, ReadStyle::Frame), no trailing bytes, and the comparison of the re-encoding
// with the input (else RoundTrip).

// An event node. Entries of the node other than "payload" and "parents" are skipped by the typed
// decode, so such input fails the round-trip comparison.
codec::CodecResult<EventNode> event_node_from_canonical(std::string_view bytes);

// A unit's wire form (all seven fields). Admission is the caller's next step.
codec::CodecResult<RawUnit> raw_unit_from_canonical(std::string_view bytes);

}  // namespace zirm::frame

#endif  // ZIRM_FRAME_FRAME_CBOR_H_
