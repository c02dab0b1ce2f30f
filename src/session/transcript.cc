// Provider messages against admitted events: matching a host's message list to the events that
// carry exactly its bytes (admitting the unseen ones), and reading recorded messages back.
#include <deque>
#include <map>
#include <set>

#include "codec/cid.h"
#include "render/items.h"
#include "session/state.h"

namespace zirm::session {

using frame::EventKind;
using frame::Origin;
namespace kinds = journal::kinds;

namespace {

HarnessError integrity(std::string_view m) { return HarnessError::integrity(std::string(m)); }

struct Admission {
  Origin origin;
  EventKind::Tag tag;
  uint32_t depth;
};

// How an unseen message enters the journal, decided by what it carries. Retrieved pages are not
// consulted: this session records no re-reads, so no message can stand on one.
Admission admission_of(const json::Value& message, std::string_view role) {
  if (!render::tool_output_content(message).empty() || role == "tool") {
    return {Origin::Tool, EventKind::Tag::Observation, 0};
  }
  if (role == "system" || role == "developer") return {Origin::Harness, EventKind::Tag::Intervention, 1};
  if (role == "assistant") return {Origin::Model, EventKind::Tag::Observation, 0};
  return {Origin::Operator, EventKind::Tag::Observation, 0};
}

}  // namespace

HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<json::Value>& messages) {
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
  // A memory store keeps material it already holds as it is, so retaining a message before
  // looking it up changes nothing for a known one and spares hashing a new one twice. A directory
  // store would touch its files for a known message, so there the identity is computed alone.
  const bool retain_first = !s.store.is_directory();
  for (const json::Value& message : messages) {
    std::string bytes = json::to_text(message);
    ContentId identity;
    if (retain_first) {
      ZIRM_ASSIGN_OR_RETURN(identity, s.store.retain_raw(bytes));
      s.verified_sources.insert(identity);
    } else {
      identity = codec::raw_cid_of(bytes);
    }
    std::string_view role = render::item_role(message);
    ContentId event;
    auto queue = known.find(identity);
    if (queue != known.end() && !queue->second.empty()) {
      event = queue->second.front();
      queue->second.pop_front();
    } else {
      Admission how = admission_of(message, role);
      std::vector<ContentId> parents;
      if (!entries.empty()) parents.push_back(entries.back().event);
      if ((how.origin == Origin::Model || how.origin == Origin::Tool) && s.current_reply) {
        parents.push_back(*s.current_reply);
      }
      EventKind kind;
      kind.tag = how.tag;
      if (retain_first) {
        ZIRM_ASSIGN_OR_RETURN(event, admit_retained_event(s, how.origin, kind, identity,
                                                          frame::make_cid_set(std::move(parents)), {}, how.depth));
      } else {
        ZIRM_ASSIGN_OR_RETURN(event, admit_event(s, how.origin, kind, bytes, frame::make_cid_set(std::move(parents)),
                                                 {}, how.depth));
      }
      journal::JournalRecord record = how.tag == EventKind::Tag::Intervention
                                          ? journal::JournalRecord(kinds::Intervention{event})
                                          : journal::JournalRecord(kinds::Observation{event});
      ZIRM_TRY(append_record(s, std::move(record)));
    }
    entries.push_back(journal::Entry{event, identity, std::string(role), frame::Span{0, bytes.size()}});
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
