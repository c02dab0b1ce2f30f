// Provider messages against admitted events: matching a host's message list to the events that
// carry exactly its bytes (admitting the unseen ones), and reading recorded messages back.
#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "codec/cid.h"
#include "common/hash_room.h"
#include "common/parallel.h"
#include "journal/record_io.h"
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
  // A long conversation is megabytes of messages: it is read by a thread for every few dozen
  // kilobytes, below which handing a run to a helper costs more than it saves.
  constexpr size_t kPieceFrom = 24 * 1024;
  MessageList list{Empty{}};
  std::vector<std::vector<PreparedMessage>> runs;
  auto started = [&runs](size_t count) { runs.assign(count, {}); };
  auto each = [&runs](size_t run, size_t, const json::Value& message) {
    runs[run].push_back(prepare_message(message));
  };
  const json::ElementHook hook{started, each};
  const size_t parts = std::min(worker_count(), text.size() / kPieceFrom + 1);
  // The helpers wake while the array is cut into runs.
  if (parts > 1) wake_helpers(std::chrono::milliseconds(2));
  ZIRM_ASSIGN_OR_RETURN(list.values_, json::read_value_array(text, parts, &hook));
  list.prepared_.reserve(list.values_.size());
  for (auto& run : runs) {
    for (PreparedMessage& p : run) list.prepared_.push_back(std::move(p));
  }
  return list;
}

HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<json::Value>& messages) {
  return session_transcript(s, prepare_messages(messages));
}

namespace {

// What the transcript foresees of one message it will admit: the journal position, the root and
// the parents its event will have. Identifiers of nodes the transcript itself has not stored yet
// are left open; a root of its own is made from the message.
struct Foreseen {
  size_t message = 0;
  uint64_t seq = 0;
  std::optional<ContentId> root;    // none: the root of an earlier message in this transcript
  std::optional<ContentId> parent;  // none: an earlier event of this transcript (when has_parent)
  bool has_parent = false;
};

// The parents of an admitted message's event: the event before it in the list, and for a model
// or tool message the reply it answers.
CidSet admission_parents(const MessageAdmission& how, const std::optional<ContentId>& previous,
                         const std::optional<ContentId>& reply) {
  std::vector<ContentId> parents;
  if (previous) parents.push_back(*previous);
  if ((how.origin == Origin::Model || how.origin == Origin::Tool) && reply) parents.push_back(*reply);
  return frame::make_cid_set(std::move(parents));
}

// The journal record of an admitted message's event.
journal::JournalRecord admission_record(EventKind::Tag tag, const ContentId& event) {
  return tag == EventKind::Tag::Intervention ? journal::JournalRecord(kinds::Intervention{event})
                                             : journal::JournalRecord(kinds::Observation{event});
}

// Drafts the nodes of an admission as admit_retained_event and append_record will make them.
AdmissionDraft draft_admission(const PreparedMessage& m, const Foreseen& f, const std::optional<ContentId>& reply) {
  AdmissionDraft d;
  const MessageAdmission& how = m.how;
  ContentId root = f.root.value_or(codec::draft_placeholder(0));
  if (how.tag == EventKind::Tag::Observation && how.origin == Origin::Operator) {
    AdmissionDraft::Root own{frame::RootEvent{frame::RootKind::OperatorPrompt, m.identity, f.seq}, {}, {}};
    std::string bytes = frame::to_canonical_root(own.event);
    own.id = codec::structured_cid_unchecked(bytes);
    if (auto node = codec::draft_node(std::move(bytes), {false, false})) {
      own.node = std::move(*node);
      root = own.id;
      d.root = std::move(own);
    }
  }
  const std::optional<ContentId> previous =
      f.has_parent ? std::optional<ContentId>(f.parent.value_or(codec::draft_placeholder(1))) : std::nullopt;
  EventKind kind;
  kind.tag = how.tag;
  d.event_shape = EventNode{frame::EventBody{root, how.origin, kind, m.identity, f.seq, {}, how.depth},
                            admission_parents(how, previous, reply)};
  const bool root_open = !f.root && !d.root;
  const bool parent_open = f.has_parent && !f.parent;
  if (!parent_open || d.event_shape.parents.size() == 1) {
    d.event = codec::draft_node(frame::to_canonical_node(d.event_shape), {root_open, parent_open});
  }
  d.record_tag = how.tag;
  auto bytes = journal::to_canonical_journal_node(
      journal::make_journal_node(admission_record(how.tag, codec::draft_placeholder(0)), codec::draft_placeholder(1)));
  d.record = codec::draft_node(bytes.ok() ? codec::StoreResult<std::string>(std::move(bytes).value())
                                          : codec::StoreResult<std::string>(err(codec::StoreError::from_codec(
                                                std::move(bytes).error()))),
                               {true, true});
  return d;
}

// Drafts made on the helpers a run at a time from the front, while this thread stores the nodes
// in order behind them. This thread drafts a run itself whenever the one it needs has not been
// taken, so it never waits on a helper that has not started.
//
// Each node's identifier names the one before it, so identifying the nodes is a chain that no
// number of threads shortens. One helper walks it between the drafting and the storing: it fills
// into each draft, in order, the identifiers the chain will have by then, and identifies its
// nodes, so that storing them only checks that the chain did name them so (any that it did not
// are filled and identified again). A draft the walk cannot foresee, or that this thread reaches
// before the walk has started, this thread identifies itself; the walk then goes on from what
// storing it made.
class DraftPipeline {
 public:
  using Make = std::function<AdmissionDraft(size_t)>;
  // What the chain names when a draft is stored: the journal head, the event just admitted, and
  // the root the latest operator prompt opened.
  struct Chain {
    ContentId head;
    std::optional<ContentId> event;
    std::optional<ContentId> root;
  };

