/*
 * Tests for Session::restore and Session::restore_with_config against a directory store. Each test
 * either records a run through a live Session or stores forged records with the journal helpers,
 * then reopens the run from a head. It then checks the rebuilt state, the records and heads/ entry
 * on disk, the temporary files left behind, or the OS calls a FaultyOs observes. Refusals are
 * compared as the debug text that outcome() gives. A Session holds its run's lock, so every test
 * drops the previous writer, by leaving a scope or by overwriting the result, before the next
 * restore can succeed.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "common/os_fault_test_support.h"
#include "journal/record_io.h"
#include "json/json.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;

namespace fs = std::filesystem;
using codec::ContentId;
using journal::HarnessError;
using journal::SessionConfig;
namespace kinds = journal::kinds;

// Each store() call builds a new SessionStore over the same directory, so a test can hold a writer
// and still open readers and forgers beside it; `limit` is the per-record byte limit, which one
// refusal case sets to 8.
struct RestoreDir : TempDir {
  RestoreDir() : TempDir("zirm-restore") {}
  store::SessionStore store(uint64_t limit = store::kDefaultRecordLimit) const {
    return store::SessionStore::in_directory(real_os(), path, limit);
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a dropped writer left behind: a conversation, a recorded request and a reply still
// waiting for its verdict.
struct Left {
  // The run node's identifier, which also names the run's entry under heads/.
  ContentId run;
  // The head after the reply was recorded: the current locator that a restore must start from.
  ContentId head;
  ContentId reply;
  // Lets a test replay the recorded request after the restore and compare bytes.
  RequestReceipt receipt;
  std::vector<ContentId> messages;
  // restored_messages() as text, so it can be compared with what the restored session rebuilds.
  std::string restored;
};

// Uses EXPECT_* rather than ASSERT_* because gtest's ASSERT_* only works in functions returning
// void. The Session is destroyed on return, so the run has no writer when the caller restores it.
Left record_turn(const RestoreDir& dir, SessionConfig cfg = {}) {
  auto created = Session::create_run(dir.store(), std::move(cfg));
  EXPECT_TRUE(created.ok()) << outcome(created);
  Session& s = created.value();
  std::vector<json::Value> conversation = {msg("system", "rules"), msg("user", "find it")};
  EXPECT_EQ(outcome(s.record_messages(conversation)), "ok");
  auto receipt = s.record_rendered_request(object({{"model", json::Value(std::string("m"))}}),
                                           "openai", conversation);
  EXPECT_TRUE(receipt.ok()) << outcome(receipt);
  auto reply = s.record_reply(receipt->id, R"({"choices":[]})");
  EXPECT_TRUE(reply.ok()) << outcome(reply);
  auto restored = s.restored_messages();
  EXPECT_TRUE(restored.ok());
  return Left{s.run_id(),           s.head(),
              reply.value(),        receipt.value(),
              s.current_messages(), json::values_to_text(restored.value())};
}

// Reads through a fresh store. On failure it returns an empty node, so the caller's comparison
// fails instead of the test crashing.
journal::JournalNode node_at(const RestoreDir& dir, const ContentId& id) {
  store::SessionStore reader = dir.store();
  auto node = journal::load_journal_node(reader, id);
  EXPECT_TRUE(node.ok()) << outcome(node);
  return node.ok() ? node.value() : journal::JournalNode{};
}

// Stores `node` beside the run's real records; a forged chain needs no `heads` entry, since
// every refusal below comes before the lock.
ContentId forge(const RestoreDir& dir, const journal::JournalNode& node) {
  store::SessionStore writer = dir.store();
  auto id = journal::store_journal_node(writer, node);
  EXPECT_TRUE(id.ok()) << outcome(id);
  return id.value();
}

// The root material is stored as given and is not derived from `cfg`, which lets a test pair a run
// node with material of other settings. `parent`, when set, gives the run node a parent that a
// real run node never has.
ContentId forge_run(const RestoreDir& dir, uint32_t schema, SessionConfig cfg,
                    std::string_view material, std::optional<ContentId> parent = std::nullopt) {
  store::SessionStore writer = dir.store();
  EXPECT_TRUE(writer.retain_raw(material).ok());
  auto root = journal::store_root_event(writer, journal::run_root_event(material));
  EXPECT_TRUE(root.ok());
  return forge(
      dir, journal::make_journal_node(kinds::Run{schema, std::move(cfg), root.value()}, parent));
}

// The nonce and `extra` are spliced in as raw JSON text, so malformed values can be written. With
// extra ",\"host\":\"x\"", the result is
// {"configuration":{...},"host":"x","invocation_nonce":[...]}.
std::string material_with(const SessionConfig& cfg, std::string nonce, std::string extra = "") {
  return "{\"configuration\":" + json::to_text(journal::settings_json(cfg)) + extra +
         ",\"invocation_nonce\":" + nonce + "}";
}

// n-1 sevens followed by `last`: nonce_of(3) is "[7,7,0]", and nonce_of(32, "256") puts 256 in the
// final slot.
std::string nonce_of(size_t n, std::string last = "0") {
  std::string out = "[";
  for (size_t i = 0; i + 1 < n; ++i) out += "7,";
  return out + last + "]";
}

TEST(Restore, ContinuesTheRunWhereItsWriterStopped) {
  RestoreDir dir;
  Left left = record_turn(dir);
  auto restored = Session::restore(dir.store(), left.head, "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  Session& s = restored.value();

  EXPECT_EQ(s.run_id(), left.run);
  // The recorded settings come back even though restore() was given only the authority.
  EXPECT_EQ(s.settings(), SessionConfig{});
  // The reply recorded before the writer stopped still awaits its verdict after the replay.
  EXPECT_EQ(s.pending_replies(), std::vector<ContentId>{left.reply});
  EXPECT_EQ(s.current_messages(), left.messages);
  EXPECT_EQ(json::values_to_text(s.restored_messages().value()), left.restored);
  auto replayed = s.replay(left.receipt.id);
  ASSERT_TRUE(replayed.ok()) << outcome(replayed);
  // The request's bytes come back identical from the restored store.
  EXPECT_EQ(replayed.value(), left.receipt.bytes());

  // The restore is recorded right after the head it started from, and `heads` follows it.
  journal::JournalNode resume = node_at(dir, s.head());
  EXPECT_EQ(resume.payload, journal::JournalRecord(kinds::Resume{left.head, "local-session"}));
  EXPECT_EQ(resume.parents, frame::CidSet{left.head});
  // The checkpoint file holds the new head's text followed by a single newline.
  EXPECT_EQ(read_file(*s.checkpoint_path()), codec::cid_text(s.head()) + "\n");

  // The run goes on, and a second restore replays the first one's resume record with the rest.
  ASSERT_EQ(outcome(s.record_verdict(left.reply, frame::Verdict::Answer)), "ok");
  ContentId later = s.head();
  restored =
      Session::restore(dir.store(), left.head, "local-session");  // refused; drops the writer
  auto again = Session::restore(dir.store(), later, "local-session");
  ASSERT_TRUE(again.ok()) << outcome(again);
  // The verdict recorded after the first restore is replayed, so no reply is left pending.
  EXPECT_TRUE(again->pending_replies().empty());
  // The second resume record sits directly on the head it was restored from.
  EXPECT_EQ(node_at(dir, again->head()).parents, frame::CidSet{later});
}

// Every kind of record a live session writes goes through the restore's reading: strict decode
// and re-encoding to the very bytes on disk, then the verifier.
TEST(Restore, EveryKindTheSessionWritesReadsBackByteForByte) {
  RestoreDir dir;
  Left left = record_turn(dir);  // observation, transcript, projection, request, reply
  ContentId head;
  {
    auto restored = Session::restore(dir.store(), left.head, "local-session");  // resume
    ASSERT_TRUE(restored.ok()) << outcome(restored);
    Session& s = restored.value();
    ASSERT_EQ(outcome(s.record_model_message(left.reply, "found")), "ok");
    ASSERT_EQ(outcome(s.record_verdict(left.reply, frame::Verdict::Answer)), "ok");
    ASSERT_EQ(outcome(s.record_outcome(left.reply, "deliver", "found")), "ok");
    auto second = s.record_reply(left.receipt.id, "{}");
    ASSERT_TRUE(second.ok()) << outcome(second);
    ASSERT_EQ(outcome(s.record_failure(second.value(), "unparsable")), "ok");
    ASSERT_EQ(outcome(s.record_intervention("note", left.reply)), "ok");
    head = s.head();
  }
  // Kinds are collected as variant indices, which tells whether every record kind was met on the
  // walk.
  std::set<size_t> kinds_seen;
  for (ContentId cur = head;;) {
    journal::JournalNode node = node_at(dir, cur);
    kinds_seen.insert(node.payload.index());
    // Re-encoding the decoded node must give exactly the bytes of its .cbor file; otherwise the
    // restore's identical re-encoding check would refuse it.
    auto again = journal::to_canonical_journal_node(node);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), read_file(dir.path + "/" + codec::cid_text(cur) + ".cbor"));
    // The walk ends at the run node, which is the only node here without parents.
    if (node.parents.empty()) break;
    cur = node.parents.front();
  }
  auto index_of = [](journal::JournalRecord r) { return r.index(); };
  // Twelve kinds: the five from record_turn, the resume, the six recorded above, and the run node.
  EXPECT_EQ(kinds_seen,
            (std::set<size_t>{index_of(kinds::Run{}), index_of(kinds::Observation{}),
                              index_of(kinds::Transcript{}), index_of(kinds::ProjectionRecorded{}),
                              index_of(kinds::RequestRecorded{}), index_of(kinds::Reply{}),
                              index_of(kinds::Resume{}), index_of(kinds::ModelMessage{}),
                              index_of(kinds::VerdictRecord{}), index_of(kinds::Outcome{}),
                              index_of(kinds::Failure{}), index_of(kinds::Intervention{})}));
  // The session of the block above is gone, so this restore can take the lock and replay every
  // kind through the verifier.
  EXPECT_EQ(outcome(Session::restore(dir.store(), head, "local-session")), "ok");
}

// With the run node as head, nothing lies above it to replay, and the resume record is appended
// directly on the run node.
TEST(Restore, FromTheRunNodeItself) {
  RestoreDir dir;
  ContentId run;
  {
    auto created = Session::create_run(dir.store(), {});
    ASSERT_TRUE(created.ok());
    run = created->run_id();
  }
  auto restored = Session::restore_with_config(dir.store(), run, SessionConfig{});
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  EXPECT_EQ(node_at(dir, restored->head()).parents, frame::CidSet{run});
}

TEST(Restore, RefusalsLeaveTheRunRestorable) {
  RestoreDir dir;
  Left left = record_turn(dir);
  // A snapshot of the run's heads/ entry, checked after all refusals to show that none of them
  // moved it.
  std::string head_entry = read_file(dir.path + "/heads/" + codec::cid_text(left.run));
  // An identifier under which nothing was ever stored.
  ContentId unknown = codec::structured_cid_unchecked(std::string("\xf6", 1));
  SessionConfig other_budget;
  other_budget.max_retries = 3;
  SessionConfig other_authority;
  // Differs from the recorded authority only in the case of its first letter.
  other_authority.authority = "Local-session";
  SessionConfig invalid;
  // A zero budget fails validate_settings, which restore_with_config runs before reading anything.
  invalid.max_slice_bytes = 0;
  SessionConfig short_walk;
  // The chain is the run node plus five records. walk_chain inserts each node before checking the
  // bound, so the fourth node brings the visited set to 4 > 3 and the walk is refused.
  short_walk.max_history_nodes = 3;
  const std::string unsupported =
      HarnessError::access("unsupported schema, authority, or hermetic resume").debug();
  struct Case {
    const char* what;
    std::function<HResult<Session>()> restore;
    std::string expected;
  };
  // In order: missing node, authority mismatch, authority checked before settings equality,
  // settings mismatch, validation, walk bound, stale locator, and byte limit. Only the
  // stale-locator case gets as far as the lock; it walks the lone run node, passes every check,
  // and then the heads entry disagrees.
  const Case cases[] = {
      {"unknown head", [&] { return Session::restore(dir.store(), unknown, "local-session"); },
       HarnessError::storage("node not found: " + codec::cid_text(unknown)).debug()},
      {"authority with a trailing space",
       [&] { return Session::restore(dir.store(), left.head, "local-session "); }, unsupported},
      {"authority checked before the settings",
       [&] { return Session::restore_with_config(dir.store(), left.head, other_authority); },
       unsupported},
      {"one budget differs",
       [&] { return Session::restore_with_config(dir.store(), left.head, other_budget); },
       HarnessError::access("resume settings differ from the recorded run contract").debug()},
      {"settings that fail validation",
       [&] { return Session::restore_with_config(dir.store(), left.head, invalid); },
       HarnessError::access("authority and all hard budgets must be nonempty").debug()},
      {"the walk bound counts the run node",
       [&] { return Session::restore_with_config(dir.store(), left.head, short_walk); },
       integrity("cyclic or oversized journal")},
      {"an older head of the run",
       [&] { return Session::restore(dir.store(), left.run, "local-session"); },
       HarnessError::conflict("run " + codec::cid_text(left.run) + " expected head " +
                              codec::cid_text(left.run) + ", current head " +
                              codec::cid_text(left.head) +
                              "; resume the current locator or create a new run explicitly")
           .debug()},
      {"a record over the byte limit",
       [&] { return Session::restore(dir.store(8), left.head, "local-session"); },
       HarnessError::storage("Get: record bytes exceed limit 8").debug()},
  };
  // Each result is a temporary, destroyed at once, so even a success could not keep the lock for
  // the next case.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.restore()), c.expected) << c.what;
  // No refusal rewrote the heads entry.
  EXPECT_EQ(read_file(dir.path + "/heads/" + codec::cid_text(left.run)), head_entry);
  // No refusal left a lock behind: the run still restores.
  EXPECT_EQ(outcome(Session::restore(dir.store(), left.head, "local-session")), "ok");
}

TEST(Restore, OneWriterAtATime) {
  RestoreDir dir;
  Left left = record_turn(dir);
  auto first = Session::restore(dir.store(), left.head, "local-session");
  ASSERT_TRUE(first.ok()) << outcome(first);
  ContentId head = first->head();
  // The first session is still alive, so the second restore is refused because the run already has
  // a writer.
  EXPECT_EQ(outcome(Session::restore(dir.store(), head, "local-session")),
            HarnessError::conflict("run " + codec::cid_text(left.run) +
                                   " already has a writer; release its session before resuming")
                .debug());
  first = Session::restore(dir.store(), left.run, "local-session");  // refused: drops the first
  // The old writer was released by overwriting `first`, so the current head restores again.
  EXPECT_EQ(outcome(Session::restore(dir.store(), head, "local-session")), "ok");
}

// The run node plus an observation and a transcript make three nodes. The walk visits 3, which is
// not above the bound of 3, and check_contract sees 2 records above the run, which is below 3, so
// the restore passes. Yet the journal is already full.
TEST(Restore, HistoryBounds) {
  RestoreDir dir;
  SessionConfig three;
  three.max_history_nodes = 3;
  ContentId head;
  {
    auto created = Session::create_run(dir.store(), three);
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(outcome(created->record_messages({msg("user", "hi")})),
              "ok");  // observation + transcript
    head = created->head();
  }
  // Two records above the run node pass the restore's own bound and fill the journal: no resume
  // record fits, so the run is reopened as it stands, and again once the first reader is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A full restore appends nothing, so both attempts start from the same head, and the first
    // one's lock is released at the end of its loop pass.
    auto full = Session::restore_with_config(dir.store(), head, three);
    ASSERT_TRUE(full.ok()) << outcome(full);
    EXPECT_EQ(full->head(), head);
    EXPECT_EQ(outcome(full->restored_messages()), "ok");
    // Appending to the full journal fails on the history bound.
    EXPECT_EQ(outcome(full->record_messages({msg("user", "hi")})),
              HarnessError::budget("session journal").debug());
  }
  // With room for one more node the restore is recorded as ever.
  SessionConfig four = three;
  // One more node allowed, so the resume record now fits.
  four.max_history_nodes = 4;
  ContentId roomy;
  {
    auto created = Session::create_run(dir.store(), four);
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(outcome(created->record_messages({msg("user", "hi")})), "ok");
    roomy = created->head();
  }
  auto resumed = Session::restore_with_config(dir.store(), roomy, four);
  ASSERT_TRUE(resumed.ok()) << outcome(resumed);
  EXPECT_TRUE(std::holds_alternative<kinds::Resume>(node_at(dir, resumed->head()).payload));
  // A third record above the run node is stored without a heads entry. check_contract finds 3
  // records above the run, which reaches the recorded bound of 3, so it refuses before the lock.
  ContentId third = forge(dir, journal::make_journal_node(kinds::Intervention{head}, head));
  EXPECT_EQ(outcome(Session::restore(dir.store(), third, "local-session")),
            HarnessError::budget("restoration journal").debug());
}

TEST(Restore, ForgedJournalsAreRefused) {
  RestoreDir dir;
  Left left = record_turn(dir);
  SessionConfig hermetic;
  hermetic.hermetic = true;
  hermetic.admitted_inputs = {"a"};
  SessionConfig broken;
  // A zero budget fails validate_settings, which check_contract runs before the schema test.
  broken.max_dereferences = 0;
  // Root material that commits the default settings with a 32-entry nonce; forged runs built on it
  // pass the root check.
  std::string good = material_with({}, nonce_of(32));
  const std::string not_committed =
      integrity("run root does not commit its configuration and occurrence");
  const std::string unsupported =
      HarnessError::access("unsupported schema, authority, or hermetic resume").debug();
  struct Case {
    const char* what;
    ContentId head;
    std::string expected;
  };
  // The first two cases break the chain shape in walk_chain. The next five are refused by
  // check_contract. The rest get as far as check_root, where the material either fails to parse or
  // does not commit its settings and nonce.
  const Case cases[] = {
      {"two parents",
       forge(dir, journal::JournalNode{kinds::Intervention{left.head},
                                       frame::make_cid_set({left.head, left.run})}),
       integrity("session journal is not a chain")},
      {"no parent above the run node",
       forge(dir, journal::JournalNode{kinds::Intervention{left.head}, {}}),
       integrity("session journal is not a chain")},
      {"schema 1", forge_run(dir, 1, {}, good),
       HarnessError::access(
           "pre-lifecycle schema 1 sessions cannot prove per-call completion; inspect/replay "
           "the retained frame or start a new schema 2 run")
           .debug()},
      {"validation before the schema",
       forge_run(dir, 1, broken, material_with(broken, nonce_of(32))),
       HarnessError::access("authority and all hard budgets must be nonempty").debug()},
      {"schema 3", forge_run(dir, 3, {}, good), unsupported},
      {"hermetic", forge_run(dir, 2, hermetic, material_with(hermetic, nonce_of(32))), unsupported},
      {"a run node with a parent", forge_run(dir, 2, {}, good, left.head), unsupported},
      {"root material of other settings",
       forge_run(dir, 2, {}, material_with(hermetic, nonce_of(32))), not_committed},
      {"31 nonce bytes", forge_run(dir, 2, {}, material_with({}, nonce_of(31))), not_committed},
      {"33 nonce bytes", forge_run(dir, 2, {}, material_with({}, nonce_of(33))), not_committed},
      {"nonce byte 256", forge_run(dir, 2, {}, material_with({}, nonce_of(32, "256"))),
       not_committed},
      {"nonce byte -1", forge_run(dir, 2, {}, material_with({}, nonce_of(32, "-1"))),
       not_committed},
      {"nonce byte 1.0", forge_run(dir, 2, {}, material_with({}, nonce_of(32, "1.0"))),
       not_committed},
      {"material that is no JSON", forge_run(dir, 2, {}, good + "x"),
       integrity("trailing characters at line 1 column " + std::to_string(good.size() + 1))},
  };
  // Every forged head is refused before the lock, so none of them needs a heads entry.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(Session::restore(dir.store(), c.head, "local-session")), c.expected)
        << c.what;

  // Members beside the two the root commits are ignored: such a run restores.
  ContentId extra = forge_run(dir, 2, {}, material_with({}, nonce_of(32), ",\"host\":\"x\""));
  // Unlike the refusals, this restore reaches the lock, which needs a heads entry naming the
  // forged run node as the run's current head.
  store::SessionStore heads = dir.store();
  ASSERT_EQ(outcome(heads.write_head(extra, extra, unchecked)), "ok");
  EXPECT_EQ(outcome(Session::restore(dir.store(), extra, "local-session")), "ok");
}

// The temporary files in the run directory and in heads/, as "heads/<name>" for the latter.
std::vector<std::string> temporaries(const RestoreDir& dir) {
  std::vector<std::string> out;
  for (const std::string& sub : {std::string(), std::string("heads/")}) {
    for (const auto& e : fs::directory_iterator(dir.path + "/" + sub)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".tmp")) out.push_back(sub + name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The id of a process that no longer exists: a child that has exited and been reaped.
std::string gone_process() {
  // The child exits at once; after waitpid has reaped it, its id names no running child of this
  // process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

// A writer killed in the middle of a write leaves its temporary file behind. Once the next writer
// of the run holds the run's lock, it removes that file and every other temporary file named for
// the run by a process that is gone, and nothing else.
TEST(Restore, RemovesTheTemporariesThatADeadWriterOfTheRunLeft) {
  RestoreDir dir;
  Left left = record_turn(dir);
  const std::string run = codec::cid_text(left.run);
  // A real writer, killed between writing its temporary file and flushing it.
  EXPECT_EQ(in_child([&] {
              ::zirm::testing::FaultyOs os;
              // The FaultyOs raises SIGKILL when the store fsyncs any temporary file, so the child
              // dies with its temporary written but never renamed.
              os.act(::zirm::testing::Call::Fsync, "*/.tmp*", [] { ::raise(SIGKILL); });
              (void)Session::restore(store::SessionStore::in_directory(os, dir.path), left.head,
                                     "local-session");
              return std::string("not killed");
            }),
            " [child failed]");
  std::vector<std::string> killed = temporaries(dir);
  ASSERT_EQ(killed.size(), 1u);
  // ".tmp", six letters or digits, the run, the writer's process id.
  const std::string& name = killed[0];
  // The layout is ".tmp" (4 characters), six alphanumerics at positions 4 to 9, then "." + run +
  // "." at position 10, then the pid from position 12 + run.size(). A size above 12 + run.size()
  // means the pid has at least one digit.
  EXPECT_TRUE(name.starts_with(".tmp") && name.size() > 11 + run.size() + 1 &&
              std::all_of(name.begin() + 4, name.begin() + 10, ::isalnum) &&
              name.substr(10, run.size() + 2) == "." + run + "." &&
              std::all_of(name.begin() + 12 + run.size(), name.end(), ::isdigit))
      << name;

  const std::string gone = gone_process();
  const std::string other_run = codec::cid_text(left.head);
  // Each name differs from the stale shape in one way: missing tag, a live pid, another run, five
  // characters, or a pid that is not plain digits.
  const std::vector<std::string> kept = {
      ".tmpAbCdE1",                                            // untagged: no writer to ask
      ".tmpAbCdE2." + run + "." + std::to_string(::getpid()),  // this process
      ".tmpAbCdE3." + run + ".1",                              // a live process
      ".tmpAbCdE4." + other_run + "." + gone,                  // another run's
      ".tmpAbCd5." + run + "." + gone,                         // another shape
      ".tmpAbCdE6." + run + "." + gone + "x",
      ".tmpAbCdE7." + run + ".0" + gone,
  };
  // The only leftover with the full shape, this run, and a pid that is gone; it is placed in both
  // directories.
  const std::string stale = ".tmpAbCdE8." + run + "." + gone;
  std::vector<std::string> expected;
  for (const std::string& sub : {std::string(), std::string("heads/")}) {
    for (const std::string& name : kept) {
      std::ofstream(dir.path + "/" + sub + name) << "x";
      expected.push_back(sub + name);
    }
    std::ofstream(dir.path + "/" + sub + stale) << "x";
    // A directory under a stale file's name is nothing the store made.
    fs::create_directory(dir.path + "/" + sub + ".tmpAbCdE9." + run + "." + gone);
    expected.push_back(sub + ".tmpAbCdE9." + run + "." + gone);
  }
  std::sort(expected.begin(), expected.end());

  auto restored = Session::restore(dir.store(), left.head, "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  // The killed child's temporary is absent from `expected`, so the restore removed it along with
  // both stale files and nothing else.
  EXPECT_EQ(temporaries(dir), expected);
}

