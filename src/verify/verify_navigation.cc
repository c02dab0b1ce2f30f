// The verifier's checks of elided and re-read material. A unit is accepted only once it derives
// again from its sources, a packet only once its closure is whole, and a retrieval receipt only
// once the same range, read again from the store under the run's budgets, gives the same bytes
// through the same parts. Only then do the indexes the re-read and the transcript consult move.
#include "codec/cid.h"
#include "journal/record_io.h"
#include "verify/internal/checks.h"
#include "verify/internal/units.h"
#include "verify/retrieval.h"

namespace zirm::verify {

using frame::EventKind;
namespace kinds = journal::kinds;

HStatus check_unit(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::UnitMinted>(r);
  // A unit this verifier has derived from its sources already names exactly those bytes by its
  // identifier, and the store only grows: minting it again (as a projection does for every message
  // it keeps leaving out) is accepted as it was, without deriving it a second time.
  if (s.units.count(rec.unit) != 0) return Unit{};
  ZIRM_ASSIGN_OR_RETURN(frame::RawUnit unit, derive_unit_from_sources(s, rec.unit));
  s.units.insert_or_assign(rec.unit, std::move(unit));
  return Unit{};
}

HStatus check_packet(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::Packet>(r);
  ZIRM_ASSIGN_OR_RETURN(frame::UnitNode node,
                        journal::decode_canonical_packet(s.store, rec.packet));
  const std::vector<ContentId>& units = node.payload.units;
  auto incomplete = [] { return err(integrity("packet closure is incomplete")); };
  for (const ContentId& u : units) {
    if (s.units.count(u) == 0) return incomplete();
  }
  // Packets form a chain: the first has no single parent, each later one the latest alone.
  std::optional<ContentId> chained;
  if (node.parents.size() == 1) chained = node.parents.front();
  if (chained != s.latest_packet) return incomplete();
  if (rec.events.size() != units.size()) return incomplete();
  for (size_t k = 0; k < units.size(); ++k) {
    const EventNode* e = indexed(s, rec.events[k]);
    if (e == nullptr || e->payload.kind.tag != EventKind::Tag::Elision ||
        e->payload.kind.unit != units[k]) {
      return incomplete();
    }
  }
  s.latest_packet = rec.packet;
  s.packets.insert_or_assign(rec.packet, SessionState::PacketEntry{units, rec.events});
  return Unit{};
}

HStatus check_retrieval(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::RetrievalReceipt>(r);
  ZIRM_ASSIGN_OR_RETURN(journal::RetrievalNode node,
                        journal::decode_canonical_receipt(s.store, rec.receipt));
  const journal::RetrievalBody& body = node.payload;
  const journal::SessionConfig& limits = s.settings;
  // Checked before anything is read, so that a stored receipt cannot make the verifier read more
  // than a live re-read of the same range could.
  if (body.span.start > body.span.end || body.span.end > body.total ||
      body.span.end - body.span.start > limits.max_slice_bytes) {
    return err(integrity("retrieval receipt declares an invalid or oversized range"));
  }
  ZIRM_ASSIGN_OR_RETURN(
      Resolved read,
      resolve_retrieval(s, body.pointer, body.span.start, body.span.end - body.span.start,
                        limits.max_fetched_bytes, limits.max_dereferences));
  auto differ = [] { return err(integrity("retrieval range or retained bytes differ")); };
  if (body.total != read.total) return differ();
  ZIRM_ASSIGN_OR_RETURN(auto retained, s.store.load_source(body.payload));
  if (!same_bytes(*retained, *read.page) || body.parts.size() != read.parts.size()) return differ();
  if (node.parents != journal::retrieval_parents(body)) {
    return err(integrity("retrieval receipt parents differ from followed pointer"));
  }
  std::vector<EventNode> events;
  events.reserve(body.parts.size());
  for (size_t k = 0; k < body.parts.size(); ++k) {
    const journal::RetrievalPart& part = body.parts[k];
    const ResolvedPart& expected = read.parts[k];
    ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, part.event));
    auto provenance = [] { return err(integrity("retrieval artifact provenance differs")); };
    if (part.source != expected.source || part.span != expected.span ||
        event.payload.kind.tag != EventKind::Tag::Retrieval ||
        event.payload.sources != CidSet{expected.source}) {
      return provenance();
    }
    ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(event.payload.payload));
    if (!same_bytes(*material, read.bytes(expected))) return provenance();
    events.push_back(std::move(event));
  }
  std::vector<ContentId> part_events;
  part_events.reserve(body.parts.size());
  for (size_t k = 0; k < body.parts.size(); ++k) {
    s.events.insert_or_assign(body.parts[k].event, std::move(events[k]));
    part_events.push_back(body.parts[k].event);
  }
  s.retrieval_pages.insert_or_assign(
      rec.receipt, SessionState::RetrievalPage{body.pointer, body.span, body.total, body.payload,
                                               std::move(part_events)});
  return Unit{};
}

}  // namespace zirm::verify
