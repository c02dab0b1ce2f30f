// Provider messages against admitted events: matching a host's message list to the events that
// carry exactly its bytes, admitting and journaling the unseen ones.
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "codec/id_map.h"
#include "session/internal/recording.h"

namespace zirm::session {

using frame::EventKind;
using frame::Origin;
namespace kinds = journal::kinds;

namespace {

// A message quoting a page a re-read returned is the harness's own material, made from that
// read: a harness intervention of depth 1.
constexpr MessageAdmission kQuotesPage{Origin::Harness, EventKind::Tag::Intervention, 1};

// What a message's tool output texts quote of the recorded re-read pages.
struct QuotedPages {
  bool any = false;
  std::vector<ContentId> parents;  // the retrieval events of every quoted page
  std::vector<ContentId> sources;  // those of them read from primary material
};

// The message stands on every retrieval event of the pages it quotes, but derives only from
// those of depth 0. A page read from generated material has retrieval events of depth 1 (a
// retrieval keeps its source's depth), and material derived from them would be of depth 2, which
// the frame refuses: deriving from them would leave the message impossible to admit, and so the
// conversation impossible to transcribe again. Each admitted message is at most one generation
// away from primary material; the causal link to the read is kept in its parents either way.
HResult<QuotedPages> quoted_pages(SessionState& s, const PreparedMessage& message) {
  QuotedPages out;
  if (s.retrieval_pages.empty()) return out;
  for (const PreparedMessage::ToolOutput& text : message.tool_outputs) {
    if (!text.receipt) continue;
    auto is_view = [&](std::string_view view) { return codec::raw_cid_of(view) == text.text; };
    ZIRM_ASSIGN_OR_RETURN(const std::vector<ContentId>* page,
                          quoted_page_events(s, *text.receipt, is_view));
    if (page == nullptr) continue;
    out.any = true;
    for (const ContentId& event : *page) {
      out.parents.push_back(event);
      const EventNode* e = indexed(s, event);
      if (e != nullptr && e->payload.depth == 0) out.sources.push_back(event);
    }
  }
  return out;
}

}  // namespace

HResult<std::vector<journal::Entry>> session_transcript(SessionState& s,
                                                        const std::vector<json::Value>& messages) {
  return session_transcript(s, prepare_messages(messages));
}

HResult<std::vector<journal::Entry>> session_transcript(
    SessionState& s, const std::vector<PreparedMessage>& messages) {
  ZIRM_TRY(ensure_tool_batch_complete(s));
  // Admitted occurrences by message identity, oldest first, so that repeated messages match
  // repeated occurrences in order and each occurrence is used at most once: each identity's
  // occurrences are a chain through `occurrences`, its head the oldest not yet used.
  struct Occurrence {
    ContentId event;
    size_t next;
  };
  constexpr size_t kNone = SIZE_MAX;
  std::vector<Occurrence> occurrences;
  codec::IdMap<std::pair<size_t, size_t>> known;  // each chain's ends
  codec::IdMap<char> walked;
  // The turn's list is usually the current one; a list equal to the one walked adds nothing.
  const bool same_lists = s.turn_messages == s.current_messages;
  walked.reserve(s.turn_messages.size() + (same_lists ? 0 : s.current_messages.size()));
  known.reserve(s.turn_messages.size());
  occurrences.reserve(s.turn_messages.size());
  for (const std::vector<ContentId>* list : {&s.turn_messages, &s.current_messages}) {
    if (list == &s.current_messages && same_lists) break;
    for (const ContentId& id : *list) {
      if (!walked.try_emplace(id, 0).second) continue;
      auto it = s.events.find(id);
      if (it == s.events.end()) continue;
      occurrences.push_back({id, kNone});
      auto [ends, fresh] = known.try_emplace(it->second.payload.payload, occurrences.size() - 1,
                                             occurrences.size() - 1);
      if (!fresh) {
        occurrences[ends->second.second].next = occurrences.size() - 1;
        ends->second.second = occurrences.size() - 1;
      }
    }
  }
  std::vector<journal::Entry> entries;
  entries.reserve(messages.size());
  for (const PreparedMessage& message : messages) {
    ContentId event;
    auto chain = known.find(message.identity());
    if (chain != known.end() && chain->second.first != kNone) {
      const Occurrence& oldest = occurrences[chain->second.first];
      event = oldest.event;
      chain->second.first = oldest.next;
    } else {
      ZIRM_TRY(s.store.retain_raw_shared(message.text));
      // The event stands on the message before it, and a model or tool message on the reply it
      // answers.
      ZIRM_ASSIGN_OR_RETURN(QuotedPages quoted, quoted_pages(s, message));
      const MessageAdmission how = quoted.any ? kQuotesPage : message.how;
      std::vector<ContentId> parents = std::move(quoted.parents);
      if (!entries.empty()) parents.push_back(entries.back().event);
      if ((how.origin == Origin::Model || how.origin == Origin::Tool) && s.current_reply) {
        parents.push_back(*s.current_reply);
      }
      EventKind kind;
      kind.tag = how.tag;
      ZIRM_ASSIGN_OR_RETURN(
          event, admit_retained_event(s, how.origin, kind, message.identity(),
                                      frame::make_cid_set(std::move(parents)),
                                      frame::make_cid_set(std::move(quoted.sources)), how.depth));
      journal::JournalRecord record = how.tag == EventKind::Tag::Intervention
                                          ? journal::JournalRecord(kinds::Intervention{event})
                                          : journal::JournalRecord(kinds::Observation{event});
      ZIRM_TRY(append_record(s, std::move(record)));
    }
    entries.push_back(journal::Entry{event, message.identity(), message.role,
                                     frame::Span{0, message.bytes().size()}});
  }
  s.turn_messages.clear();
  for (const journal::Entry& e : entries) s.turn_messages.push_back(e.event);
  return entries;
}

}  // namespace zirm::session