// Removing a leftover is housekeeping: when it fails, the file stays and the restore goes on.
TEST(Restore, ALeftoverThatCannotBeRemovedStays) {
  RestoreDir dir;
  Left left = record_turn(dir);
  const std::string stale = ".tmpAbCdEf." + codec::cid_text(left.run) + "." + gone_process();
  std::ofstream(dir.path + "/" + stale) << "x";
  // First the directory listing fails, then the removal of the stale file itself; in both cases
  // the restore still succeeds.
  for (::zirm::testing::Call call :
       {::zirm::testing::Call::Getdents, ::zirm::testing::Call::Unlinkat}) {
    ::zirm::testing::FaultyOs os;
    os.fail(call, call == ::zirm::testing::Call::Getdents ? "" : "*/" + stale, EIO);
    auto restored = Session::restore(store::SessionStore::in_directory(os, dir.path), left.head,
                                     "local-session");
    ASSERT_TRUE(restored.ok()) << outcome(restored);
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{stale});
    // Each successful restore appends a resume record, so the next pass must start from the new
    // head. The session is destroyed at the end of the pass, which frees the lock.
    left.head = restored->head();
  }
}

TEST(Restore, UnitVariantInMapFormIsRefused) {
  RestoreDir dir;
  Left left = record_turn(dir);
  // A verdict whose class is written {"answer": null} instead of "answer".
  journal::JournalNode verdict{kinds::VerdictRecord{left.reply, left.reply, frame::Verdict::Answer},
                               {left.head}};
  // The valid encoding of the verdict, which the test then rewrites into the map form.
  std::string bytes = journal::to_canonical_journal_node(verdict).value();
  const std::string bare =
      "\x66"
      "answer";
  size_t at = bytes.find(bare);
  ASSERT_NE(at, std::string::npos);
  // The verdict's text is wrapped in place into a one-entry map. put_canonical_bytes then stores
  // the altered bytes under their own identifier, so the restore can start there.
  bytes.replace(at, bare.size(), "\xa1" + bare + "\xf6");
  store::SessionStore writer = dir.store();
  auto forged = codec::put_canonical_bytes(writer, bytes);
  ASSERT_TRUE(forged.ok());
  auto restored = Session::restore(dir.store(), forged.value(), "local-session");
  // Refused where the map is met, not later by the re-encoding comparison.
  EXPECT_EQ(outcome(restored),
            HarnessError::storage("failed to decode value from canonical dag-cbor: "
                                  "Msg(\"invalid type: map, expected unit variant\")")
                .debug());
}

