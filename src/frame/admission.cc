/*
 * Checks one event node against the frame's admission rules, and mints, admits and re-derives the
 * elision units that elision events stand for. admit_event_node first requires every derivation
 * source to be a parent, then resolves each parent through the caller's resolver and files only
 * the sources in a ParentIndex, which single_derivation_source and the depth step read. Each event
 * kind sets its own rules and implied depth, which must not exceed one and must equal the declared
 * depth. Units come from split_unit when minted or pass admit_unit when decoded, and
 * verify_span_against_source re-derives them; check_elision wraps it after matching the unit to
 * the event.
 */
#include "frame/admission.h"

#include <algorithm>
#include <optional>

#include "codec/cid.h"
#include "common/text.h"

namespace zirm::frame {

using codec::cid_text;

FrameError invalid_event(std::string_view rule) {
  return FrameError{FrameError::Kind::Invalid, "invalid event: " + std::string(rule)};
}

// The lookup first drops duplicates, so the first node filed under an id stays. The first kFew (4)
// entries keep the address of `id`, so the caller's identifier must outlive the index; later ones
// copy the identifier into the map.
void ParentIndex::add(const ContentId& id, const EventNode* node) {
  if (find(id) != nullptr) return;
  if (few_count_ < kFew) {
    few_[few_count_++] = {&id, node};
  } else {
    more_.emplace(id, node);
  }
}

const EventNode* ParentIndex::find(const ContentId& id) const {
  // Compares the pointed-to identifiers, not addresses, then falls back to the map.
  for (size_t i = 0; i < few_count_; ++i) {
    if (*few_[i].first == id) return few_[i].second;
  }
  auto it = more_.find(id);
  return it == more_.end() ? nullptr : it->second;
}

Result<const EventNode*, FrameError> single_derivation_source(const EventBody& body,
                                                              const ParentIndex& parents) {
  // Zero sources and two sources both fail here, before any lookup.
  if (body.sources.size() != 1) return err(invalid_event(kSingleSourceRule));
  const EventNode* source = parents.find(body.sources.front());
  if (source == nullptr) {
    // Admission resolves every source before asking; a caller that did not is at fault, and the
    // event is refused rather than trusted.
    return err(
        FrameError{FrameError::Kind::AbsentReference,
                   "event reference is absent or unauthorized: " + cid_text(body.sources.front())});
  }
  return source;
}

Status<FrameError> admit_event_node(const EventNode& node, ParentResolver resolve,
                                    Resolution resolution) {
  const EventBody& body = node.payload;
  for (const ContentId& s : body.sources) {
    // A source missing from the parents fails before any parent is resolved.
    if (!set_contains(node.parents, s)) return err(invalid_event(kSourcesMustBeParents));
  }
  // Every parent is resolved, but only the sources are filed: they are all the rules look into,
  // and an event that rests on a whole conversation (a reply) has thousands of parents and no
  // source.
  ParentIndex index;
  // Counts distinct parents for the verdict rule; parents [a, a, b] give 2.
  size_t distinct_parents = 0;
  for (size_t i = 0; i < node.parents.size(); ++i) {
    const ContentId& p = node.parents[i];
    const EventNode* resolved = resolve(p);
    if (resolved == nullptr) {
      return err(FrameError{FrameError::Kind::AbsentReference,
                            "event reference is absent or unauthorized: " + cid_text(p)});
    }
    // Under ContentAddressed the computed value is p itself, so the mismatch test below never
    // fires and nothing is hashed.
    ContentId computed = resolution == Resolution::Checked ? cid_of_node(*resolved) : p;
    if (computed != p) {
      return err(
          FrameError{FrameError::Kind::MisresolvedReference,
                     "event reference " + cid_text(p) + " resolves to " + cid_text(computed)});
    }
    // A set is held ascending, so a repeat stands next to its twin.
    if (i == 0 || node.parents[i - 1] != p) ++distinct_parents;
    // Every source is a parent (checked above), so every source gets filed; a repeated parent is
    // filed once, since add ignores known ids.
    if (set_contains(body.sources, p)) index.add(p, resolved);
  }
  uint32_t max_source_depth = 0;
  for (const ContentId& s : body.sources) {
    // find cannot return null here: each source is a parent, and each parent was resolved and
    // filed. With no sources the depth stays 0.
    max_source_depth = std::max(max_source_depth, index.find(s)->payload.depth);
  }
  // Saturates instead of wrapping, so a source at UINT32_MAX yields a value above one and fails
  // the bound rather than passing as depth 0.
  auto plus_one = [](uint32_t d) { return d == UINT32_MAX ? d : d + 1; };
  uint32_t implied = 0;
  switch (body.kind.tag) {
    case EventKind::Tag::Observation:
      if (body.origin == Origin::Harness || !body.sources.empty()) {
        return err(invalid_event(kObservationRule));
      }
      implied = 0;
      break;
    case EventKind::Tag::Intervention:
      if (body.origin != Origin::Harness) return err(invalid_event(kHarnessOriginRule));
      // With no sources this is 0 + 1 = 1; a deepest source at depth 1 implies 2, which fails the
      // bound.
      implied = plus_one(max_source_depth);
      break;
    case EventKind::Tag::Verdict: {
      if (body.origin != Origin::Harness) return err(invalid_event(kHarnessOriginRule));
      ZIRM_ASSIGN_OR_RETURN(const EventNode* source, single_derivation_source(body, index));
      // The only distinct parent must be the source itself and a model observation; since admitted
      // observations have depth 0, a verdict's implied depth is 1.
      if (distinct_parents != 1 || source->payload.origin != Origin::Model ||
          source->payload.kind.tag != EventKind::Tag::Observation) {
        return err(invalid_event(kVerdictParentRule));
      }
      implied = plus_one(max_source_depth);
      break;
    }
    case EventKind::Tag::Retrieval:
    case EventKind::Tag::Elision: {
      ZIRM_ASSIGN_OR_RETURN(const EventNode* source, single_derivation_source(body, index));
      // Retrieval and elision keep their source's origin and depth; a source at depth 1 gives 1,
      // which passes.
      if (body.origin != source->payload.origin) return err(invalid_event(kPreserveOriginRule));
      implied = max_source_depth;
      break;
    }
  }
  // The bound is tested before the comparison, so a declared 2 that matches an implied 2 still
  // fails as DepthBound.
  if (implied > 1) {
    std::string m = "event generation depth ";
    append_u64(implied, m);
    m += " exceeds the bound of one";
    return err(FrameError{FrameError::Kind::DepthBound, std::move(m)});
  }
  if (implied != body.depth) {
    std::string m = "event declares depth ";
    append_u64(body.depth, m);
    m += ", but its derivation implies ";
    append_u64(implied, m);
    return err(FrameError{FrameError::Kind::DepthMismatch, std::move(m)});
  }
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Derivation units

namespace {

// Half-open notation: span_text(3, 7) gives "span [3, 7)".
std::string span_text(uint64_t start, uint64_t end) {
  std::string m = "span [";
  append_u64(start, m);
  m += ", ";
  append_u64(end, m);
  m += ")";
  return m;
}

std::string identity_pair(const ContentId& declared, const ContentId& recomputed) {
  return "declared " + cid_text(declared) + ", recomputed " + cid_text(recomputed);
}

// Indexes the title tables, which follow UnitOp's declaration order, so Elide is 1.
size_t op_index(UnitOp op) { return static_cast<size_t>(op); }

// The raw identifier of source[start, end), given the whole source's: a span over the whole source
// (as every projection elides) names the same bytes, so they are hashed once.
ContentId span_identity(std::string_view source, uint64_t start, uint64_t end,
                        const ContentId& whole) {
  if (start == 0 && end == source.size()) return whole;
  return codec::raw_cid_of(source.substr(start, end - start));
}

// raw_cids_of_split, hashing the source only when its identifier is not given.
Result<RawUnit, FrameError> split_unit(UnitOp op, std::string_view source,
                                       std::optional<ContentId> source_id, uint64_t start,
                                       uint64_t end, const ContentId& root) {
  // Only Elide passes; Concise and Generate fail as Unsupported, naming the op and its
  // verification class.
  if (op != UnitOp::Elide) {
    std::string m = "v0 mints elision only: `";
    m.append(kUnitOpTitles[op_index(op)]);
    m += "` has verification class `";
    m.append(kVerificationClassTitles[op_index(op)]);
    m += "`, which has no implementation and no calibrated threshold. Minting it would produce a "
         "unit whose check nobody can run.";
    return err(FrameError{FrameError::Kind::Unsupported, std::move(m)});
  }
  // Tested before the bounds, so [5, 5) on a 3-byte source reports EmptySpan, not OutOfBounds.
  if (end <= start) {
    return err(
        FrameError{FrameError::Kind::EmptySpan,
                   span_text(start, end) +
                       " covers no bytes: a unit that addresses nothing cannot be re-derived"});
  }
  // Once start < end and end fits the source, the substr in span_identity stays inside it.
  if (end > source.size()) {
    std::string m = span_text(start, end) + " does not lie within a source of ";
    append_u64(source.size(), m);
    m += " bytes";
    return err(FrameError{FrameError::Kind::OutOfBounds, std::move(m)});
  }
  RawUnit unit;
  unit.op = UnitOp::Elide;
  // A given source_id is taken as is; the source is hashed only when none was given.
  unit.source = source_id ? *source_id : codec::raw_cid_of(source);
  unit.span = Span{start, end};
  // Passing unit.source lets a whole-source span, such as [0, 10) of 10 bytes, reuse it without
  // hashing again.
  unit.elided = span_identity(source, start, end, unit.source);
  unit.root = root;
  // Elision over source material is depth 0 and starts live, the same depth admit_unit demands of
  // decoded units.
  unit.depth = 0;
  unit.life = UnitLife::Live;
  return unit;
}

}  // namespace

Result<RawUnit, FrameError> raw_cids_of_split(UnitOp op, std::string_view source, uint64_t start,
                                              uint64_t end, const ContentId& root) {
  return split_unit(op, source, std::nullopt, start, end, root);
}

Result<RawUnit, FrameError> raw_cids_of_split(UnitOp op, std::string_view source,
                                              const ContentId& source_id, uint64_t start,
                                              uint64_t end, const ContentId& root) {
  return split_unit(op, source, source_id, start, end, root);
}

Status<FrameError> admit_unit(const RawUnit& unit) {
  if (unit.op != UnitOp::Elide) {
    std::string m = "decoded unit declares `";
    m.append(kUnitOpTitles[op_index(unit.op)]);
    m += "` (verification class `";
    m.append(kVerificationClassTitles[op_index(unit.op)]);
    m += "`), which v0 does not admit: its check has no implementation, so the unit would be "
         "unverifiable evidence";
    return err(FrameError{FrameError::Kind::Unadmitted, std::move(m)});
  }
  if (unit.depth != 0) {
    std::string m = "decoded unit declares depth ";
    append_u64(unit.depth, m);
    m += ", but `Elide` over source material implies depth 0. This is the check that the earlier "
         "generated decoder of units skipped.";
    return err(FrameError{FrameError::Kind::DepthMismatch, std::move(m)});
  }
  // Only emptiness is tested here; whether the span lies within the source waits for
  // verify_span_against_source, which has the bytes.
  if (unit.span.start >= unit.span.end) {
    return err(FrameError{FrameError::Kind::EmptySpan,
                          "decoded unit's " + span_text(unit.span.start, unit.span.end) +
                              " covers no bytes and so addresses nothing"});
  }
  return Unit{};
}

Result<VerifiedSpan, FrameError> verify_span_against_source(const RawUnit& unit,
                                                            std::string_view source) {
  const uint64_t n = source.size();
  // The whole source is hashed first, so the wrong bytes fail as SourceMismatch before the span is
  // looked at.
  ContentId source_id = codec::raw_cid_of(source);
  if (source_id != unit.source) {
    std::string m = "source mismatch (" + identity_pair(unit.source, source_id) + ") over ";
    append_u64(n, m);
    m += " supplied bytes: this is not the material the unit was derived from";
    return err(FrameError{FrameError::Kind::SourceMismatch, std::move(m)});
  }
  const uint64_t start = unit.span.start, end = unit.span.end;
  // Here an empty span (end == start) passes; [4, 2), or [0, 11) over 10 bytes, fails as
  // SpanOutside.
  if (end > n || end < start) {
    std::string m = span_text(start, end) + " does not lie within a source of ";
    append_u64(n, m);
    m += " bytes: the address does not resolve, so there is nothing to re-derive";
    return err(FrameError{FrameError::Kind::SpanOutside, std::move(m)});
  }
  ContentId elided = span_identity(source, start, end, source_id);
  if (elided != unit.elided) {
    std::string m = "re-derivation mismatch over source[";
    append_u64(start, m);
    m += "..";
    append_u64(end, m);
    m += "] (" + identity_pair(unit.elided, elided) + ")";
    return err(FrameError{FrameError::Kind::RederivationMismatch, std::move(m)});
  }
  // length cannot underflow after the bounds test; both identifiers are the ones just recomputed.
  return VerifiedSpan{start, end, end - start, n, source_id, elided};
}

Result<VerifiedSpan, FrameError> check_elision(const EventBody& elision, const RawUnit& unit,
                                               const EventNode& source_event,
                                               std::string_view source_bytes) {
  if (elision.kind.tag != EventKind::Tag::Elision) return err(invalid_event(kNotElision));
  // The unit's identity hash, which leaves out depth and life, must be the one the event names,
  // and its root the event's root.
  bool matches = cid_of_derivation(unit) == elision.kind.unit && unit.root == elision.root;
  if (matches) {
    // Runs only when the first test held, so the source node is hashed only then; the event must
    // list that node as a source, and the unit's source must be the node's payload identifier.
    ContentId source_id = cid_of_node(source_event);
    matches =
        set_contains(elision.sources, source_id) && unit.source == source_event.payload.payload;
  }
  if (!matches) return err(invalid_event(kElisionMismatch));
  auto verified = verify_span_against_source(unit, source_bytes);
  if (!verified.ok()) {
    // Any re-derivation failure becomes Derivation, keeping only its message.
    return err(FrameError{FrameError::Kind::Derivation, std::move(verified.error().message)});
  }
  return std::move(verified).value();
}

}  // namespace zirm::frame