  // `walked`, when given, is called on the walk's thread once the walk has been through every
  // draft, with the event each admission stores, in order.
  using Walked = std::function<void(std::vector<ContentId> events)>;
  DraftPipeline(size_t count, Make make, const ContentId& head, Walked walked)
      : make_(std::move(make)),
        walked_(std::move(walked)),
        drafts_(std::make_shared<Drafts>(count)),
        runs_(count == 0 ? 0 : run_of(count - 1) + 1),
        done_(runs_),
        links_(count),
        ahead_{head, std::nullopt, std::nullopt} {
    // The first run is this thread's own: the helpers start with the second while it is drafted.
    next_.store(std::min<size_t>(runs_, 1));
    size_t helpers = std::min(worker_count(), runs_ + 1) - 1;
    if (helpers > 0) {
      helpers_.start([this] { walk(); });  // queued first, so taken first
      --helpers;
    }
    helpers_.start(
        [this] {
          while (draft_next_run()) {
          }
        },
        helpers);
    if (runs_ > 0) draft_run(0);
  }
  DraftPipeline(const DraftPipeline&) = delete;
  DraftPipeline& operator=(const DraftPipeline&) = delete;
  // Helpers still at work stop after their current run; the member holding them waits for it.
  ~DraftPipeline() {
    next_.store(runs_);
    stop_.store(true, std::memory_order_relaxed);
    // Once the helpers are done with them, a long conversation's drafts (thousands of allocations,
    // most made on other threads) are freed on a helper rather than before the caller goes on.
    try {
      helpers_.wait();
    } catch (const std::bad_alloc&) {
      // A helper short of memory left a draft or the foreseen entries unmade; the storing did
      // without them.
    }
    if (drafts_->size() >= kFreeAsideFrom) free_detached(std::move(drafts_));
  }

