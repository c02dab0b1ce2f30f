// The `frame` submodule: the `Event` class and the functions over roots, canonical identifiers
// and derivation units. Every callable is one declaration; the kit runs the calling protocol.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "frame/admission.h"
#include "frame/event.h"
#include "frame/frame_cbor.h"
#include "frame/frame_json.h"
#include "python/internal/call.h"
#include "python/internal/submodules.h"

namespace zirm::py {

using codec::ContentId;
using frame::EventNode;
using frame::RawUnit;

namespace {

// --- Argument kinds -----------------------------------------------------------------------------

// The parent events a caller passed, by their identifiers: each distinct event once. Left out or
// None, there are none.
using ParentEvents = std::map<ContentId, EventNode>;
// Turns the parent_events argument into a map from each event's computed ContentId to the event.
// Emplace keeps the first entry for an id, so the same event passed twice is counted once.
struct Parents : Unparsed<ParentEvents> {
  static constexpr bool kOptional = true;
  static constexpr const char* kShown = "None";
  static bool convert(PyObject* arg, const char* name, ParentEvents* out) {
    // A missing argument (nullptr) and an explicit None both succeed and leave the map empty, so
    // the event has no parents.
    if (arg == nullptr || arg == Py_None) return true;
    return for_each_instance<EventNode>(
        arg, name, [&](const EventNode& n) { out->emplace(frame::cid_of_node(n), n); });
  }
};

// JSON texts read with the frame's own readers.
using EventBodyJson = JsonRead<frame::EventBody, frame::read_event_body>;
using EventNodeJson = JsonRead<EventNode, frame::read_event_node_json>;
using RootJson = JsonRead<frame::RootEvent, frame::read_root_event>;

// A unit's JSON text, read and sent across the unit admission boundary.
struct AdmittedUnit : Text {
  using Value = RawUnit;
  // Reading and admission both happen during argument parsing. Every function that takes an
  // AdmittedUnit therefore receives only a unit that read cleanly and passed admit_unit; either
  // failure comes back as one of the two variant alternatives.
  static Result<RawUnit, std::variant<json::Error, frame::FrameError>> parse(std::string_view raw) {
    ZIRM_ASSIGN_OR_RETURN(RawUnit unit, json::read_whole<RawUnit>(raw, frame::read_raw_unit));
    // A unit whose JSON is well formed but fails admission is refused here, before any declared
    // body runs.
    ZIRM_TRY(frame::admit_unit(unit));
    return unit;
  }
};

using RootKindName = Name<frame::kRootKindNames, std::size(frame::kRootKindNames)>;

// --- Results ------------------------------------------------------------------------------------

// The event admitted against the given parents, as a new Event.
Result<EventNode, frame::FrameError> admitted(EventNode node, const ParentEvents& parents) {
  // Admission looks up parents only in the map the caller passed. An id that is not in the map
  // yields nullptr, and admit_event_node decides what a missing parent means.
  auto checked = frame::admit_event_node(node, [&](const ContentId& id) -> const EventNode* {
    auto it = parents.find(id);
    return it == parents.end() ? nullptr : &it->second;
  });
  // On failure the FrameError is returned; on success the node comes back unchanged, by move.
  ZIRM_TRY(checked);
  return node;
}

// --- The Event class ----------------------------------------------------------------------------

constexpr Instance<EventNode> kSelf;
constexpr Static<EventNode> kStatic;
constexpr auto kNone = Access::None;

constexpr auto kNew = declare<EventBodyJson, Parents>(
    Constructor<EventNode>{}, "__new__", kNone, {"body_json", "parent_events"},
    "Structural admission does not grant host authority or verify payload bytes.",
    [](frame::EventBody body, const ParentEvents& parents) {
      EventNode node;
      node.payload = std::move(body);
      // The new node's parent list is the map's keys, so it is distinct and in ContentId order,
      // whatever order the caller passed the events in.
      for (const auto& entry : parents) node.parents.push_back(entry.first);
      // The same map that supplied the parent ids is used for the lookup, so every parent listed
      // here will be found.
      return admitted(std::move(node), parents);
    });

// The parent ids come from the node's own JSON; the map only supplies events for the lookup during
// admission.
constexpr auto kFromJson = declare<EventNodeJson, Parents>(
    kStatic, "from_json", kNone, {"raw_json", "parent_events"}, nullptr,
    [](EventNode node, const ParentEvents& parents) { return admitted(std::move(node), parents); });

// The canonical bytes are read before the parents are looked at, by the frame's own reader.
constexpr auto kFromCanonical = declare<Bytes, Parents>(
    kStatic, "from_canonical", kNone, {"canonical", "parent_events"}, nullptr,
    [](std::string_view canonical, const ParentEvents& parents)
        -> Result<EventNode, std::variant<codec::CodecError, frame::FrameError>> {
      // A decode failure returns a CodecError before the parents are consulted. An admission
      // failure returns a FrameError; the variant holds whichever occurred.
      ZIRM_ASSIGN_OR_RETURN(EventNode node, frame::event_node_from_canonical(canonical));
      ZIRM_ASSIGN_OR_RETURN(EventNode checked, admitted(std::move(node), parents));
      return checked;
    });

// The identifier is recomputed from the node on every call rather than stored.
constexpr auto kId =
    declare<>(kSelf, "id", kNone, {}, nullptr, [](EventNode& e) { return frame::cid_of_node(e); });

constexpr auto kToJson = declare<>(kSelf, "to_json", kNone, {}, nullptr, [](EventNode& e) {
  return json_written(frame::write_event_node_json, e);
});

constexpr auto kBody = declare<>(kSelf, "body", kNone, {}, nullptr, [](EventNode& e) {
  return json_written(frame::write_event_body_json, e.payload);
});

constexpr auto kDepth =
    declare<>(kSelf, "depth", kNone, {}, nullptr, [](EventNode& e) { return e.payload.depth; });

// Exposes the node's parent-id member directly, with no conversion lambda.
constexpr auto kParents = declare<>(kSelf, "parents", kNone, {}, nullptr, &EventNode::parents);

constexpr auto kCanonical = declare<>(kSelf, "canonical", kNone, {}, nullptr, [](EventNode& e) {
  // Wrapped in BytesResult so the host receives bytes rather than text.
  return BytesResult{frame::to_canonical_node(e)};
});

// --- Roots and canonical identifiers ------------------------------------------------------------

constexpr Function kFunction{"frame"};

constexpr auto kRoot = declare<RootKindName, Bytes, U64>(
    kFunction, "root", kNone, {"kind", "material", "seq"},
    "Address an operator_prompt, user_action, or harness_event by its bytes.",
    [](size_t kind, std::string_view material, uint64_t seq) {
      // The kind index chosen by RootKindName is cast back to RootKind. The material itself is not
      // kept: only its raw CID goes into the root, next to seq.
      const frame::RootEvent root{static_cast<frame::RootKind>(kind), codec::raw_cid_of(material),
                                  seq};
      // The returned JSON text is the form that root_id reads back through RootJson.
      return json_written(frame::write_root_event_json, root);
    });

constexpr auto kRootId = declare<RootJson>(
    kFunction, "root_id", kNone, {"root"}, "Derive a structured root CID from a JSON root record.",
    [](const frame::RootEvent& root) { return frame::cid_of_root(root); });

constexpr auto kCanonicalId = declare<Bytes>(
    kFunction, "canonical_id", kNone, {"canonical"},
    "Validate canonical structured bytes and derive their CID through the shared codec.",
    [](std::string_view bytes) { return codec::structured_cid_of(bytes); });

// --- Derivation units ---------------------------------------------------------------------------

constexpr auto kElide = declare<Bytes, U64, U64, Id>(
    kFunction, "elide", kNone, {"source", "start", "end", "root_id"},
    "Seal an elision over the half-open byte range [start, end).",
    [](std::string_view source, uint64_t start, uint64_t end,
       const ContentId& root) -> Result<std::string, frame::FrameError> {
      // Any refusal of the range or the inputs comes back as a FrameError from raw_cids_of_split,
      // and no JSON is written.
      ZIRM_ASSIGN_OR_RETURN(
          RawUnit unit, frame::raw_cids_of_split(frame::UnitOp::Elide, source, start, end, root));
      return json_written(frame::write_raw_unit_json, unit);
    });

// The CID is taken only after the unit has crossed the admission boundary in AdmittedUnit::parse.
constexpr auto kUnitId = declare<AdmittedUnit>(
    kFunction, "unit_id", kNone, {"unit"}, "Admit a JSON unit and return its derivation CID.",
    [](const RawUnit& unit) { return frame::cid_of_derivation(unit); });

constexpr auto kVerifyUnit = declare<AdmittedUnit, Bytes>(
    kFunction, "verify_unit", kNone, {"unit", "source"},
    "Verify the admitted unit against source bytes and return the selected bytes.",
    [](const RawUnit& unit, std::string_view source) -> Result<BytesResult, frame::FrameError> {
      // Verification yields the span to select; a unit that does not match the source fails here
      // with a FrameError.
      ZIRM_ASSIGN_OR_RETURN(frame::VerifiedSpan span,
                            frame::verify_span_against_source(unit, source));
      // Copies span.length bytes starting at span.start out of the caller's source into the
      // returned bytes.
      return BytesResult{std::string(source.substr(span.start, span.length))};
    });

constexpr auto kUnitCanonical = declare<AdmittedUnit>(
    kFunction, "unit_canonical", kNone, {"unit"},
    "Encode the admitted unit's wire form, including lifecycle, for transfer.",
    [](const RawUnit& unit) {
      BytesResult out;
      // This encoding carries the unit's lifecycle. unit_identity_canonical below yields the bytes
      // that define the CID instead.
      frame::encode_raw_unit(unit, out.bytes);
      return out;
    });

constexpr auto kUnitIdentityCanonical = declare<AdmittedUnit>(
    kFunction, "unit_identity_canonical", kNone, {"unit"},
    "The derivation bytes that define the unit CID, independent of lifecycle.",
    [](const RawUnit& unit) { return BytesResult{frame::to_canonical_derivation(unit)}; });

constexpr auto kUnitFromCanonical =
    declare<Bytes>(kFunction, "unit_from_canonical", kNone, {"canonical"},
                   "Decode canonical bytes, then cross the same unit admission boundary.",
                   [](std::string_view bytes)
                       -> Result<std::string, std::variant<codec::CodecError, frame::FrameError>> {
                     // Canonical bytes are decoded first, so malformed bytes fail with a
                     // CodecError before admission is tried.
                     ZIRM_ASSIGN_OR_RETURN(RawUnit unit, frame::raw_unit_from_canonical(bytes));
                     // The same admit_unit check that AdmittedUnit applies to JSON input, so a
                     // unit decoded from bytes is held to the same rule.
                     ZIRM_TRY(frame::admit_unit(unit));
                     // Returns the unit as JSON text, the form that the AdmittedUnit-taking
                     // functions accept.
                     return json_written(frame::write_raw_unit_json, unit);
                   });

}  // namespace

BoxedClass& declared_class(Kind<EventNode>) {
  // The constructor slot is taken by __new__ (kNew). Every other Event entry point goes in the
  // method table.
  return boxed<EventNode>({.name = "Event",
                           .module = "frame",
                           .constructor = constructed_by<kNew>(),
                           .methods = method_table<kFromJson, kFromCanonical, kId, kToJson, kBody,
                                                   kDepth, kParents, kCanonical>()});
}

int build_frame_module(PyObject* parent) {
  return build_module(parent, "frame", [](PyObject* frame) {
    // The Event class is added first. A failure returns -1 immediately, and no functions are
    // added.
    if (add_class(frame, ClassOf<EventNode>::klass()) < 0) return -1;
    // In the module's documented order.
    PyMethodDef* functions =
        method_table<kRoot, kRootId, kElide, kUnitId, kVerifyUnit, kUnitCanonical,
                     kUnitIdentityCanonical, kCanonicalId, kUnitFromCanonical>();
    // The result of add_functions becomes the module builder's result.
    return add_functions(frame, functions);
  });
}

}  // namespace zirm::py
