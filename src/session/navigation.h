// The session's work on conversations longer than one request: the facts a projection budgets
// with (transcript items), the tool-exchange closures, the selection check, projection with its
// elisions, packet and pointer, the navigation catalog, and the bounded re-read with its receipts.
// Not part of the public API; the session's .cc files share it.
//
// Every walk here is linear in the items or the page it is given: the closures index the items
// by tool identifier once per call, and the re-read touches only the members a page overlaps.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_NAVIGATION_H_
#define ZIRM_SESSION_NAVIGATION_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "journal/records.h"
#include "json/json.h"
#include "session/internal.h"
#include "session/session.h"
#include "session/state.h"

namespace zirm::session {

// What a projection and a catalog budget one message with.
struct TranscriptItem {
  uint64_t bytes = 0;              // the entry's span length
  std::set<std::string> tool_ids;  // the tool identifiers the message names
  ContentId event;
  bool required = false;  // may not be left out of a projection or a catalog selection
};

// One item for each of the first min(|messages|, |entries|) messages. A message is required when
// its event is semantically pinned, when it is the last tool exchange of the list, a tool
// exchange no dispatched request has shown the model yet, a system or developer message, or the
// latest operator message that names no tool. Proposal "context omits a current semantic pin
// (possibly a stale revision)" when the entries leave out a pinned event. Every entry must name
// an admitted event. Changes nothing.
HResult<std::vector<TranscriptItem>> transcript_items(const SessionState& s, const std::vector<json::Value>& messages,
                                                      const std::vector<journal::Entry>& entries);

// Whether an admitted event is the harness's own or generated material (origin harness, or depth
// other than 0): such material never becomes a candidate of its own and is never elided.
bool harness_or_generated(const SessionState& s, const ContentId& event);

// The items of one call indexed by tool identifier. The items must outlive the index.
class ToolExchanges {
 public:
  explicit ToolExchanges(const std::vector<TranscriptItem>& items);

  // Grows the set `in` (one flag per item) over shared tool identifiers until a pass adds
  // nothing: every item that names an identifier some member names, and that `partner` accepts,
  // joins. An item that names no identifier can seed a closure but never joins one.
  void close(std::vector<char>& in, FunctionRef<bool(size_t)> partner) const;
  // close() accepting every item as a partner.
  void close(std::vector<char>& in) const;

  // The tool exchange of each item: items joined by shared identifiers, directly or through
  // others, carry the same number; the exchange of an item is its closure over all partners.
  const std::vector<uint32_t>& exchange() const { return exchange_; }
  size_t exchange_count() const { return exchange_count_; }

