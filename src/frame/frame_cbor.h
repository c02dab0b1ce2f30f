// Strict typed reading of canonical bytes into frame values: the acceptance test, the typed
// decode, and the comparison of the re-encoding with the input.
#ifndef ZIRM_FRAME_FRAME_CBOR_H_
#define ZIRM_FRAME_FRAME_CBOR_H_

#include <string_view>

#include "codec/codec_error.h"
#include "frame/event.h"

namespace zirm::frame {

// An event node. Entries of the node other than "payload" and "parents" are skipped by the typed
// decode, so such input fails the round-trip comparison.
codec::CodecResult<EventNode> event_node_from_canonical(std::string_view bytes);

// A unit's wire form (all seven fields). Admission is the caller's next step.
codec::CodecResult<RawUnit> raw_unit_from_canonical(std::string_view bytes);

}  // namespace zirm::frame

#endif  // ZIRM_FRAME_FRAME_CBOR_H_