  // Draft k, made by now, and identified ahead unless it is this thread's to identify; null past
  // the end. `stored` is to follow once it is stored.
  AdmissionDraft* take(size_t k) {
    if (k >= drafts_->size()) return nullptr;
    const size_t run = run_of(k);
    while (!done_[run].load(std::memory_order_acquire)) {
      // A run nobody has taken is drafted here; else a helper is finishing this one.
      if (next_.load(std::memory_order_relaxed) >= runs_ || !draft_next_run()) spin_pause();
    }
    // Not reached by the walk: this thread's when the walk has not started, or has not come in a
    // while (its thread may have lost the processor); a walk at it finishes it.
    constexpr int kPatience = 256;
    int waited = 0;
    uint8_t state = links_[k].load(std::memory_order_acquire);
    while (state != kLinked && state != kMine) {
      if (state == kOpen && (!walking_.load() || waited > kPatience) &&
          links_[k].compare_exchange_strong(state, kMine)) {
        state = kMine;
        break;
      }
      spin_pause();
      ++waited;
      state = links_[k].load(std::memory_order_acquire);
    }
    mine_ = state == kMine;
    if (mine_ && !stored_) stored_ = std::make_unique<Chain[]>(drafts_->size());
    return drafts_->at(k);
  }

  // Admission k is stored, and the chain names `now`: what the walk goes on from when the
  // admission was this thread's.
  void stored(size_t k, Chain now) {
    if (!mine_) return;
    stored_[k] = std::move(now);
    published_.store(k + 1, std::memory_order_release);
  }

 private:
  enum : uint8_t { kOpen, kLinking, kLinked, kMine };

  void walk() {
    walking_.store(true);
    std::vector<ContentId> events;
    if (walked_) events.reserve(drafts_->size());
    for (size_t k = 0; k < drafts_->size(); ++k) {
      while (!done_[run_of(k)].load(std::memory_order_acquire)) {
        if (stop_.load(std::memory_order_relaxed)) return;
        spin_pause();
      }
      uint8_t open = kOpen;
      if (links_[k].compare_exchange_strong(open, kLinking)) {
        if (AdmissionDraft* d = drafts_->at(k); d != nullptr && link(*d)) {
          links_[k].store(kLinked, std::memory_order_release);
          if (walked_) events.push_back(*ahead_.event);
          continue;
        }
        links_[k].store(kMine, std::memory_order_release);
      }
      while (published_.load(std::memory_order_acquire) <= k) {
        if (stop_.load(std::memory_order_relaxed)) return;
        spin_pause();
      }
      ahead_ = stored_[k];
      if (walked_) events.push_back(*ahead_.event);
    }
    if (walked_) walked_(std::move(events));
  }

  // Fills the identifiers the chain will name into draft d and identifies its nodes; false,
  // leaving the identifying to the storing, when they cannot be foreseen.
  bool link(AdmissionDraft& d) {
    if (!d.event || !d.record) return false;
    const frame::EventBody& body = d.event_shape.payload;
    if (body.kind.tag == EventKind::Tag::Observation && body.origin == Origin::Operator) {
      if (!d.root) return false;
      ahead_.root = d.root->id;
    }
    const bool root_open = d.event->at[0] != codec::NodeDraft::kClosed;
    const bool parent_open = d.event->at[1] != codec::NodeDraft::kClosed;
    if ((root_open && !ahead_.root) || (parent_open && !ahead_.event)) return false;
    const ContentId event_ids[] = {root_open ? *ahead_.root : ContentId{}, parent_open ? *ahead_.event : ContentId{}};
    if (!codec::fill_draft(*d.event, event_ids)) return false;
    const ContentId event = codec::filled_draft_id(*d.event);
    const ContentId record_ids[] = {event, ahead_.head};
    if (!codec::fill_draft(*d.record, record_ids)) return false;
    ahead_.event = event;
    ahead_.head = codec::filled_draft_id(*d.record);
    return true;
  }

  // Runs of 1, 2 and 4 drafts, then of 8 (a few dozen microseconds): the thread storing starts
  // after one draft of its own, and never waits long for a helper's run.
  static constexpr size_t kRun = 8;
  static constexpr size_t kRampEnd = 7;  // drafts in the first three runs
  static size_t run_of(size_t k) { return k < kRampEnd ? std::bit_width(k + 1) - 1 : 3 + (k - kRampEnd) / kRun; }
  static size_t run_begin(size_t run) { return run < 3 ? (size_t{1} << run) - 1 : kRampEnd + (run - 3) * kRun; }