// `depth` arrays wrapped around 0: nested(2) is [[0]].
json::Value nested(int depth) {
  json::Value v(uint64_t{0});
  for (int d = 0; d < depth; ++d) v = json::Value(json::Array{v});
  return v;
}

// The settings reader's depth limit is what the run root and the run node can hold: settings
// at that limit create a run, and the run restores.
TEST(Restore, DeepestCreatableSettingsRestore) {
  RestoreDir dir;
  SessionConfig cfg;
  std::optional<ContentId> run;
  // Starts one above the limit and pre-decrements, so the first attempt is at exactly
  // kMaxSettingsValueDepth; the loop only goes lower if that creation is refused.
  int depth = journal::kMaxSettingsValueDepth + 1;
  while (!run && --depth > 0) {
    cfg.auxiliary = nested(depth);
    auto created = Session::create_run(dir.store(), cfg);
    if (created.ok())
      run = created->run_id();
    else
      EXPECT_FALSE(fs::exists(dir.path + "/heads")) << "a refused run left a head entry";
  }
  ASSERT_TRUE(run.has_value());
  // The run was created on the first attempt, at the limit itself.
  EXPECT_EQ(depth, journal::kMaxSettingsValueDepth);
  auto restored = Session::restore_with_config(dir.store(), *run, cfg);
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  EXPECT_EQ(restored->settings().auxiliary, cfg.auxiliary);
}

