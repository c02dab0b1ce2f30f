// The event frame: merkle nodes over event bodies, root events, spans and derivation units, their
// canonical DAG-CBOR bytes and the identifiers derived from them. Every operation here is a pure
// function of its arguments.
#ifndef ZIRM_FRAME_EVENT_H_
#define ZIRM_FRAME_EVENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cid.h"

namespace zirm::frame {

using codec::CidSet;
using codec::ContentId;
using codec::make_cid_set;
using codec::set_contains;

enum class Origin : uint8_t { Operator, Model, Tool, Historical, Harness };
enum class Verdict : uint8_t { Answer, Narration, Question };
enum class RootKind : uint8_t { OperatorPrompt, UserAction, HarnessEvent };
enum class UnitOp : uint8_t { Concise, Elide, Generate };
enum class UnitLife : uint8_t { Live, Superseded, Withdrawn };

// Names as written in canonical bytes and JSON, in declaration order.
inline constexpr std::string_view kOriginNames[] = {"operator", "model", "tool", "historical",
                                                    "harness"};
inline constexpr std::string_view kVerdictNames[] = {"answer", "narration", "question"};
inline constexpr std::string_view kRootKindNames[] = {"operator_prompt", "user_action",
                                                      "harness_event"};
inline constexpr std::string_view kUnitOpNames[] = {"concise", "elide", "generate"};
inline constexpr std::string_view kUnitLifeNames[] = {"live", "superseded", "withdrawn"};
inline constexpr std::string_view kEventKindNames[] = {"observation", "intervention", "verdict",
                                                       "retrieval", "elision"};
// How operations and their verification classes are named in messages.
inline constexpr std::string_view kUnitOpTitles[] = {"Concise", "Elide", "Generate"};
inline constexpr std::string_view kVerificationClassTitles[] = {"Ground", "Rederive",
                                                                "GroundAttest"};

struct EventKind {
  enum class Tag : uint8_t { Observation, Intervention, Verdict, Retrieval, Elision };
  Tag tag = Tag::Observation;
  Verdict verdict = Verdict::Answer;  // Verdict only
  ContentId unit;                     // Elision only: the unit identifier (structured)

  friend bool operator==(const EventKind&, const EventKind&) = default;
};

struct EventBody {
  ContentId root;  // structured: the root event
  Origin origin = Origin::Operator;
  EventKind kind;
  ContentId payload;  // raw: the event's material
  uint64_t seq = 0;
  CidSet sources;  // structured; each must also be a parent
  uint32_t depth = 0;

  friend bool operator==(const EventBody&, const EventBody&) = default;
};

// An event: a merkle node whose payload is an event body.
struct EventNode {
  EventBody payload;
  CidSet parents;

  friend bool operator==(const EventNode&, const EventNode&) = default;
};

struct RootEvent {
  RootKind kind = RootKind::OperatorPrompt;
  ContentId content;  // raw
  uint64_t seq = 0;

  friend bool operator==(const RootEvent&, const RootEvent&) = default;
};

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// A derivation unit in its wire form; the first five fields are its identity.
struct RawUnit {
  UnitOp op = UnitOp::Elide;
  ContentId source;  // raw: the whole source material
  Span span;
  ContentId elided;  // raw: the bytes of the span
  ContentId root;    // structured
  uint32_t depth = 0;
  UnitLife life = UnitLife::Live;

  friend bool operator==(const RawUnit&, const RawUnit&) = default;
};

// A packet of units: a merkle node whose payload lists unit identifiers in the order given and
// whose parents chain it to the packet before it.
struct UnitList {
  std::vector<ContentId> units;
  friend bool operator==(const UnitList&, const UnitList&) = default;
};
struct UnitNode {
  UnitList payload;
  CidSet parents;
  friend bool operator==(const UnitNode&, const UnitNode&) = default;
};

// Canonical bytes; each appends to `out` and cannot fail (frame values hold no floats).
void encode_event_body(const EventBody& body, std::string& out);
void encode_event_node(const EventNode& node, std::string& out);
void encode_root(const RootEvent& root, std::string& out);
// The identity bytes of a unit: its five derivation fields, without depth and life.
void encode_derivation(const RawUnit& unit, std::string& out);
// All seven fields of the wire form.
void encode_raw_unit(const RawUnit& unit, std::string& out);
void encode_unit_node(const UnitNode& node, std::string& out);

std::string to_canonical_node(const EventNode& node);
std::string to_canonical_root(const RootEvent& root);
std::string to_canonical_derivation(const RawUnit& unit);
std::string to_canonical_unit_node(const UnitNode& node);

// Structured identifiers (CIDv1, dag-cbor, BLAKE3-256) over the canonical bytes above.
ContentId cid_of_node(const EventNode& node);
ContentId cid_of_root(const RootEvent& root);
ContentId cid_of_derivation(const RawUnit& unit);

}  // namespace zirm::frame

#endif  // ZIRM_FRAME_EVENT_H_