  bool draft_next_run() {
    const size_t run = next_.fetch_add(1);
    if (run >= runs_) return false;
    draft_run(run);
    return true;
  }

  void draft_run(size_t run) {
    for (size_t k = run_begin(run); k < std::min(drafts_->size(), run_begin(run + 1)); ++k) {
      try {
        new (&drafts_->room[k].draft) AdmissionDraft(make_(k));
        drafts_->made[k] = 1;
      } catch (const std::bad_alloc&) {
        // Left empty: the node is encoded when it is stored, and the shortage met there.
      }
    }
    done_[run].store(true, std::memory_order_release);
  }

  // Room for the drafts, left untouched until a draft is made in it (a long conversation's would
  // otherwise be written through once before any is made); made[k] says whether draft k was.
  struct Drafts {
    explicit Drafts(size_t n) : room(new Room[n]), made(n, 0), count(n) {}
    Drafts(const Drafts&) = delete;
    Drafts& operator=(const Drafts&) = delete;
    ~Drafts() {
      for (size_t k = 0; k < count; ++k) {
        if (made[k]) room[k].draft.~AdmissionDraft();
      }
    }
    union Room {
      Room() {}
      ~Room() {}
      AdmissionDraft draft;
    };
    std::unique_ptr<Room[]> room;
    std::vector<uint8_t> made;
    size_t count;
    size_t size() const { return count; }
    AdmissionDraft* at(size_t k) { return made[k] ? &room[k].draft : nullptr; }
  };

  Make make_;
  Walked walked_;
  std::shared_ptr<Drafts> drafts_;  // shared only to be freed on a helper
  const size_t runs_;
  std::vector<std::atomic<bool>> done_;
  std::atomic<size_t> next_{0};
  std::vector<std::atomic<uint8_t>> links_;  // kOpen at first
  bool mine_ = false;                        // whether the draft last taken is this thread's to identify
  std::unique_ptr<Chain[]> stored_;          // made and written only for this thread's admissions
  std::atomic<size_t> published_{0};         // stored_ up to here is written
  Chain ahead_;                              // the walk's
  std::atomic<bool> walking_{false};
  std::atomic<bool> stop_{false};
  Background helpers_;  // last: waited for before anything above goes
};

}  // namespace

