// Transcript items, the tool-exchange closures and the selection check: what projection and the
// catalog know of each message, and which selections of messages may be sent.
#include "composition/items.h"

#include <algorithm>
#include <unordered_map>

#include "codec/id_map.h"
#include "composition/composition.h"
#include "render/items.h"
#include "session_state/reads.h"

namespace zirm::composition {

using frame::EventNode;
using frame::Origin;
using session_state::indexed;

namespace {

// Adds `more` only when the result fits in 64 bits; on overflow `sum` keeps its old value and true
// is returned. For example, with sum = UINT64_MAX - 1 and more = 2, the test sum > UINT64_MAX - 2
// holds.
bool add_overflows(uint64_t& sum, uint64_t more) {
  if (sum > UINT64_MAX - more) return true;
  sum += more;
  return false;
}

// The items of `n` messages, message d naming the identifiers tool_ids(d) and being a message of
// the tool exchange itself when exchange(d); the list holds `total` messages in all (the last tool
// exchange may lie past the entries).
template <class ToolIds, class Exchange>
HResult<std::vector<TranscriptItem>> items_of(const SessionState& s, size_t total,
                                              const std::vector<journal::Entry>& entries,
                                              ToolIds tool_ids, Exchange exchange) {
  // The pin check runs before any item is built, so entries that leave out a pinned event yield
  // only the Proposal error.
  ZIRM_TRY(check_semantic_pins(s, entries));
  // Items cover only messages that have an entry, but exchange() is still asked about all `total`
  // messages below.
  const size_t n = std::min(total, entries.size());
  std::vector<TranscriptItem> items(n);
  for (size_t d = 0; d < n; ++d) {
    const journal::Entry& e = entries[d];
    // A span whose end is not above its start counts 0 rather than wrapping the unsigned
    // subtraction; span {0, 10} counts 10.
    items[d].bytes = e.span.end > e.span.start ? e.span.end - e.span.start : 0;
    items[d].tool_ids = tool_ids(d);
    items[d].event = e.event;
  }
  std::optional<size_t> latest_operator;
  // Walks back from the newest entry. An event the index does not hold is skipped, and an operator
  // message naming a tool identifier does not count.
  for (size_t d = n; d-- > 0;) {
    const EventNode* e = indexed(s, entries[d].event);
    if (e != nullptr && e->payload.origin == Origin::Operator && items[d].tool_ids.empty()) {
      latest_operator = d;
      break;
    }
  }
  std::optional<size_t> last_exchange;
  // Searched over all `total` messages. When the last exchange lies at or past n, `d ==
  // last_exchange` holds for no item.
  for (size_t d = total; d-- > 0;) {
    if (exchange(d)) {
      last_exchange = d;
      break;
    }
  }
  for (size_t d = 0; d < n; ++d) {
    const std::string& role = entries[d].role;
    // An empty optional equals no index. A tool exchange also stays required while its event is
    // missing from s.dispatched.
    items[d].required = is_pinned(s, entries[d].event) || d == last_exchange ||
                        (exchange(d) && s.dispatched.count(entries[d].event) == 0) ||
                        role == "system" || role == "developer" || d == latest_operator;
  }
  return items;
}

}  // namespace

bool is_tool_exchange(const json::Value& m) {
  if (render::item_role(m) == "tool") return true;
  if (m.kind() != json::Value::Kind::Object) return false;
  auto content = m.as_object().find("content");
  if (content == m.as_object().end() || content->second.kind() != json::Value::Kind::Array)
    return false;
  for (const json::Value& block : content->second.as_array()) {
    if (block.kind() != json::Value::Kind::Object) continue;
    auto type = block.as_object().find("type");
    if (type != block.as_object().end() && type->second.kind() == json::Value::Kind::String &&
        type->second.as_string() == "tool_result") {
      return true;
    }
  }
  return false;
}

bool harness_or_generated(const SessionState& s, const ContentId& event) {
  const EventNode* e = indexed(s, event);
  return e != nullptr && (e->payload.origin == Origin::Harness || e->payload.depth != 0);
}

HResult<std::vector<TranscriptItem>> transcript_items(const SessionState& s,
                                                      const std::vector<json::Value>& messages,
                                                      const std::vector<journal::Entry>& entries) {
  return items_of(
      s, messages.size(), entries, [&](size_t d) { return render::tool_ids_of_item(messages[d]); },
      [&](size_t d) { return is_tool_exchange(messages[d]); });
}

HResult<std::vector<TranscriptItem>> transcript_items(
    const SessionState& s, const std::vector<session_state::PreparedMessage>& messages,
    const std::vector<journal::Entry>& entries) {
  return items_of(
      s, messages.size(), entries, [&](size_t d) { return messages[d].tool_ids; },
      [&](size_t d) { return messages[d].tool_exchange; });
}

// Identifiers get dense numbers in first-seen order. For A{t1}, B{t1,t2}, C{t2}, D{}: t1=0 and
// t2=1, items_of_id_ = [[0,1],[1,2]], exchange_ = [0,0,0,1], exchange_count_ = 2.
ToolExchanges::ToolExchanges(const std::vector<TranscriptItem>& items)
    : items_(items), ids_of_item_(items.size()), exchange_(items.size()) {
  std::unordered_map<std::string_view, uint32_t> numbers;
  for (size_t i = 0; i < items.size(); ++i) {
    for (const std::string& id : items[i].tool_ids) {
      auto [at, fresh] = numbers.emplace(id, static_cast<uint32_t>(items_of_id_.size()));
      if (fresh) items_of_id_.emplace_back();
      items_of_id_[at->second].push_back(static_cast<uint32_t>(i));
      ids_of_item_[i].push_back(at->second);
    }
  }
  // Each exchange is the closure of its first item over all partners. Every identifier belongs to
  // one exchange, so each is followed once in all.
  std::vector<char> joined(items.size(), 0);
  std::vector<char> followed(items_of_id_.size(), 0);
  std::vector<uint32_t> members;
  for (size_t i = 0; i < items.size(); ++i) {
    if (joined[i]) continue;
    joined[i] = 1;
    members.assign(1, static_cast<uint32_t>(i));
    // Indexes instead of iterators, because push_back may reallocate `members` while it is walked.
    for (size_t at = 0; at < members.size(); ++at) {
      for (uint32_t id : ids_of_item_[members[at]]) {
        if (followed[id]) continue;
        followed[id] = 1;
        for (uint32_t j : items_of_id_[id]) {
          if (!joined[j]) {
            joined[j] = 1;
            members.push_back(j);
          }
        }
      }
    }
    for (uint32_t j : members) exchange_[j] = static_cast<uint32_t>(exchange_count_);
    ++exchange_count_;
  }
}

// Seeds join without asking `partner`. An identifier is followed once even when some of its items
// were rejected; `partner` is a fixed answer per item, so a later visit would reject them again.
void ToolExchanges::close(std::vector<char>& in, FunctionRef<bool(size_t)> partner) const {
  // A breadth-first walk over identifiers: each identifier is followed once, and an item joins
  // when an identifier it names is reached. The result is the fixpoint of repeated passes.
  std::vector<char> followed(items_of_id_.size(), 0);
  std::vector<size_t> queue;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i]) queue.push_back(i);
  }
  for (size_t at = 0; at < queue.size(); ++at) {
    for (uint32_t id : ids_of_item_[queue[at]]) {
      if (followed[id]) continue;
      followed[id] = 1;
      for (uint32_t j : items_of_id_[id]) {
        if (!in[j] && partner(j)) {
          in[j] = 1;
          queue.push_back(j);
        }
      }
    }
  }
}

