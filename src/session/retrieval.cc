// The bounded re-read: one page of an admitted event's material or of a packet of elided units,
// journaled with a retrieval event per piece of source it draws on and a receipt binding the page
// to them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "codec/cid.h"
#include "common/text.h"
#include "common/utf8.h"
#include "journal/record_io.h"
#include "session/navigation.h"
#include "session/session.h"

namespace zirm::session {

using frame::EventKind;
namespace kinds = journal::kinds;

namespace {

// Adds without wrapping: a sum past the top clamps to UINT64_MAX. For example, offset 10 with
// max_bytes UINT64_MAX gives UINT64_MAX, which the following std::min then cuts down to the
// material or packet size.
uint64_t saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Writes the CID's text form between double quotes, so that it stands as a JSON string value in
// the page's JSON.
void put_cid(const ContentId& id, std::string& out) {
  out.push_back('"');
  codec::append_cid_text(id, out);
  out.push_back('"');
}

// The packet a re-read follows, as the verifier filed it.
struct PacketMember {
  // Points into s.units and stays valid only while that map is not changed during the resolve.
  const frame::RawUnit* unit;
  const ContentId* event;
  // The length of the unit's span. A span whose end is not past its start counts as 0 here; such a
  // span is refused only if the page actually overlaps that member.
  uint64_t size;
};

}  // namespace

HResult<Resolved> resolve_retrieval(SessionState& s, const ContentId& id, uint64_t offset, uint64_t max_bytes,
                                    uint64_t fetch_left, uint64_t dereferences_left) {
  Resolved r;
  if (const EventNode* event = indexed(s, id)) {
    const ContentId material_id = event->payload.payload;
    ZIRM_ASSIGN_OR_RETURN(uint64_t length, s.store.raw_length(material_id));
    // An offset equal to the length is allowed and yields an empty page.
    if (offset > length) return err(HarnessError::proposal("retrieval offset exceeds material"));
    // The whole material is charged, however short the page: serving it means reading all of it.
    if (dereferences_left == 0 || length > fetch_left) {
      return err(HarnessError::budget("retrieval source bytes or dereferences"));
    }
    ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(material_id));
    r.total = material->size();
    // For example, with length 100, offset 90 and max_bytes 50, end is min(140, 100) = 100, so the
    // page holds 10 bytes.
    const uint64_t end = std::min(saturating(offset, max_bytes), r.total);
    r.page = material->substr(offset, end - offset);
    // One part covers the whole page: the span in the source is [offset, end) and the span in the
    // page is [0, page size). The caller spots this whole-page shape and shares the page's stored
    // bytes.
    r.parts.push_back(ResolvedPart{id, frame::Span{offset, end}, frame::Span{0, r.page.size()}});
    // The full material size is reported as loaded, matching the charge checked above.
    r.loaded = material->size();
    return r;
  }
  auto packet = s.packets.find(id);
  // An id that is neither an admitted event nor a filed packet is outside what the session may
  // read.
  if (packet == s.packets.end()) return err(HarnessError::access("CID absent from authorized session closure"));
  const SessionState::PacketEntry& entry = packet->second;
  std::vector<PacketMember> members;
  members.reserve(entry.units.size());
  // "[" member "," member ... "]": 2 + the member sizes + a comma between members.
  uint64_t total = entry.units.empty() ? 2 : 2 + (entry.units.size() - 1);
  for (size_t k = 0; k < entry.units.size(); ++k) {
    auto unit = s.units.find(entry.units[k]);
    // The verifier files a packet only once every unit of it is in the unit index.
    if (unit == s.units.end() || k >= entry.events.size()) return err(integrity("packet closure is incomplete"));
    const frame::Span& span = unit->second.span;
    const uint64_t size = span.end > span.start ? span.end - span.start : 0;
    // Refuses a packet whose byte count would wrap, before any material is loaded.
    if (total > UINT64_MAX - size) return err(HarnessError::budget("packet size overflow"));
    total += size;
    members.push_back(PacketMember{&unit->second, &entry.events[k], size});
  }
  // As with an event, offset == total yields an empty page.
  if (offset > total) return err(HarnessError::proposal("retrieval offset exceeds packet"));
  const uint64_t end = std::min(saturating(offset, max_bytes), total);
  // Appends the part of a fixed piece at [p, q) that falls inside the page window [offset, end),
  // if any. It is used for the brackets and the commas.
  auto overlap = [&](uint64_t p, uint64_t q, std::string_view piece) {
    const uint64_t lo = std::max(offset, p);
    const uint64_t hi = std::min(end, q);
    if (lo < hi) r.page.append(piece.substr(lo - p, hi - lo));
  };
  overlap(0, 1, "[");
  // pos tracks the packet byte at which the next piece starts. The "[" is at byte 0.
  uint64_t pos = 1;
  for (size_t k = 0; k < members.size(); ++k) {
    if (k > 0) {
      overlap(pos, pos + 1, ",");
      pos += 1;
    }
    const PacketMember& m = members[k];
    // A member at [pos, pos + size) is loaded only if it overlaps the window. Members outside the
    // page cost no bytes and no dereference.
    if (std::max(offset, pos) < std::min(end, pos + m.size)) {
      // Each loaded member is one dereference. parts.size() counts the members loaded so far in
      // this call.
      if (r.parts.size() >= dereferences_left) return err(HarnessError::budget("retrieval dereferences"));
      ZIRM_ASSIGN_OR_RETURN(uint64_t length, s.store.raw_length(m.unit->source));
      // The byte budget left is fetch_left minus the bytes already loaded, floored at 0. Each
      // member is charged its whole source, not just the slice that is copied.
      if (length > (fetch_left > r.loaded ? fetch_left - r.loaded : 0)) {
        return err(HarnessError::budget("retrieval source bytes"));
      }
      ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(m.unit->source));
      r.loaded += material->size();
      const frame::Span& span = m.unit->span;
      if (span.start > span.end || span.end > material->size()) return err(integrity("elision source span absent"));
      // For example, with offset 3, end 8 and a member at [1, 5), lo = 2 and hi = 4. Two bytes are
      // copied, starting at span.start + 2 in the source.
      const uint64_t lo = std::max(offset, pos) - pos;
      const uint64_t hi = std::min(end, pos + m.size) - pos;
      const uint64_t at = r.page.size();
      r.page.append(*material, span.start + lo, hi - lo);
      // The part records the member's event, the slice within the member, and where that slice
      // landed in the page.
      r.parts.push_back(ResolvedPart{*m.event, frame::Span{lo, hi}, frame::Span{at, r.page.size()}});
    }
    pos += m.size;
    // The page ends within this member: the members after it cannot overlap it.
    if (end <= pos) break;
  }
  // total is at least 2, so total - 1 does not underflow. The "]" is added only when the window
  // reaches the last byte.
  overlap(total - 1, total, "]");
  r.total = total;
  return r;
}