// What a transcript will do, worked out against the session as it stands: which messages are
// admitted events already and how the rest will be admitted, with their nodes drafted and
// identified on the helpers from then on.
class TranscriptPlan {
 public:
  TranscriptPlan(SessionState& s, const std::vector<PreparedMessage>& messages, EntriesForeseen foresee)
      : messages_(messages),
        journal_length_(s.journal_length),
        head_(s.head),
        reused_(messages.size()),
        reply_(s.current_reply),
        foresee_(std::move(foresee)) {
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
    // The messages not admitted yet are foreseen, in order, as the transcript will admit them.
    foreseen_.reserve(messages.size());
    uint64_t seq = s.journal_length;
    std::optional<ContentId> root = s.active_root;
    std::optional<ContentId> previous;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto queue = known.find(messages[i].identity);
      if (queue != known.end() && !queue->second.empty()) {
        reused_[i] = queue->second.front();
        queue->second.pop_front();
        previous = reused_[i];
      } else {
        const MessageAdmission& how = messages[i].how;
        foreseen_.push_back(Foreseen{i, seq++, root, previous, i > 0});
        // An operator prompt opens a root of its own, and the events after it stand on it.
        if (how.tag == EventKind::Tag::Observation && how.origin == Origin::Operator) root.reset();
        previous.reset();
      }
    }
    // Each admission files a root (for a prompt), an event and a journal record, the message's
    // material, and the event in the session's index.
    s.store.expect(3 * foreseen_.size(), foreseen_.size());
    make_room(s.events, foreseen_.size());
    make_room(s.verified_sources, foreseen_.size());
    DraftPipeline::Walked on_walked;
    if (foresee_) {
      // The entries as the transcript will make them, once the walk knows every event.
      on_walked = [this](std::vector<ContentId> events) {
        std::vector<journal::Entry> entries;
        entries.reserve(messages_.size());
        for (size_t i = 0, k = 0; i < messages_.size(); ++i) {
          const PreparedMessage& m = messages_[i];
          entries.push_back(journal::Entry{reused_[i] ? *reused_[i] : events[k++], m.identity, m.role,
                                           frame::Span{0, m.text->size()}});
        }
        foresee_(std::move(entries));
      };
    }
    drafts_.emplace(
        foreseen_.size(),
        [this](size_t k) { return draft_admission(messages_[foreseen_[k].message], foreseen_[k], reply_); }, s.head,
        std::move(on_walked));
  }

  // Whether the session has moved on since the plan was made (a record appended since).
  bool stale(const SessionState& s) const { return s.journal_length != journal_length_ || s.head != head_; }
  const EntriesForeseen& foresee() const { return foresee_; }

  HResult<std::vector<journal::Entry>> run(SessionState& s) {
    std::vector<journal::Entry> entries;
    entries.reserve(messages_.size());
    size_t next_draft = 0;
    for (size_t i = 0; i < messages_.size(); ++i) {
      const PreparedMessage& message = messages_[i];
      const uint64_t length = message.text->size();
      ContentId event;
      if (reused_[i]) {
        event = *reused_[i];
      } else {
        const size_t k = next_draft++;
        AdmissionDraft* draft = drafts_->take(k);
        ZIRM_TRY(retain_material(s, message.identity, message.text));
        const MessageAdmission& how = message.how;
        const std::optional<ContentId> previous =
            entries.empty() ? std::nullopt : std::optional<ContentId>(entries.back().event);
        EventKind kind;
        kind.tag = how.tag;
        ZIRM_ASSIGN_OR_RETURN(event, admit_retained_event(s, how.origin, kind, message.identity,
                                                          admission_parents(how, previous, s.current_reply), {},
                                                          how.depth, draft));
        ZIRM_TRY(append_record(s, admission_record(how.tag, event), draft));
        drafts_->stored(k, {s.head, event, s.active_root});
      }
      entries.push_back(journal::Entry{event, message.identity, message.role, frame::Span{0, length}});
    }
    s.turn_messages.clear();
    for (const journal::Entry& e : entries) s.turn_messages.push_back(e.event);
    return entries;
  }

 private:
  const std::vector<PreparedMessage>& messages_;
  const uint64_t journal_length_;
  const ContentId head_;
  std::vector<std::optional<ContentId>> reused_;
  std::vector<Foreseen> foreseen_;
  const std::optional<ContentId> reply_;
  const EntriesForeseen foresee_;
  std::optional<DraftPipeline> drafts_;  // last: its helpers use everything above
};

void TranscriptPlanDeleter::operator()(TranscriptPlan* plan) const { delete plan; }

PlannedTranscript plan_transcript(SessionState& s, const std::vector<PreparedMessage>& messages,
                                  EntriesForeseen foresee) {
  return PlannedTranscript(new TranscriptPlan(s, messages, std::move(foresee)));
}

HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<PreparedMessage>& messages,
                                                        PlannedTranscript plan) {
  ZIRM_TRY(ensure_tool_batch_complete(s));
  // A plan is worked out against the session as it stood; had a record been appended since, it
  // would be remade.
  if (plan == nullptr || plan->stale(s)) {
    EntriesForeseen foresee = plan ? plan->foresee() : nullptr;
    plan.reset();  // its helpers are done before the new plan's start
    plan = plan_transcript(s, messages, std::move(foresee));
  }
  return plan->run(s);
}

HResult<std::vector<journal::Entry>> session_transcript(SessionState& s, const std::vector<PreparedMessage>& messages) {
  return session_transcript(s, messages, nullptr);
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
