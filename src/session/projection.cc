// Projection into a byte budget: the session's own choice of what to keep (project), a
// navigator's choice (project_selection), and the projection both end in, which elides what is
// left out into re-readable units and points the model at them.
#include <algorithm>
#include <unordered_set>

#include "codec/id_map.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "session/internal/navigation.h"
#include "session/session.h"

namespace zirm::session {

using frame::EventKind;
namespace kinds = journal::kinds;

namespace {

// While `project` picks recent material, candidates must fit this far below the budget, so that
// the pointer message still fits when anything is elided.
constexpr uint64_t kPointerReserve = 512;

constexpr std::string_view kPointerHead = "Earlier material is retained in frame ";
constexpr std::string_view kPointerTail =
    ". Call re_read with that CID to retrieve bounded slices; a slice reports whether more "
    "remains.";

uint64_t saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_instruction(std::string_view role) { return role == "system" || role == "developer"; }

std::vector<ContentId> ascending(std::vector<ContentId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The stored unit that elides `entry`'s span of its material, `body` being its event's: the one
// minted for that span before, else made, stored and remembered now.
HResult<ContentId> elision_unit(SessionState& s, const journal::Entry& entry,
                                const frame::EventBody& body) {
  const session_state::SpanOf elided{entry.source, entry.span};
  auto minted = s.minted_units.find(entry.event);
  if (minted != s.minted_units.end() && minted->second.elided == elided) return minted->second.unit;
  ZIRM_ASSIGN_OR_RETURN(auto material, s.store.load_source(entry.source));
  auto unit = frame::raw_cids_of_split(frame::UnitOp::Elide, *material, entry.source,
                                       entry.span.start, entry.span.end, body.root);
  if (!unit.ok()) return err(HarnessError::from_frame(unit.error()));
  ZIRM_ASSIGN_OR_RETURN(ContentId stored, journal::store_derivation(s.store, unit.value()));
  s.minted_units.insert_or_assign(entry.event, SessionState::MintedUnit{elided, stored});
  return stored;
}

// Elides the dropped `entry` when its material is primary: the unit journaled, an elision event
// admitted and observed, the two added to `units` and `elisions`. Generated material can be made
// again from what it was made of; only primary material is kept re-readable.
HStatus elide(SessionState& s, const journal::Entry& entry, std::vector<ContentId>& units,
              std::vector<ContentId>& elisions) {
  ZIRM_ASSIGN_OR_RETURN(const EventNode* dropped, projected_event(s, entry.event));
  if (dropped->payload.depth != 0) return Unit{};
  const frame::EventBody dropped_body = dropped->payload;
  ZIRM_ASSIGN_OR_RETURN(const ContentId unit_id, elision_unit(s, entry, dropped_body));
  ZIRM_TRY(append_record(s, kinds::UnitMinted{unit_id}));
  EventKind kind = kind_of_tag(EventKind::Tag::Elision);
  kind.unit = unit_id;
  ZIRM_ASSIGN_OR_RETURN(ContentId elision,
                        admit_retained_event(s, dropped_body.origin, kind, entry.source,
                                             {entry.event}, {entry.event}, dropped_body.depth));
  ZIRM_TRY(append_record(s, kinds::Observation{elision}));
  units.push_back(unit_id);
  elisions.push_back(elision);
  return Unit{};
}

// The positions of the entries `chosen` names among those with a prepared message, in order; their
// events go to `events`.
std::vector<size_t> chosen_positions(const Conversation& c, const codec::IdMap<char>& chosen,
                                     std::vector<ContentId>& events) {
  std::vector<size_t> kept;
  const size_t n = std::min(c.prepared.size(), c.entries.size());
  for (size_t i = 0; i < n; ++i) {
    if (chosen.count(c.entries[i].event) == 0) continue;
    kept.push_back(i);
    events.push_back(c.entries[i].event);
  }
  return kept;
}

}  // namespace

json::Value pointer_message(const ContentId& frame) {
  std::string text(kPointerHead);
  codec::append_cid_text(frame, text);
  text += kPointerTail;
  json::Object o;
  o.emplace("content", json::Value(std::move(text)));
  o.emplace("role", json::Value(std::string("user")));
  return json::Value(std::move(o));
}

bool navigation_time_exceeded(const SessionState& s) {
  const uint64_t ms = s.settings.max_elapsed_ms;
  const Elapsed limit{ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000};
  const Elapsed& spent = s.elapsed_navigation;
  return spent.seconds > limit.seconds ||
         (spent.seconds == limit.seconds && spent.nanos > limit.nanos);
}

std::string messages_text(const Conversation& c, const std::vector<size_t>& positions,
                          std::optional<std::pair<size_t, std::string_view>> inserted) {
  size_t size = 2 + positions.size() + (inserted ? inserted->second.size() + 1 : 0);
  for (size_t p : positions) size += c.prepared[p].bytes().size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  bool first = true;
  auto put = [&](std::string_view text) {
    if (!first) out.push_back(',');
    first = false;
    out.append(text);
  };
  for (size_t k = 0; k < positions.size(); ++k) {
    if (inserted && inserted->first == k) put(inserted->second);
    put(c.prepared[positions[k]].bytes());
  }
  if (inserted && inserted->first >= positions.size()) put(inserted->second);
  out.push_back(']');
  return out;
}

HResult<std::string> project_messages(SessionState& s, const Conversation& c,
                                      const std::vector<TranscriptItem>& items,
                                      const std::vector<ContentId>& selection, uint64_t max_bytes) {
  ZIRM_TRY(check_selection(items, selection, max_bytes));
  codec::IdMap<char> chosen;
  chosen.reserve(selection.size());
  for (const ContentId& id : selection) chosen.try_emplace(id, 0);
  std::vector<ContentId> units;
  std::vector<ContentId> elisions;
  units.reserve(c.entries.size() - std::min(c.entries.size(), selection.size()));
  elisions.reserve(units.capacity());
  for (const journal::Entry& entry : c.entries) {
    if (chosen.count(entry.event) != 0) continue;
    ZIRM_TRY(elide(s, entry, units, elisions));
  }
  std::vector<ContentId> kept_events;
  const std::vector<size_t> kept = chosen_positions(c, chosen, kept_events);
  std::optional<std::pair<size_t, std::string_view>> pointer;
  json::Value pointer_value;
  std::string pointer_text;
  if (!units.empty()) {
    frame::UnitNode packet{frame::UnitList{std::move(units)}, {}};
    if (s.latest_packet) packet.parents = {*s.latest_packet};
    ZIRM_ASSIGN_OR_RETURN(ContentId packet_id, journal::store_packet(s.store, packet));
    ZIRM_TRY(append_record(s, kinds::Packet{packet_id, std::move(elisions)}));
    pointer_value = pointer_message(packet_id);
    pointer_text = json::to_text(pointer_value);
    // After the leading system and developer messages, so that instructions stay first.
    size_t at = 0;
    while (at < kept.size() && is_instruction(c.entries[kept[at]].role)) ++at;
    pointer.emplace(at, pointer_text);
  }
  const size_t count = kept.size() + (pointer ? 1 : 0);
  uint64_t size = 2 + (count > 0 ? count - 1 : 0) + (pointer ? pointer_text.size() : 0);
  for (size_t i : kept) size += c.prepared[i].bytes().size();
  if (size > max_bytes)
    return err(HarnessError::budget("protected inputs and re-read pointer do not fit"));
  if (pointer) {
    ZIRM_ASSIGN_OR_RETURN(ContentId pointer_event,
                          record_envelope(s, pointer_value, c.entries.back().event));
    kept_events.insert(kept_events.begin() + static_cast<std::ptrdiff_t>(pointer->first),
                       pointer_event);
  }
  s.turn_messages = std::move(kept_events);
  return messages_text(c, kept, pointer);
}

std::vector<ContentId> choose_recent(const std::vector<TranscriptItem>& items, uint64_t walk,
                                     uint64_t floor) {
  // A kept set closed over exchanges stays closed when a whole exchange joins it, so a candidate
  // never splits one nor drops a required item, and fits exactly when its measure does: one
  // addition per candidate decides it, where checking each candidate selection afresh would walk
  // every item each time.
  const ToolExchanges exchanges(items);
  std::vector<char> kept(items.size(), 0);
  for (size_t i = 0; i < items.size(); ++i) kept[i] = items[i].required;
  exchanges.close(kept);
  std::vector<uint64_t> exchange_bytes(exchanges.exchange_count(), 0);
  std::vector<uint64_t> exchange_size(exchanges.exchange_count(), 0);
  std::vector<std::vector<uint32_t>> members(exchanges.exchange_count());
  uint64_t kept_count = 0;
  uint64_t kept_bytes = 0;
  bool overflow = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t x = exchanges.exchange()[i];
    exchange_bytes[x] = saturating(exchange_bytes[x], items[i].bytes);
    exchange_size[x] += 1;
    members[x].push_back(static_cast<uint32_t>(i));
    if (kept[i]) {
      kept_count += 1;
      overflow = overflow || kept_bytes > UINT64_MAX - items[i].bytes;
      kept_bytes += items[i].bytes;
    }
  }
  // An item already kept still counts as walked.
  uint64_t walked = 0;
  for (size_t i = items.size(); i-- > 0 && walked < walk; ++walked) {
    if (kept[i] || overflow) continue;
    const uint32_t x = exchanges.exchange()[i];
    const uint64_t count = kept_count + exchange_size[x];
    if (kept_bytes > UINT64_MAX - exchange_bytes[x]) continue;
    const uint64_t bytes = kept_bytes + exchange_bytes[x];
    // The measure: the bytes, count - 1 commas and two brackets.
    if (bytes > UINT64_MAX - (count + 1) || bytes + count + 1 > floor) continue;
    for (uint32_t j : members[x]) kept[j] = 1;
    kept_count = count;
    kept_bytes = bytes;
  }
  std::vector<ContentId> selection;
  for (size_t i = 0; i < items.size(); ++i) {
    if (kept[i]) selection.push_back(items[i].event);
  }
  return ascending(std::move(selection));
}

// --- The navigation operations ---

HResult<std::vector<journal::Entry>> navigation_call(SessionState& s,
                                                     const std::vector<PreparedMessage>& messages) {
  if (s.navigation_calls >= s.settings.max_navigation_calls) {
    return err(HarnessError::budget("navigation time or calls"));
  }
  s.navigation_calls += 1;
  return session_transcript(s, messages);
}

HResult<std::string> Session::project(MessageList messages, uint64_t max_bytes) {
  SessionState& s = *s_;
  remember(messages);
  return charge_navigation(s, [&]() -> HResult<std::string> {
    ZIRM_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries,
                          navigation_call(s, messages.prepared_));
    // Projection weighs each message by what its preparation took from it, so no message is
    // read again into a value.
    const Conversation c{messages.values_, messages.prepared_, entries};
    ZIRM_ASSIGN_OR_RETURN(const std::vector<TranscriptItem> items,
                          transcript_items(s, c.prepared, entries));
    std::vector<ContentId> all;
    all.reserve(items.size());
    for (const TranscriptItem& item : items) all.push_back(item.event);
    if (check_selection(items, all, max_bytes).ok()) {
      std::vector<size_t> every(items.size());
      for (size_t i = 0; i < every.size(); ++i) every[i] = i;
      return messages_text(c, every);
    }
    const uint64_t floor = max_bytes > kPointerReserve ? max_bytes - kPointerReserve : 0;
    return project_messages(s, c, items,
                            choose_recent(items, s.settings.max_catalog_entries, floor), max_bytes);
  });
}