PageJson::PageJson(std::shared_ptr<const std::string> page, const ContentId& pointer, const ContentId& receipt,
                   uint64_t offset, uint64_t end, uint64_t total)
    : page_(std::move(page)), array_bytes_(json::byte_array_size(*page_)) {
  // Only a page that is valid UTF-8 gets a text form. Any other page writes kNoText in place of
  // the escaped text.
  if (is_utf8(*page_)) text_form_ = json::escaped_size(*page_);
  // The keys after the byte array run cid, complete, end, next_offset, offset, retrieval, text,
  // then total_bytes in tail_. The page text itself goes between middle_ and tail_.
  middle_ = ",\"cid\":";
  put_cid(pointer, middle_);
  middle_ += ",\"complete\":";
  middle_ += end == total ? "true" : "false";
  middle_ += ",\"end\":";
  append_u64(end, middle_);
  middle_ += ",\"next_offset\":";
  // next_offset is end while the page stops short of the total, and null once it reaches the
  // total.
  if (end < total) {
    append_u64(end, middle_);
  } else {
    middle_ += "null";
  }
  middle_ += ",\"offset\":";
  append_u64(offset, middle_);
  middle_ += ",\"retrieval\":";
  put_cid(receipt, middle_);
  middle_ += ",\"text\":";
  tail_ = ",\"total_bytes\":";
  append_u64(total, tail_);
  tail_.push_back('}');
}

