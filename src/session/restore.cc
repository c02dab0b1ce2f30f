// Reopening a run from its journal: everything read is checked before the lock is taken, and the
// state is rebuilt only by replaying the records through the verifier that admitted them.
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/id_map.h"
#include "journal/record_io.h"
#include "session/internal/recording.h"
#include "session/session.h"
#include "session_state/run_lock.h"

namespace zirm::session {

namespace kinds = journal::kinds;

namespace {

constexpr std::string_view kInterruptReason = "resumed after the previous writer stopped";

// A node of the chain as read: its identifier and its verified canonical bytes, not the node
// decoded from them, which takes about three times the room.
struct Walked {
  ContentId id;
  std::string held;
  std::string_view bytes;  // in `held`, or in a store that lends its own
};

// The chain read from the head down, and the run node it ends in. A deque, so that a node's bytes
// never move while the walk grows, and each is given back as soon as it is replayed: the state the
// replay builds then takes the room the walk leaves instead of adding to it.
struct Chain {
  std::deque<Walked> above_run;  // head first
  ContentId run_id;
  kinds::Run run;
  bool run_has_parents = false;
};

// Reads every node from `head` down to the run node, each checked in full (identity, canonical
// form, strict decode, identical re-encoding). The bound counts the run node and is checked before
// a node is read, so a forged chain can cost at most `bound` reads; the visited set turns a loop
// into a refusal instead of an endless walk.
HResult<Chain> walk_chain(store::SessionStore& store, const ContentId& head, uint64_t bound) {
  Chain chain;
  codec::IdMap<char> visited;
  ContentId cur = head;
  for (;;) {
    if (!visited.try_emplace(cur).second || visited.size() > bound) {
      return err(HarnessError::integrity("cyclic or oversized journal"));
    }
    Walked& walked = chain.above_run.emplace_back();
    walked.id = cur;
    ZIRM_ASSIGN_OR_RETURN(journal::JournalNode node,
                          journal::load_journal_node(store, cur, walked.held, &walked.bytes));
    if (auto* run = std::get_if<kinds::Run>(&node.payload)) {
      chain.above_run.pop_back();
      chain.run_id = cur;
      chain.run = std::move(*run);
      chain.run_has_parents = !node.parents.empty();
      return chain;
    }
    if (node.parents.size() != 1)
      return err(HarnessError::integrity("session journal is not a chain"));
    cur = node.parents.front();
  }
}

// The recorded run contract against what the caller asks for.
HStatus check_contract(const Chain& chain, std::string_view authority,
                       const journal::SessionConfig* given) {
  const journal::SessionConfig& recorded = chain.run.config;
  ZIRM_TRY(journal::validate_settings(recorded));
  if (chain.run.schema == 1) {
    return err(HarnessError::access(
        "pre-lifecycle schema 1 sessions cannot prove per-call completion; inspect/replay the "
        "retained frame or start a new schema 2 run"));
  }
  // A run node with parents is no bottom of a chain. Hermetic runs are refused: their
  // admitted-input contract cannot be re-established here.
  if (chain.run.schema != journal::kJournalSchema || chain.run_has_parents ||
      recorded.authority != authority || recorded.hermetic) {
    return err(HarnessError::access("unsupported schema, authority, or hermetic resume"));
  }
  if (given != nullptr && !journal::same_settings_value(*given, recorded)) {
    return err(HarnessError::access("resume settings differ from the recorded run contract"));
  }
  if (chain.above_run.size() >= recorded.max_history_nodes) {
    return err(HarnessError::budget("restoration journal"));
  }
  return Unit{};
}

// The run root must commit the recorded settings and a nonce, so that a journal cannot be
// re-headed onto another run's settings. The root read, its content verified.
HResult<frame::RootEvent> check_root(store::SessionStore& store, const kinds::Run& run) {
  ZIRM_ASSIGN_OR_RETURN(frame::RootEvent root, journal::decode_canonical_root(store, run.root));
  ZIRM_ASSIGN_OR_RETURN(auto material_held, store.load_source(root.content));
  const std::string_view material = *material_held;
  // The material's own JSON error is reported before the commitment check, which would only say
  // that it does not commit.
  auto parsed = json::parse_bytes(material);
  if (!parsed.ok()) return err(HarnessError::from_json(parsed.error()));
  ZIRM_TRY(journal::check_run_root(root, material, run.config));
  return root;
}

// Everything up to the replay: on success the state holds the lock and stands at `head`.
HResult<std::unique_ptr<SessionState>> rebuild(store::SessionStore store, const ContentId& head,
                                               std::string_view authority,
                                               const journal::SessionConfig* given) {
  uint64_t bound =
      given != nullptr ? given->max_history_nodes : journal::SessionConfig{}.max_history_nodes;
  ZIRM_ASSIGN_OR_RETURN(Chain chain, walk_chain(store, head, bound));
  ZIRM_TRY(check_contract(chain, authority, given));
  ZIRM_ASSIGN_OR_RETURN(frame::RootEvent run_root, check_root(store, chain.run));
  ZIRM_ASSIGN_OR_RETURN(WriterIdentity writer, acquire_writer_lock(store, chain.run_id, head));
  // No writer of the run is alive now but this one: what a writer that died mid-write left goes.
  (void)store.remove_stale_temporaries(chain.run_id);
  // From here on the state owns the lock: any failure drops it, releasing the run.
  auto state =
      std::make_unique<SessionState>(std::move(store), std::move(writer),
                                     std::move(chain.run.config), chain.run_id, chain.run.root);
  // The events of the run's first turn stand on its root, read and checked just now.
  state->roots_read.try_emplace(chain.run.root, std::move(run_root));
  // Oldest first, so the verifier meets each record with the head at its parent, as when it was
  // first appended.
  while (!chain.above_run.empty()) {
    const Walked& oldest = chain.above_run.back();
    // The same bytes decoded the same way as on the walk, where every check of them passed.
    auto node = journal::decode_journal_node(oldest.bytes);
    if (!node.ok()) return err(HarnessError::from_store(node.error()));
    ZIRM_TRY(verify_journal_record(*state, node.value(), oldest.id));
    state->head = oldest.id;
    state->journal_length += 1;
    chain.above_run.pop_back();
  }
  return state;
}

// Whether the journal already holds as many nodes as its settings allow, so that no record can be
// appended to it any more.
bool journal_full(const SessionState& state) {
  return state.journal_length >= state.settings.max_history_nodes;
}

// The restore is itself recorded, and a tool batch the previous writer left open is closed so
// that no slot waits for a result that will never come. A full journal is handed back as it
// stands, without either: neither could be appended, and the resume record only marks where a
// new writer's records begin, which in a full journal none ever can. It can still be read, and
// its first append fails on the history bound like any append to a full journal.
HResult<Session> resume(Session session, bool full, const ContentId& head,
                        std::string_view authority) {
  if (full) return session;
  ZIRM_TRY(session.append_event(kinds::Resume{head, std::string(authority)}));
  ZIRM_TRY(session.interrupt_tool_batch(kInterruptReason));
  return session;
}

}  // namespace

HResult<Session> Session::restore(store::SessionStore store, const ContentId& head,
                                  std::string_view authority) {
  ZIRM_ASSIGN_OR_RETURN(std::unique_ptr<SessionState> state,
                        rebuild(std::move(store), head, authority, nullptr));
  const bool full = journal_full(*state);
  return resume(Session(std::move(state)), full, head, authority);
}

HResult<Session> Session::restore_with_config(store::SessionStore store, const ContentId& head,
                                              journal::SessionConfig settings) {
  ZIRM_TRY(journal::validate_settings(settings));
  ZIRM_ASSIGN_OR_RETURN(std::unique_ptr<SessionState> state,
                        rebuild(std::move(store), head, settings.authority, &settings));
  const bool full = journal_full(*state);
  return resume(Session(std::move(state)), full, head, settings.authority);
}

}  // namespace zirm::session
