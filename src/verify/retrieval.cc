// The bounded re-read's pages: what a pointer gives for a range (an admitted event's material or
// a packet of elided units), the JSON view of a recorded page, and the recognition of a quoted one.
#include "verify/retrieval.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "codec/cid.h"
#include "common/text.h"
#include "common/utf8.h"
#include "session_state/reads.h"

namespace zirm::verify {

using frame::EventNode;
using journal::HarnessError;
using session_state::indexed;
using session_state::integrity;

namespace {

uint64_t saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The packet a re-read follows, as the verifier filed it.
struct PacketMember {
  const frame::RawUnit* unit;
  const ContentId* event;
  uint64_t size;
};

}  // namespace

HResult<Resolved> resolve_retrieval(SessionState& s, const ContentId& id, uint64_t offset,
                                    uint64_t max_bytes, uint64_t fetch_left,
                                    uint64_t dereferences_left) {
  Resolved r;
  if (const EventNode* event = indexed(s, id)) {
    const ContentId material_id = event->payload.payload;
    ZIRM_ASSIGN_OR_RETURN(uint64_t length, s.store.raw_length(material_id));
    if (offset > length) return err(HarnessError::proposal("retrieval offset exceeds material"));
    // The whole material is charged, however short the page: serving it means reading all of it.
    if (dereferences_left == 0 || length > fetch_left) {
      return err(HarnessError::budget("retrieval source bytes or dereferences"));
    }
    ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(material_id));
    r.total = material->size();
    const uint64_t end = std::min(saturating(offset, max_bytes), r.total);
    // A view of the material, not a copy: the store keeps the page as this slice.
    r.page = material.slice(offset, end - offset);
    r.parts.push_back(ResolvedPart{id, frame::Span{offset, end}, frame::Span{0, r.page->size()}});
    r.loaded = material->size();
    return r;
  }
  auto packet = s.packets.find(id);
  if (packet == s.packets.end())
    return err(HarnessError::access("CID absent from authorized session closure"));
  const SessionState::PacketEntry& entry = packet->second;
  std::vector<PacketMember> members;
  members.reserve(entry.units.size());
  // "[" member "," member ... "]": 2 + the member sizes + a comma between members.
  uint64_t total = entry.units.empty() ? 2 : 2 + (entry.units.size() - 1);
  for (size_t k = 0; k < entry.units.size(); ++k) {
    auto unit = s.units.find(entry.units[k]);
    // The verifier files a packet only once every unit of it is in the unit index.
    if (unit == s.units.end() || k >= entry.events.size())
      return err(integrity("packet closure is incomplete"));
    const frame::Span& span = unit->second.span;
    const uint64_t size = span.end > span.start ? span.end - span.start : 0;
    if (total > UINT64_MAX - size) return err(HarnessError::budget("packet size overflow"));
    total += size;
    members.push_back(PacketMember{&unit->second, &entry.events[k], size});
  }
  if (offset > total) return err(HarnessError::proposal("retrieval offset exceeds packet"));
  const uint64_t end = std::min(saturating(offset, max_bytes), total);
  std::string page;
  auto overlap = [&](uint64_t p, uint64_t q, std::string_view piece) {
    const uint64_t lo = std::max(offset, p);
    const uint64_t hi = std::min(end, q);
    if (lo < hi) page.append(piece.substr(lo - p, hi - lo));
  };
  overlap(0, 1, "[");
  uint64_t pos = 1;
  for (size_t k = 0; k < members.size(); ++k) {
    if (k > 0) {
      overlap(pos, pos + 1, ",");
      pos += 1;
    }
    const PacketMember& m = members[k];
    if (std::max(offset, pos) < std::min(end, pos + m.size)) {
      if (r.parts.size() >= dereferences_left)
        return err(HarnessError::budget("retrieval dereferences"));
      ZIRM_ASSIGN_OR_RETURN(uint64_t length, s.store.raw_length(m.unit->source));
      if (length > (fetch_left > r.loaded ? fetch_left - r.loaded : 0)) {
        return err(HarnessError::budget("retrieval source bytes"));
      }
      ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(m.unit->source));
      r.loaded += material->size();
      const frame::Span& span = m.unit->span;
      if (span.start > span.end || span.end > material->size())
        return err(integrity("elision source span absent"));
      const uint64_t lo = std::max(offset, pos) - pos;
      const uint64_t hi = std::min(end, pos + m.size) - pos;
      const uint64_t at = page.size();
      page.append(material->substr(span.start + lo, hi - lo));
      r.parts.push_back(ResolvedPart{*m.event, frame::Span{lo, hi}, frame::Span{at, page.size()}});
    }
    pos += m.size;
    // The page ends within this member: the members after it cannot overlap it.
    if (end <= pos) break;
  }
  overlap(total - 1, total, "]");
  r.page = SharedBytes(std::move(page));
  r.total = total;
  return r;
}

HResult<PageJson> retrieval_page_view(SessionState& s, const ContentId& receipt,
                                      const SessionState::RetrievalPage& page) {
  ZIRM_ASSIGN_OR_RETURN(auto bytes, s.store.load_source(page.payload));
  return PageJson(std::move(bytes), page.pointer, receipt, page.span.start, page.span.end,
                  page.total);
}

std::optional<ContentId> receipt_named_in_page(std::string_view text) {
  // The members before "retrieval" hold digits, literals and identifiers, none of them a quote
  // followed by this key, and the page's text comes after it.
  constexpr std::string_view kKey = "\"retrieval\":\"";
  const size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + kKey.size();
  const size_t end = text.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  auto id = codec::parse_structured_cid(text.substr(from, end - from));
  if (!id.ok()) return std::nullopt;
  return id.value();
}

HResult<const std::vector<ContentId>*> quoted_page_events(
    SessionState& s, const ContentId& receipt, FunctionRef<bool(std::string_view view)> is_view) {
  auto page = s.retrieval_pages.find(receipt);
  if (page == s.retrieval_pages.end()) return nullptr;
  ZIRM_ASSIGN_OR_RETURN(PageJson view, retrieval_page_view(s, receipt, page->second));
  if (!is_view(view.text())) return nullptr;
  return &page->second.events;
}

}  // namespace zirm::verify
