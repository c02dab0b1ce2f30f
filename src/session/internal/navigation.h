// The session's work on conversations longer than one request: projection with its elisions,
// packet and pointer, the navigation catalog, and the bounded re-read with its receipts. The facts
// they decide by (transcript items, tool exchanges, the selection check) are composition's
// (composition/items.h). Not part of the public API; the session's .cc files share it.
//
// Every walk here is linear in the items or the page it is given: the re-read touches only the
// members a page overlaps.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_INTERNAL_NAVIGATION_H_
#define ZIRM_SESSION_INTERNAL_NAVIGATION_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "journal/records.h"
#include "json/json.h"
#include "session/internal/recording.h"

namespace zirm::session {

// The selection `project` keeps when the messages do not fit as they are: the required items with
// their whole tool exchanges, then, walking at most `walk` items from the newest, each walked
// item's whole exchange when the selection with it still measures at most `floor` (an item
// already kept counts as walked). In ascending identifier order. Linear in the items.
std::vector<ContentId> choose_recent(const std::vector<TranscriptItem>& items, uint64_t walk,
                                     uint64_t floor);

// A host's message list as the navigation operations take it: the messages, their compact texts
// and identities, and their transcript entries. Projection works from the prepared messages alone
// and leaves `messages` unread (null values); the catalog reads them all for its previews.
struct Conversation {
  const std::vector<json::Value>& messages;
  const std::vector<PreparedMessage>& prepared;
  const std::vector<journal::Entry>& entries;
};

// The compact JSON array text of the messages at `positions`, from their prepared texts, with
// `inserted` (a message's compact text) placed before position `at` of that list when given.
std::string messages_text(
    const Conversation& c, const std::vector<size_t>& positions,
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
HResult<std::string> project_messages(SessionState& s, const Conversation& c,
                                      const std::vector<TranscriptItem>& items,
                                      const std::vector<ContentId>& selection, uint64_t max_bytes);

// The navigation catalog of the conversation: candidate cards, the host-pinned events and the
// bytes left for the candidates, as compact JSON. Budget "protected catalog entries" when the
// protected ordinary items alone outnumber max_catalog_entries.
HResult<std::string> build_catalog(const SessionState& s, const Conversation& c,
                                   const std::vector<TranscriptItem>& items, uint64_t max_bytes);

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
  s.elapsed_navigation =
      saturating_add(s.elapsed_navigation, elapsed_between(start, s.clock.elapsed()));
  if (navigation_time_exceeded(s)) return err(HarnessError::budget("navigation elapsed time"));
  return outcome;
}

// Counts one navigation call of catalog or project (Budget "navigation time or calls" once
// max_navigation_calls were made in the turn) and matches the messages to their events.
HResult<std::vector<journal::Entry>> navigation_call(SessionState& s,
                                                     const std::vector<PreparedMessage>& messages);

}  // namespace zirm::session

#endif  // ZIRM_SESSION_INTERNAL_NAVIGATION_H_