 private:
  const std::vector<TranscriptItem>& items_;
  std::vector<std::vector<uint32_t>> ids_of_item_;   // distinct identifier numbers per item
  std::vector<std::vector<uint32_t>> items_of_id_;   // items per identifier number, in item order
  std::vector<uint32_t> exchange_;
  size_t exchange_count_ = 0;
};

// Whether `selection` may be projected within `max_bytes`, in this order: Proposal "duplicate or
// unauthorized selection" (a repeated identifier, or one no item carries); then, walking the
// items in order, Budget "selection size overflow" or Proposal "selection drops pinned input or
// unseen result" (a required item left out), whichever comes first; Budget "projection bytes"
// (the compact JSON array of the selected messages, measured from the items' byte counts, is
// longer than max_bytes); Proposal "selection splits a tool exchange". Reads only its arguments.
HStatus check_selection(const std::vector<TranscriptItem>& items, const std::vector<ContentId>& selection,
                        uint64_t max_bytes);

// The selection `project` keeps when the messages do not fit as they are: the required items with
// their whole tool exchanges, then, walking at most `walk` items from the newest, each walked
// item's whole exchange when the selection with it still measures at most `floor` (an item
// already kept counts as walked). In ascending identifier order. Linear in the items.
std::vector<ContentId> choose_recent(const std::vector<TranscriptItem>& items, uint64_t walk, uint64_t floor);

// A host's message list as the navigation operations take it: the messages, their compact texts
// and identities, and their transcript entries.
struct Conversation {
  const std::vector<json::Value>& messages;
  const std::vector<PreparedMessage>& prepared;
  const std::vector<journal::Entry>& entries;
};

// The compact JSON array text of the messages at `positions`, from their prepared texts, with
// `inserted` (a message's compact text) placed before position `at` of that list when given.
std::string messages_text(const Conversation& c, const std::vector<size_t>& positions,
                          std::optional<std::pair<size_t, std::string_view>> inserted = std::nullopt);

// Projects the conversation to the selected events within max_bytes: check_selection first
// (nothing happens when it refuses), then every unselected message of primary material (depth
// 0) is elided: its unit stored and journaled (`unit`), its elision event admitted and journaled
// (`observation`); the units go into one packet chained to the latest one (`packet`), and a
// pointer message naming the packet, recorded as a host message on the last entry's event, is
// placed after the leading system and developer messages. Budget "protected inputs and re-read
// pointer do not fit" when the kept messages with the pointer are longer than max_bytes; the
// span refusals of unit minting; loading, admission and append failures pass through. On success
// the turn message list is the kept events (the pointer's included) and the result is the
// projected messages' compact JSON array text.
HResult<std::string> project_messages(SessionState& s, const Conversation& c, const std::vector<TranscriptItem>& items,
                                      const std::vector<ContentId>& selection, uint64_t max_bytes);

// The navigation catalog of the conversation: candidate cards, the host-pinned events and the
// bytes left for the candidates, as compact JSON. Budget "protected catalog entries" when the
// protected ordinary items alone outnumber max_catalog_entries.
HResult<std::string> build_catalog(const SessionState& s, const Conversation& c, const std::vector<TranscriptItem>& items,
                                   uint64_t max_bytes);

// The user message {"content": "Earlier material is retained in frame {id}. ...", "role": "user"}
// that tells the model where elided material can be re-read.
json::Value pointer_message(const ContentId& frame);

// Runs one navigation operation under the navigation time budget: refused with Budget "navigation
// elapsed time", charging nothing, once the time spent exceeds max_elapsed_ms (equal passes);
// otherwise run, charged the time it took whether it succeeded or not (a clock that went back
// charges nothing; the total saturates), and answered with that same refusal instead of its
// outcome when the total now exceeds the budget. What the operation recorded stays recorded.
bool navigation_time_exceeded(const SessionState& s);
template <class Body>
auto charge_navigation(SessionState& s, Body&& body) -> decltype(body()) {
  if (navigation_time_exceeded(s)) return err(HarnessError::budget("navigation elapsed time"));
  const Elapsed start = s.clock.elapsed();
  auto outcome = body();
  s.elapsed_navigation = saturating_add(s.elapsed_navigation, elapsed_between(start, s.clock.elapsed()));
  if (navigation_time_exceeded(s)) return err(HarnessError::budget("navigation elapsed time"));
  return outcome;
}

// Counts one navigation call of catalog or project (Budget "navigation time or calls" once
// max_navigation_calls were made in the turn) and matches the messages to their events.
HResult<std::vector<journal::Entry>> navigation_call(SessionState& s, const std::vector<PreparedMessage>& messages);

// --- Bounded re-read ---

struct ResolvedPart {
  ContentId source;     // the event the bytes were read from
  frame::Span span;     // within that event's material, or within the member's text of a packet
  frame::Span in_page;  // where the bytes are in the page, which holds each part's bytes once
};
struct Resolved {
  std::string page;
  std::vector<ResolvedPart> parts;  // in page order
  uint64_t total = 0;               // the whole material's length
  uint64_t loaded = 0;              // the bytes of source material read to serve the page

  std::string_view bytes(const ResolvedPart& part) const {
    return std::string_view(page).substr(part.in_page.start, part.in_page.end - part.in_page.start);
  }
};

// The page [offset, min(offset + max_bytes, total)) of what `id` names: an admitted event's
// material, or the text "[" member "," member ... "]" of a packet of elided units. Every source
// is loaded whole and counts whole against `fetch_left`; every part is one dereference. Failures:
// Proposal "retrieval offset exceeds material" / "retrieval offset exceeds packet"; Budget
// "retrieval source bytes or dereferences", "packet size overflow", "retrieval dereferences",
// "retrieval source bytes"; Integrity "elision source span absent"; Access "CID absent from
// authorized session closure"; the store's failures. Reads only.
HResult<Resolved> resolve_retrieval(SessionState& s, const ContentId& id, uint64_t offset, uint64_t max_bytes,
                                    uint64_t fetch_left, uint64_t dereferences_left);

// The page a re-read returns, as compact JSON (PageJson). Loads the retained page; its failure
// passes through.
HResult<PageJson> retrieval_page_view(SessionState& s, const ContentId& receipt, const journal::RetrievalBody& body);

// --- The verifier's checks of elided and re-read material ---

HStatus check_unit(SessionState& s, const journal::JournalRecord& r);
HStatus check_packet(SessionState& s, const journal::JournalRecord& r);
HStatus check_retrieval(SessionState& s, const journal::JournalRecord& r);

}  // namespace zirm::session

#endif  // ZIRM_SESSION_NAVIGATION_H_
