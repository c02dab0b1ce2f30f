// The frame's admission rules for one event node, and the derivation units that elisions stand
// for: minting, admission of decoded units, re-derivation against source bytes, and the check of
// an elision event against its unit and source. Pure functions; any thread.
#ifndef ZIRM_FRAME_ADMISSION_H_
#define ZIRM_FRAME_ADMISSION_H_

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/result.h"
#include "frame/event.h"

namespace zirm::frame {

// The one failure value of the frame: admitting an event, minting or admitting a unit, and
// re-deriving one. Callers show the text; they never branch on the kind.
struct FrameError {
  enum class Kind {
    // Admitting an event.
    AbsentReference,
    MisresolvedReference,
    Invalid,
    DepthMismatch,  // also of a unit whose depth is not its source's
    DepthBound,
    Codec,
    Derivation,  // an elision whose unit does not re-derive; the message is the re-derivation's
    // Minting and admitting a unit.
    Unsupported,
    OutOfBounds,
    EmptySpan,
    Unadmitted,
    // Re-deriving a unit.
    SourceMismatch,
    SpanOutside,
    RederivationMismatch,
    Unresolved,
  };
  Kind kind;
  std::string message;  // the display text

  const std::string& display() const { return message; }
};

// The fixed rule messages of Invalid (shown after "invalid event: ").
inline constexpr std::string_view kSourcesMustBeParents =
    "derivation sources must also be causal parents";
inline constexpr std::string_view kObservationRule =
    "observations must be external and have no derivation sources";
inline constexpr std::string_view kHarnessOriginRule =
    "generated interventions and verdicts must have harness origin";
inline constexpr std::string_view kSingleSourceRule =
    "operation requires exactly one derivation source";
inline constexpr std::string_view kVerdictParentRule =
    "a verdict must name exactly one model reply observation as its parent";
inline constexpr std::string_view kPreserveOriginRule =
    "retrieval and elision must preserve source origin";
inline constexpr std::string_view kNotElision = "event is not an elision";
inline constexpr std::string_view kElisionMismatch =
    "elision unit, source, or root does not match the event";

FrameError invalid_event(std::string_view rule);

// Finds the admitted event node a parent identifier names, or nullptr. The node must stay alive
// for the duration of the admission.
using ParentResolver = FunctionRef<const EventNode*(const ContentId&)>;
// The resolved derivation sources of the event being admitted (the parents its rules look into),
// by identifier; the identifiers are the event's own, which outlive the index. An event has a
// source or two, found without allocating; any beyond a few go to a map.
class ParentIndex {
 public:
  // Files `node` under `id` unless `id` is filed already.
  void add(const ContentId& id, const EventNode* node);
  // The node filed under `id`, or nullptr.
  const EventNode* find(const ContentId& id) const;
  size_t size() const { return few_count_ + more_.size(); }

 private:
  static constexpr size_t kFew = 4;
  std::array<std::pair<const ContentId*, const EventNode*>, kFew> few_{};
  size_t few_count_ = 0;
  std::map<ContentId, const EventNode*> more_;
};

// How far a resolver's answers are to be trusted. An index that only ever files a node under the
// identifier of its own canonical bytes (checked when it was filed) cannot misresolve, so hashing
// its nodes again on every admission would prove nothing new.
enum class Resolution { Checked, ContentAddressed };

// Runs the admission rules in their order; the first failing rule decides. With
// Resolution::Checked every resolved parent is hashed again and must be the identifier asked for.
Status<FrameError> admit_event_node(const EventNode& node, ParentResolver resolve,
                                    Resolution resolution = Resolution::Checked);

// The resolved event of the body's only derivation source, or Invalid when the body has no source
// or more than one. The source must be in `parents` (admission guarantees it).
Result<const EventNode*, FrameError> single_derivation_source(const EventBody& body,
                                                              const ParentIndex& parents);

// --- Derivation units ---

struct VerifiedSpan {
  uint64_t start;
  uint64_t end;
  uint64_t length;         // end - start
  uint64_t source_length;  // bytes supplied
  ContentId source;        // recomputed over the supplied bytes
  ContentId elided;        // recomputed over the span
};

// Mints a unit of `op` over [start, end) of `source`; only elisions can be minted.
Result<RawUnit, FrameError> raw_cids_of_split(UnitOp op, std::string_view source, uint64_t start,
                                              uint64_t end, const ContentId& root);
// The same for a source whose raw identifier `source_id` is already established (material read
// from a store under that identifier), which is then not hashed again.
Result<RawUnit, FrameError> raw_cids_of_split(UnitOp op, std::string_view source,
                                              const ContentId& source_id, uint64_t start,
                                              uint64_t end, const ContentId& root);

// The boundary every unit decoded from outside crosses before it is used.
Status<FrameError> admit_unit(const RawUnit& unit);

// Re-derives the unit from the supplied source bytes.
Result<VerifiedSpan, FrameError> verify_span_against_source(const RawUnit& unit,
                                                            std::string_view source);

// Checks an elision event against its unit, the node of its source event and the source bytes.
Result<VerifiedSpan, FrameError> check_elision(const EventBody& elision, const RawUnit& unit,
                                               const EventNode& source_event,
                                               std::string_view source_bytes);

}  // namespace zirm::frame

#endif  // ZIRM_FRAME_ADMISSION_H_
