// The bounded re-read as the verifier defines it: the page a pointer gives for a range, the JSON
// view of a recorded page, and the recognition of a text quoting one. The re-read operation
// serves its page through them and the verifier reads the same range again through them, so a
// receipt is accepted only when both agree.
//
// Every walk here is linear in the page it is given: the re-read touches only the members of a
// packet that the page overlaps.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_VERIFY_RETRIEVAL_H_
#define ZIRM_VERIFY_RETRIEVAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cid.h"
#include "common/function_ref.h"
#include "frame/event.h"
#include "journal/records.h"
#include "session_state/state.h"
#include "verify/page_json.h"

namespace zirm::verify {

using codec::ContentId;
using journal::HResult;
using session_state::SessionState;

struct ResolvedPart {
  ContentId source;     // the event the bytes were read from
  frame::Span span;     // within that event's material, or within the member's text of a packet
  frame::Span in_page;  // where the bytes are in the page, which holds each part's bytes once
};
struct Resolved {
  SharedBytes page;                 // a slice of the material when the page reads one material
  std::vector<ResolvedPart> parts;  // in page order
  uint64_t total = 0;               // the whole material's length
  uint64_t loaded = 0;              // the bytes of source material read to serve the page

  std::string_view bytes(const ResolvedPart& part) const {
    return page->substr(part.in_page.start, part.in_page.end - part.in_page.start);
  }
};

// The page [offset, min(offset + max_bytes, total)) of what `id` names: an admitted event's
// material, or the text "[" member "," member ... "]" of a packet of elided units. Every source
// is loaded whole and counts whole against `fetch_left`; every part is one dereference. Failures:
// Proposal "retrieval offset exceeds material" / "retrieval offset exceeds packet"; Budget
// "retrieval source bytes or dereferences", "packet size overflow", "retrieval dereferences",
// "retrieval source bytes"; Integrity "elision source span absent"; Access "CID absent from
// authorized session closure"; the store's failures. Reads only.
HResult<Resolved> resolve_retrieval(SessionState& s, const ContentId& id, uint64_t offset,
                                    uint64_t max_bytes, uint64_t fetch_left,
                                    uint64_t dereferences_left);

// The page a re-read returns, as compact JSON (PageJson). Loads the retained page; its failure
// passes through.
HResult<PageJson> retrieval_page_view(SessionState& s, const ContentId& receipt,
                                      const SessionState::RetrievalPage& page);

// The receipt a re-read page's JSON view names in its "retrieval" member, read off the text alone;
// nullopt when the text names none.
std::optional<ContentId> receipt_named_in_page(std::string_view text);
// The retrieval events of the page the receipt `receipt` filed (SessionState::retrieval_pages),
// when there is one and `is_view` holds for its JSON view as re_read returned it; else nullptr.
// Making the view again loads the page (its failures pass through).
HResult<const std::vector<ContentId>*> quoted_page_events(
    SessionState& s, const ContentId& receipt, FunctionRef<bool(std::string_view view)> is_view);

}  // namespace zirm::verify

#endif  // ZIRM_VERIFY_RETRIEVAL_H_
