// Provider messages against admitted events: matching a host's message list to the events that
// carry exactly its bytes, admitting and journaling the unseen ones.
#include <deque>
#include <map>
#include <set>

#include "codec/cid.h"
#include "session/internal.h"

namespace zirm::session {

using frame::EventKind;
using frame::Origin;
namespace kinds = journal::kinds;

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

}  // namespace zirm::session