// out must have room for size() bytes. Each piece is copied in place, one after another, with no
// separators added here.
void PageJson::write(char* out) const {
  std::memcpy(out, kHead.data(), kHead.size());
  // The array's writer may run a few bytes past its end, which the members after it overwrite.
  static_assert(json::kByteArrayOverrun < sizeof ",\"cid\":" - 1);
  char* at = json::write_byte_array_to(*page_, out + kHead.size());
  std::memcpy(at, middle_.data(), middle_.size());
  at += middle_.size();
  if (text_form_) {
    json::write_escaped_exact(*page_, text_form_->bytes, at);
  } else {
    std::memcpy(at, kNoText.data(), kNoText.size());
  }
  // The cursor moves by the text member's reserved width, whichever of the two forms was written.
  at += text_bytes();
  std::memcpy(at, tail_.data(), tail_.size());
}

std::string PageJson::text() const {
  // The buffer is sized exactly, and write() fills every byte of it.
  std::string out(size(), '\0');
  write(out.data());
  return out;
}

HResult<PageJson> retrieval_page_view(SessionState& s, const ContentId& receipt, const journal::RetrievalBody& body) {
  // The page is rebuilt from a stored retrieval body: its bytes come from the body's payload, and
  // the numbers come from the body's span and total.
  ZIRM_ASSIGN_OR_RETURN(auto page, s.store.load_source(body.payload));
  return PageJson(std::move(page), body.pointer, receipt, body.span.start, body.span.end, body.total);
}

// Pulls the receipt CID out of a page's JSON text. Any failure to find or parse it gives nullopt,
// not an error.
std::optional<ContentId> receipt_named_in_page(std::string_view text) {
  // The members before "retrieval" hold digits, literals and identifiers, none of them a quote
  // followed by this key, and the page's text comes after it.
  constexpr std::string_view kKey = "\"retrieval\":\"";
  const size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + kKey.size();
  // CID text holds no quote, so the next quote closes the value.
  const size_t end = text.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  auto id = codec::parse_structured_cid(text.substr(from, end - from));
  if (!id.ok()) return std::nullopt;
  return id.value();
}

// Returns the events behind a filed page, but only when is_view accepts the page's rebuilt text.
// An unknown receipt or a rejected view gives nullptr. Only a failed load is an error.
HResult<const std::vector<ContentId>*> quoted_page_events(SessionState& s, const ContentId& receipt,
                                                          FunctionRef<bool(std::string_view view)> is_view) {
  auto page = s.retrieval_pages.find(receipt);
  if (page == s.retrieval_pages.end()) return nullptr;
  ZIRM_ASSIGN_OR_RETURN(PageJson view, retrieval_page_view(s, receipt, page->second.body));
  if (!is_view(view.text())) return nullptr;
  return &page->second.events;
}

HResult<std::string> Session::re_read(std::string_view cid, uint64_t offset, uint64_t max_bytes) {
  // Returns the same page as re_read_page, serialized to its JSON text.
  ZIRM_ASSIGN_OR_RETURN(PageJson page, re_read_page(cid, offset, max_bytes));
  return page.text();
}

