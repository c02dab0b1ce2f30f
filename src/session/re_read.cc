// The bounded re-read: one page of an admitted event's material or of a packet of elided units,
// journaled with a retrieval event per piece of source it draws on and a receipt binding the page
// to them.
#include <algorithm>
#include <memory>
#include <optional>

#include "codec/cid.h"
#include "journal/record_io.h"
#include "session/internal/navigation.h"
#include "session/session.h"

namespace zirm::session {

using frame::EventKind;
namespace kinds = journal::kinds;

HResult<std::string> Session::re_read(std::string_view cid, uint64_t offset, uint64_t max_bytes) {
  ZIRM_ASSIGN_OR_RETURN(PageJson page, re_read_page(cid, offset, max_bytes));
  return page.text();
}

HResult<PageJson> Session::re_read_page(std::string_view cid, uint64_t offset, uint64_t max_bytes) {
  SessionState& s = *s_;
  const journal::SessionConfig& limits = s.settings;
  return charge_navigation(s, [&]() -> HResult<PageJson> {
    if (max_bytes == 0 || max_bytes > limits.max_slice_bytes ||
        s.dereferences >= limits.max_dereferences) {
      return err(HarnessError::budget("retrieval bounds"));
    }
    auto pointer = codec::parse_structured_cid(cid);
    if (!pointer.ok()) return err(HarnessError::from_codec(pointer.error()));
    if (s.fetched_bytes > limits.max_fetched_bytes)
      return err(HarnessError::budget("retrieval bytes"));
    ZIRM_ASSIGN_OR_RETURN(Resolved read,
                          resolve_retrieval(s, pointer.value(), offset, max_bytes,
                                            limits.max_fetched_bytes - s.fetched_bytes,
                                            limits.max_dereferences - s.dereferences));
    s.fetched_bytes += read.loaded;
    s.dereferences += std::max<uint64_t>(read.parts.size(), 1);
    journal::RetrievalBody body{
        pointer.value(), frame::Span{offset, offset + read.page->size()}, read.total, {}, {}};
    body.parts.reserve(read.parts.size());
    // The page is hashed once: a part that is the whole page (a read of one material) is the same
    // material. A page of one material is a slice of it, kept as such.
    const codec::Identified page = codec::Identified::identify(std::move(read.page));
    bool page_retained = false;
    for (const ResolvedPart& part : read.parts) {
      const EventNode* source = indexed(s, part.source);
      if (source == nullptr) return err(integrity("derived source is absent"));
      const frame::Origin origin = source->payload.origin;
      const uint32_t depth = source->payload.depth;
      ContentId event;
      if (part.in_page == frame::Span{0, page.bytes()->size()}) {
        ZIRM_TRY(s.store.retain_raw_shared(page));
        page_retained = true;
        ZIRM_ASSIGN_OR_RETURN(
            event, admit_retained_event(s, origin, kind_of_tag(EventKind::Tag::Retrieval),
                                        page.id(), {part.source}, {part.source}, depth));
      } else {
        ZIRM_ASSIGN_OR_RETURN(
            event, admit_event(s, origin, kind_of_tag(EventKind::Tag::Retrieval),
                               page.bytes()->substr(part.in_page.start,
                                                    part.in_page.end - part.in_page.start),
                               {part.source}, {part.source}, depth));
      }
      body.parts.push_back(journal::RetrievalPart{part.source, part.span, event});
    }
    if (!page_retained) ZIRM_TRY(s.store.retain_raw_shared(page));
    body.payload = page.id();
    ZIRM_ASSIGN_OR_RETURN(
        ContentId receipt,
        journal::store_retrieval_record(s.store, journal::make_retrieval_node(std::move(body))));
    ZIRM_TRY(append_record(s, kinds::RetrievalReceipt{receipt}));
    // The page as the verifier filed it, read back from the store.
    auto filed = s.retrieval_pages.find(receipt);
    if (filed == s.retrieval_pages.end()) return err(integrity("retrieval receipt was not filed"));
    return retrieval_page_view(s, receipt, filed->second);
  });
}

}  // namespace zirm::session
