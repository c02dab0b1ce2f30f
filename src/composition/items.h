// The facts a request context is composed from: one transcript item per message (its bytes, the
// tool identifiers it names, whether it may be left out), the tool-exchange closures, and the
// check of which selections of messages may be sent. Projection, the navigation catalog, the
// evaluation of a model's proposal and the verifier all decide by them.
//
// Every walk here is linear in the items it is given: the closures index the items by tool
// identifier once per call.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_COMPOSITION_ITEMS_H_
#define ZIRM_COMPOSITION_ITEMS_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "common/function_ref.h"
#include "journal/records.h"
#include "json/json.h"
#include "session_state/state.h"

namespace zirm::composition {

using codec::ContentId;
using journal::HResult;
using journal::HStatus;
using session_state::SessionState;

// What a projection and a catalog budget one message with.
struct TranscriptItem {
  uint64_t bytes = 0;              // the entry's span length
  std::set<std::string> tool_ids;  // the tool identifiers the message names
  ContentId event;
  bool required = false;  // may not be left out of a projection or a catalog selection
};

// A message of the tool exchange itself: a tool message, or one whose content carries a
// tool_result block.
bool is_tool_exchange(const json::Value& message);

// One item for each of the first min(|messages|, |entries|) messages. A message is required when
// its event is semantically pinned, when it is the last tool exchange of the list, a tool
// exchange no dispatched request has shown the model yet, a system or developer message, or the
// latest operator message that names no tool. Proposal "context omits a current semantic pin
// (possibly a stale revision)" when the entries leave out a pinned event. Every entry must name
// an admitted event. Changes nothing.
HResult<std::vector<TranscriptItem>> transcript_items(const SessionState& s,
                                                      const std::vector<json::Value>& messages,
                                                      const std::vector<journal::Entry>& entries);
// The same for prepared messages, from the tool identifiers and exchange flag each one carries.
HResult<std::vector<TranscriptItem>> transcript_items(
    const SessionState& s, const std::vector<session_state::PreparedMessage>& messages,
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
  std::vector<std::vector<uint32_t>> ids_of_item_;  // distinct identifier numbers per item
  std::vector<std::vector<uint32_t>> items_of_id_;  // items per identifier number, in item order
  std::vector<uint32_t> exchange_;
  size_t exchange_count_ = 0;
};

// Whether `selection` may be projected within `max_bytes`, in this order: Proposal "duplicate or
// unauthorized selection" (a repeated identifier, or one no item carries); then, walking the
// items in order, Budget "selection size overflow" or Proposal "selection drops pinned input or
// unseen result" (a required item left out), whichever comes first; Budget "projection bytes"
// (the compact JSON array of the selected messages, measured from the items' byte counts, is
// longer than max_bytes); Proposal "selection splits a tool exchange". Reads only its arguments.
HStatus check_selection(const std::vector<TranscriptItem>& items,
                        const std::vector<ContentId>& selection, uint64_t max_bytes);

}  // namespace zirm::composition

#endif  // ZIRM_COMPOSITION_ITEMS_H_