HResult<PageJson> Session::re_read_page(std::string_view cid, uint64_t offset, uint64_t max_bytes) {
  SessionState& s = *s_;
  const journal::SessionConfig& limits = s.settings;
  return charge_navigation(s, [&]() -> HResult<PageJson> {
    // An empty or oversized page is refused, and so is a turn whose dereferences are already
    // spent. These checks run before the CID is parsed.
    if (max_bytes == 0 || max_bytes > limits.max_slice_bytes || s.dereferences >= limits.max_dereferences) {
      return err(HarnessError::budget("retrieval bounds"));
    }
    auto pointer = codec::parse_structured_cid(cid);
    if (!pointer.ok()) return err(HarnessError::from_codec(pointer.error()));
    // Refusing only a strictly larger count keeps the subtraction below from wrapping. Equality
    // passes with 0 bytes left, which still allows a page that loads nothing.
    if (s.fetched_bytes > limits.max_fetched_bytes) return err(HarnessError::budget("retrieval bytes"));
    ZIRM_ASSIGN_OR_RETURN(Resolved read,
                          resolve_retrieval(s, pointer.value(), offset, max_bytes,
                                            limits.max_fetched_bytes - s.fetched_bytes,
                                            limits.max_dereferences - s.dereferences));
    // The counters are charged only after a successful resolve. At least one dereference is taken,
    // even for a packet page that overlaps only brackets or commas.
    s.fetched_bytes += read.loaded;
    s.dereferences += std::max<uint64_t>(read.parts.size(), 1);
    // The recorded span is in the pointer's coordinates, [offset, offset + page size). Its end is
    // the page's end.
    journal::RetrievalBody body{pointer.value(), frame::Span{offset, offset + read.page.size()}, read.total, {}, {}};
    body.parts.reserve(read.parts.size());
    // The page is hashed once: a part that is the whole page (a read of one material) is the same
    // material.
    const codec::Identified page =
        codec::Identified::identify(std::make_shared<const std::string>(std::move(read.page)));
    bool page_retained = false;
    for (const ResolvedPart& part : read.parts) {
      const EventNode* source = indexed(s, part.source);
      if (source == nullptr) return err(integrity("derived source is absent"));
      const frame::Origin origin = source->payload.origin;
      const uint32_t depth = source->payload.depth;
      ContentId event;
      // A part covering the whole page, such as every read of one event's material, becomes a
      // retrieval event whose payload is the page's own stored bytes. Other parts store their own
      // slice.
      if (part.in_page == frame::Span{0, page.bytes()->size()}) {
        ZIRM_TRY(s.store.retain_raw_shared(page));
        page_retained = true;
        // Each retrieval event has the source both as its parent and as its only source.
        // admit_retained_event takes the root from that source.
        ZIRM_ASSIGN_OR_RETURN(event, admit_retained_event(s, origin, kind_of_tag(EventKind::Tag::Retrieval), page.id(),
                                                          {part.source}, {part.source}, depth));
      } else {
        ZIRM_ASSIGN_OR_RETURN(event, admit_event(s, origin, kind_of_tag(EventKind::Tag::Retrieval),
                                                 std::string_view(*page.bytes()).substr(part.in_page.start, part.in_page.end - part.in_page.start),
                                                 {part.source}, {part.source}, depth));
      }
      // Each part records the source event, the span read within it, and the retrieval event
      // admitted for it.
      body.parts.push_back(journal::RetrievalPart{part.source, part.span, event});
    }
    // The page is stored exactly once, either through a whole-page part or here.
    if (!page_retained) ZIRM_TRY(s.store.retain_raw_shared(page));
    body.payload = page.id();
    ZIRM_ASSIGN_OR_RETURN(ContentId receipt, journal::store_retrieval_record(s.store, journal::make_retrieval_node(body)));
    // The receipt record is appended only after the page, the part events and the retrieval node
    // are all stored.
    ZIRM_TRY(append_record(s, kinds::RetrievalReceipt{receipt}));
    // The page as the verifier filed it, read back from the store.
    auto filed = s.retrieval_pages.find(receipt);
    if (filed == s.retrieval_pages.end()) return err(integrity("retrieval receipt was not filed"));
    // The answer is rebuilt from the filed body, not from local values. It therefore matches what
    // later lookups by receipt rebuild.
    return retrieval_page_view(s, receipt, filed->second.body);
  });
}

}  // namespace zirm::session