void ToolExchanges::close(std::vector<char>& in) const {
  close(in, [](size_t) { return true; });
}

HStatus check_selection(const std::vector<TranscriptItem>& items,
                        const std::vector<ContentId>& selection, uint64_t max_bytes) {
  // Each carried identifier with whether the selection names it; one table answers both the
  // selection's and the items' questions.
  codec::IdMap<char> carried;
  carried.reserve(items.size());
  // An event carried by several items gets one flag, so selecting it once marks all of them
  // chosen.
  for (const TranscriptItem& item : items) carried.try_emplace(item.event, 0);
  auto refused = [] { return err(HarnessError::proposal("duplicate or unauthorized selection")); };
  for (const ContentId& id : selection) {
    auto it = carried.find(id);
    // A second occurrence of an identifier finds its flag already set and is refused the same way
    // as an unknown one.
    if (it == carried.end() || it->second != 0) return refused();
    it->second = 1;
  }
  std::vector<char> chosen(items.size());
  // The find cannot miss: every item's event was inserted above.
  for (size_t i = 0; i < items.size(); ++i) chosen[i] = carried.find(items[i].event)->second;
  // Counts two brackets plus one comma between selected messages. Selecting sizes a, b and c gives
  // 2 + 2 + 60 = 64.
  uint64_t measure = selection.empty() ? 2 : 2 + (selection.size() - 1);
  std::set<std::string_view> kept_ids;
  for (size_t i = 0; i < items.size(); ++i) {
    const TranscriptItem& item = items[i];
    if (chosen[i]) {
      // Overflow and a dropped required item are reported in item order, whichever is met first.
      if (add_overflows(measure, item.bytes))
        return err(HarnessError::budget("selection size overflow"));
      kept_ids.insert(item.tool_ids.begin(), item.tool_ids.end());
    } else if (item.required) {
      return err(HarnessError::proposal("selection drops pinned input or unseen result"));
    }
  }
  // Checked only after the walk, so a dropped required item is reported before an excess of bytes.
  if (measure > max_bytes) return err(HarnessError::budget("projection bytes"));
  // A split is an unselected item naming an identifier that some selected item names.
  for (size_t i = 0; i < items.size(); ++i) {
    if (chosen[i]) continue;
    for (const std::string& id : items[i].tool_ids) {
      if (kept_ids.count(id) != 0)
        return err(HarnessError::proposal("selection splits a tool exchange"));
    }
  }
  return Unit{};
}

}  // namespace zirm::composition