HResult<std::string> Session::project_selection(MessageList messages,
                                                const std::vector<std::string>& selected,
                                                uint64_t max_bytes) {
  SessionState& s = *s_;
  remember(messages);
  return charge_navigation(s, [&]() -> HResult<std::string> {
    ZIRM_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries,
                          session_transcript(s, messages.prepared_));
    // Projection weighs each message by what its preparation took from it, so no message is
    // read again into a value.
    const Conversation c{messages.values_, messages.prepared_, entries};
    ZIRM_ASSIGN_OR_RETURN(const std::vector<TranscriptItem> items,
                          transcript_items(s, c.prepared, entries));
    std::vector<ContentId> chosen;
    chosen.reserve(selected.size());
    for (const std::string& text : selected) {
      auto id = codec::parse_structured_cid(text);
      if (!id.ok()) return err(HarnessError::from_codec(id.error()));
      chosen.push_back(id.value());
    }
    // A navigator answering again with a selection already tried makes no progress; a turn takes
    // at most max_retries + 1 selections.
    if (s.selection_attempts.size() > s.settings.max_retries ||
        s.selection_attempts.count(chosen) != 0) {
      return err(HarnessError::budget("navigation retry or no-progress bound"));
    }
    s.selection_attempts.insert(chosen);
    // What the host keeps whatever the navigator says: the required harness and generated
    // material, and the generated partners of the exchanges the selection keeps.
    std::unordered_set<ContentId, codec::ContentIdHash> in(chosen.begin(), chosen.end());
    std::vector<char> closed(items.size(), 0);
    std::vector<char> generated(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
      generated[i] = harness_or_generated(s, items[i].event);
      if (items[i].required && generated[i] && in.insert(items[i].event).second)
        chosen.push_back(items[i].event);
      closed[i] = in.count(items[i].event) != 0;
    }
    ToolExchanges(items).close(closed, [&](size_t j) { return generated[j] != 0; });
    std::vector<ContentId> partners;
    for (size_t i = 0; i < items.size(); ++i) {
      if (closed[i] && in.count(items[i].event) == 0) partners.push_back(items[i].event);
    }
    for (ContentId& id : ascending(std::move(partners))) chosen.push_back(std::move(id));
    return project_messages(s, c, items, chosen, max_bytes);
  });
}

}  // namespace zirm::session
