// The JSON forms in which events, root records and derivation units cross the Python boundary,
// and the shared readers of identifiers, identifier sets and unsigned integers they use.
#ifndef ZIRM_FRAME_FRAME_JSON_H_
#define ZIRM_FRAME_FRAME_JSON_H_

#include <string>
#include <string_view>

#include "frame/event.h"
#include "json/reader.h"
#include "json/record.h"

namespace zirm::frame {

using json::JResult;
using json::JStatus;
using json::Reader;

// One identifier text of the structured (dag-cbor) or raw profile. A text that does not parse or
// lies outside the profile is refused with the codec's message.
JResult<ContentId> read_structured_cid(Reader& r);
JResult<ContentId> read_raw_cid(Reader& r);
// An array of structured identifier texts, as a set (repeats count once).
JResult<CidSet> read_cid_set(Reader& r);
// The same identifiers as kinds of the JSON record engine, for the forms of the floors above.
extern const json::TypedCodec<ContentId> kJsonStructuredId;
extern const json::TypedCodec<ContentId> kJsonRawId;

// Event body: object (any member order) or seven-element array.
JResult<EventBody> read_event_body(Reader& r);
void write_event_body_json(const EventBody& body, std::string& out);

// Event: {"payload": body, "parents": [ids]} (other members skipped) or [body, [ids]].
JResult<EventNode> read_event_node_json(Reader& r);
void write_event_node_json(const EventNode& node, std::string& out);

// Root record: {"kind", "content", "seq"} or a three-element array.
JResult<RootEvent> read_root_event(Reader& r);
void write_root_event_json(const RootEvent& root, std::string& out);

// Derivation unit in its JSON form, without admission.
JResult<RawUnit> read_raw_unit(Reader& r);
void write_raw_unit_json(const RawUnit& unit, std::string& out);

// One occurrence of a transcript message: {"ordinal":N,"call":V}, or [N, V] when read.
struct Occurrence {
  uint64_t ordinal = 0;
  json::Value call;
};
JResult<Occurrence> read_occurrence(Reader& r);
void write_occurrence_json(const Occurrence& o, std::string& out);

}  // namespace zirm::frame

#endif  // ZIRM_FRAME_FRAME_JSON_H_