// An agent's turn as docs/guide.md shapes it: the whole conversation recorded, then the request,
// then a reply asking for two tools, each started, returned and delivered verbatim.
void tool_turn(Session& s, std::vector<json::Value>& conversation, int turn) {
  const std::string n = std::to_string(turn);
  ASSERT_EQ(outcome(s.record_messages(conversation)), "ok");
  auto receipt = s.record_rendered_request(object({{"model", json::Value(std::string("m"))}}),
                                           "openai", conversation);
  ASSERT_TRUE(receipt.ok()) << outcome(receipt);
  auto reply = s.record_reply(receipt->id, "{\"turn\":" + n + "}");
  ASSERT_TRUE(reply.ok()) << outcome(reply);
  json::Array wire;
  std::vector<json::Value> calls;
  for (int i = 0; i < 2; ++i) {
    // Call ids such as "c2_0" are unique across turns, so no two deliveries name the same call.
    const std::string id = "c" + n + "_" + std::to_string(i);
    // The wire form carries the arguments as a JSON string together with a type field, while
    // `calls` carries them as an object. The assistant message keeps the wire form.
    wire.push_back(json::parse_text(R"({"function":{"arguments":"{}","name":"read"},"id":")" + id +
                                    R"(","type":"function"})")
                       .value());
    calls.push_back(
        json::parse_text(R"({"function":{"arguments":{},"name":"read"},"id":")" + id + "\"}")
            .value());
  }
  json::Value assistant = msg("assistant", "reading " + n);
  assistant.as_object().emplace("tool_calls", json::Value(std::move(wire)));
  // The assistant message is added before the batch begins, since begin_tool_batch is passed the
  // conversation that contains it.
  conversation.push_back(std::move(assistant));
  auto invocations = s.begin_tool_batch(reply.value(), calls, conversation);
  ASSERT_TRUE(invocations.ok()) << outcome(invocations);
  for (int i = 0; i < 2; ++i) {
    const ContentId& invocation = invocations->at(i);
    const std::string output = "output " + n + "." + std::to_string(i);
    ASSERT_EQ(outcome(s.start_tool_call(invocation)), "ok");
    ASSERT_EQ(
        outcome(s.record_tool_return(invocation, ToolReturn{ToolReturnKind::Observed, output})),
        "ok");
    // Each delivery is added to the conversation, so the next turn's records name every earlier
    // message.
    json::Value delivery = msg("tool", output);
    delivery.as_object().emplace("tool_call_id", calls[i].as_object().at("id"));
    ASSERT_EQ(outcome(s.record_tool_delivery(invocation, delivery)), "ok");
    conversation.push_back(std::move(delivery));
  }
}

