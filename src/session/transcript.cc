// Provider messages against admitted events: matching a host's message list to the events that
// carry exactly its bytes (admitting the unseen ones), and reading recorded messages back.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "codec/cid.h"
#include "common/parallel.h"
#include "json/reader.h"
#include "render/items.h"
#include "session/session.h"
#include "session/state.h"

namespace zirm::session {

using frame::EventKind;
using frame::Origin;
namespace kinds = journal::kinds;

namespace {

HarnessError integrity(std::string_view m) { return HarnessError::integrity(std::string(m)); }

// How an unseen message enters the journal, decided by what it carries. Retrieved pages are not
// consulted: this session records no re-reads, so no message can stand on one.
MessageAdmission admission_of(const json::Value& message, std::string_view role) {
  if (!render::tool_output_content(message).empty() || role == "tool") {
    return {Origin::Tool, EventKind::Tag::Observation, 0};
  }
  if (role == "system" || role == "developer") return {Origin::Harness, EventKind::Tag::Intervention, 1};
  if (role == "assistant") return {Origin::Model, EventKind::Tag::Observation, 0};
  return {Origin::Operator, EventKind::Tag::Observation, 0};
}

}  // namespace

PreparedMessage prepare_message(const json::Value& message) {
  PreparedMessage p;
  p.text = std::make_shared<const std::string>(json::to_text(message));
  p.identity = codec::raw_cid_of(*p.text);
  p.role = render::item_role(message);
  p.how = admission_of(message, p.role);
  p.form = json::escaped_size(*p.text);
  return p;
}

std::vector<PreparedMessage> prepare_messages(const std::vector<json::Value>& messages) {
  std::vector<PreparedMessage> out(messages.size());
  // Writing and hashing each message is independent of every other, and a long conversation
  // holds megabytes of them: below a few dozen messages per thread, starting one costs more than
  // it saves.
  constexpr size_t kPerThread = 32;
  run_split(messages.size(), kPerThread, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = prepare_message(messages[i]);
  });
  return out;
}

MessageList::MessageList(std::vector<json::Value> values)
    : values_(std::move(values)), prepared_(prepare_messages(values_)) {}
MessageList::MessageList(Empty) {}
MessageList::MessageList(MessageList&&) noexcept = default;
MessageList& MessageList::operator=(MessageList&&) noexcept = default;
MessageList::~MessageList() = default;

json::JResult<MessageList> MessageList::read(std::string_view text) {
  // A long conversation is megabytes of messages: it is read by a thread for every hundred
  // kilobytes or so, below which starting one costs more than it saves.
  constexpr size_t kPieceFrom = 96 * 1024;
  MessageList list{Empty{}};
  auto sized = [&list](size_t count) { list.prepared_.assign(count, PreparedMessage{}); };
  auto each = [&list](size_t i, const json::Value& message) { list.prepared_[i] = prepare_message(message); };
  const json::ElementHook hook{sized, each};
  const size_t parts = std::min(worker_count(), text.size() / kPieceFrom + 1);
  // The helpers wake while the array is scanned for its elements.
  if (parts > 1) wake_helpers(std::chrono::milliseconds(2));
  ZIRM_ASSIGN_OR_RETURN(list.values_, json::read_value_array(text, parts, &hook));
  return list;
}

HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<json::Value>& messages) {
  return session_transcript(s, prepare_messages(messages));
}

HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<PreparedMessage>& messages) {
  ZIRM_TRY(ensure_tool_batch_complete(s));
  // Admitted occurrences by message identity, oldest first, so that repeated messages match
  // repeated occurrences in order and each occurrence is used at most once.
  std::map<ContentId, std::deque<ContentId>> known;
  std::set<ContentId> walked;
  for (const std::vector<ContentId>* list : {&s.turn_messages, &s.current_messages}) {
    for (const ContentId& id : *list) {
      if (!walked.insert(id).second) continue;
      auto it = s.events.find(id);
      if (it == s.events.end()) continue;
      known[it->second.payload.payload].push_back(id);
    }
  }
  std::vector<journal::Entry> entries;
  entries.reserve(messages.size());
  for (const PreparedMessage& message : messages) {
    const uint64_t length = message.text->size();
    ContentId event;
    auto queue = known.find(message.identity);
    if (queue != known.end() && !queue->second.empty()) {
      event = queue->second.front();
      queue->second.pop_front();
    } else {
      ZIRM_TRY(retain_material(s, message.identity, message.text));
      const MessageAdmission& how = message.how;
      std::vector<ContentId> parents;
      if (!entries.empty()) parents.push_back(entries.back().event);
      if ((how.origin == Origin::Model || how.origin == Origin::Tool) && s.current_reply) {
        parents.push_back(*s.current_reply);
      }
      EventKind kind;
      kind.tag = how.tag;
      ZIRM_ASSIGN_OR_RETURN(event, admit_retained_event(s, how.origin, kind, message.identity,
                                                        frame::make_cid_set(std::move(parents)), {}, how.depth));
      journal::JournalRecord record = how.tag == EventKind::Tag::Intervention
                                          ? journal::JournalRecord(kinds::Intervention{event})
                                          : journal::JournalRecord(kinds::Observation{event});
      ZIRM_TRY(append_record(s, std::move(record)));
    }
    entries.push_back(journal::Entry{event, message.identity, message.role, frame::Span{0, length}});
  }
  s.turn_messages.clear();
  for (const journal::Entry& e : entries) s.turn_messages.push_back(e.event);
  return entries;
}

HResult<std::vector<json::Value>> restored_messages(SessionState& s) {
  if (s.aborted) return err(HarnessError::storage(std::string(kAbortedMessage)));
  std::vector<json::Value> out;
  out.reserve(s.current_messages.size());
  for (const ContentId& id : s.current_messages) {
    auto it = s.events.find(id);
    if (it == s.events.end()) return err(integrity("restored message is not admitted"));
    auto message = load_json_material(s.store, it->second.payload.payload);
    if (!message.ok()) return err(std::move(message).error());
    out.push_back(std::move(message).value());
  }
  return out;
}

HResult<std::vector<json::Value>> load_selected_spans(store::SessionStore& store,
                                                      const std::vector<journal::Entry>& entries) {
  std::vector<json::Value> out;
  out.reserve(entries.size());
  for (const journal::Entry& e : entries) {
    ZIRM_ASSIGN_OR_RETURN(std::string material, store.load_source(e.source));
    if (e.span.end < e.span.start || e.span.end > material.size()) return err(integrity("selected span is absent"));
    auto value = json::parse_bytes(std::string_view(material).substr(e.span.start, e.span.end - e.span.start));
    if (!value.ok()) return err(HarnessError::from_json(value.error()));
    if (render::item_role(value.value()) != e.role) {
      return err(integrity("recorded role differs from selected material"));
    }
    out.push_back(std::move(value).value());
  }
  return out;
}

}  // namespace zirm::session
