// Provider messages against admitted events: matching a host's message list to the events that
// carry exactly its bytes (admitting the unseen ones), and reading recorded messages back.
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "codec/cid.h"
#include "json/reader.h"
#include "render/items.h"
#include "session/internal.h"
#include "session/session.h"

namespace zirm::session {

using frame::EventKind;
using frame::Origin;
namespace kinds = journal::kinds;

namespace {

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
  std::string role(render::item_role(message));
  const MessageAdmission how = admission_of(message, role);
  return PreparedMessage{codec::Identified::identify(std::make_shared<const std::string>(json::to_text(message))),
                         std::move(role), how};
}

std::vector<PreparedMessage> prepare_messages(const std::vector<json::Value>& messages) {
  std::vector<PreparedMessage> out;
  out.reserve(messages.size());
  for (const json::Value& message : messages) out.push_back(prepare_message(message));
  return out;
}

MessageList::MessageList(std::vector<json::Value> values)
    : values_(std::move(values)), prepared_(prepare_messages(values_)) {}
MessageList::MessageList(MessageList&&) noexcept = default;
MessageList& MessageList::operator=(MessageList&&) noexcept = default;
MessageList::~MessageList() = default;

json::JResult<MessageList> MessageList::read(std::string_view text, size_t max_string) {
  ZIRM_ASSIGN_OR_RETURN(std::vector<json::Value> values, json::read_value_array(text, max_string));
  return MessageList(std::move(values));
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
    ContentId event;
    auto queue = known.find(message.identity());
    if (queue != known.end() && !queue->second.empty()) {
      event = queue->second.front();
      queue->second.pop_front();
    } else {
      ZIRM_TRY(s.store.retain_raw_shared(message.text));
      // The event stands on the message before it, and a model or tool message on the reply it
      // answers.
      const MessageAdmission& how = message.how;
      std::vector<ContentId> parents;
      if (!entries.empty()) parents.push_back(entries.back().event);
      if ((how.origin == Origin::Model || how.origin == Origin::Tool) && s.current_reply) {
        parents.push_back(*s.current_reply);
      }
      EventKind kind;
      kind.tag = how.tag;
      ZIRM_ASSIGN_OR_RETURN(event, admit_retained_event(s, how.origin, kind, message.identity(),
                                                        frame::make_cid_set(std::move(parents)), {}, how.depth));
      journal::JournalRecord record = how.tag == EventKind::Tag::Intervention
                                          ? journal::JournalRecord(kinds::Intervention{event})
                                          : journal::JournalRecord(kinds::Observation{event});
      ZIRM_TRY(append_record(s, std::move(record)));
    }
    entries.push_back(journal::Entry{event, message.identity(), message.role, frame::Span{0, message.bytes().size()}});
  }
  s.turn_messages.clear();
  for (const journal::Entry& e : entries) s.turn_messages.push_back(e.event);
  return entries;
}

HResult<std::vector<json::Value>> restored_messages(SessionState& s) {
  if (s.aborted) return err(aborted_error());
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
    ZIRM_ASSIGN_OR_RETURN(auto material, store.load_source(e.source));
    if (e.span.end < e.span.start || e.span.end > material->size()) return err(integrity("selected span is absent"));
    auto value = json::parse_bytes(std::string_view(*material).substr(e.span.start, e.span.end - e.span.start));
    if (!value.ok()) return err(HarnessError::from_json(value.error()));
    if (render::item_role(value.value()) != e.role) {
      return err(integrity("recorded role differs from selected material"));
    }
    out.push_back(std::move(value).value());
  }
  return out;
}

}  // namespace zirm::session