std::vector<std::string> record_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Skips directories such as heads/ and files starting with '.', such as temporaries, so that
    // only record and material files remain.
    if (e.is_regular_file() && name[0] != '.') names.push_back(name);
  }
  return names;
}

// Every transcript, request and tool batch names the whole conversation, and every record names
// others, yet a restore opens each file of the run exactly once: what it verified, it remembers.
TEST(Restore, OpensEachFileOfTheRunOnce) {
  RestoreDir dir;
  ContentId head;
  {
    auto created = Session::create_run(dir.store(), {});
    ASSERT_TRUE(created.ok()) << outcome(created);
    std::vector<json::Value> conversation = {msg("system", "rules"), msg("user", "fix it")};
    for (int turn = 0; turn < 4; ++turn) tool_turn(created.value(), conversation, turn);
    head = created->head();
  }
  ::zirm::testing::FaultyOs os;
  std::map<std::string, int> opens;
  for (const std::string& name : record_files(dir.path)) {
    // Every record file gets a persistent open counter and starts at zero, so a file the restore
    // never opens shows up as 0 in not_once.
    os.act(
        ::zirm::testing::Call::Openat, dir.path + "/" + name, [&opens, name] { ++opens[name]; }, 1,
        /*sticky=*/true);
    opens[name] = 0;
  }
  auto restored =
      Session::restore(store::SessionStore::in_directory(os, dir.path), head, "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  std::map<std::string, int> not_once;
  for (const auto& [name, n] : opens) {
    if (n != 1) not_once[name] = n;
  }
  // An empty map means each record file was opened exactly once; the message reports how many
  // files were checked.
  EXPECT_EQ(not_once, (std::map<std::string, int>{})) << "of " << opens.size() << " files";
}

// A directory session reads back what each turn writes, and nothing the turns before it wrote:
// two turns of the same shape open as many files, however long the history.
TEST(Restore, ATurnReadsNoMoreAsTheHistoryGrows) {
  RestoreDir dir;
  ::zirm::testing::FaultyOs os;
  int reads = 0;
  // Record files and material: every name the store gives them starts with the identifier's
  // multibase prefix, unlike temporary files and the heads/ and locks/ directories.
  os.act(
      ::zirm::testing::Call::Openat, dir.path + "/b*", [&reads] { ++reads; }, 1,
      /*sticky=*/true);
  auto created = Session::create_run(store::SessionStore::in_directory(os, dir.path), {});
  ASSERT_TRUE(created.ok()) << outcome(created);
  std::vector<json::Value> conversation = {msg("system", "rules"), msg("user", "fix it")};
  std::vector<int> per_turn;
  for (int turn = 0; turn < 8; ++turn) {
    const int before = reads;
    tool_turn(created.value(), conversation, turn);
    per_turn.push_back(reads - before);
  }
  // The eighth turn opens no more files than the third, so the reads per turn do not grow with the
  // history.
  EXPECT_EQ(per_turn[7], per_turn[2]) << ::testing::PrintToString(per_turn);
}

}  // namespace
}  // namespace zirm::session
