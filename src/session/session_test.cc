/*
 * Tests of Session creation and of every path into the journal, over memory and directory stores.
 * Each test builds a session with make or Session::create_run, records messages, interventions or
 * raw records, then checks the head, the aborted flag and the exact error text through outcome().
 * Directory tests also read back the heads/ entry, the locks/ file and stored node bytes to see
 * what reached disk. A record refused once the append has begun aborts the session, and every
 * later recording then returns kAborted; refusals made before the append leave the session usable.
 */
#include "session/session.h"
#include "session/session_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "codec/cid.h"
#include "journal/record_io.h"
#include "json/json.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;

namespace fs = std::filesystem;
using codec::ContentId;
using journal::HarnessError;
namespace kinds = journal::kinds;

// Reads the whole file as raw bytes, so head entries and stored material can be compared byte for
// byte.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The exact text every recording call returns once a session is aborted: kAbortedMessage as a
// Storage error.
const std::string kAborted =
    HarnessError::storage(
        "session aborted after a failed journal append; restore a verified checkpoint")
        .debug();

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
Session make(journal::SessionConfig cfg = {}) {
  auto s = Session::create_in_memory(real_os(), std::move(cfg));
  EXPECT_TRUE(s.ok()) << outcome(s);
  return std::move(s).value();
}

// A session whose conversation holds one operator prompt; returns that prompt's event.
ContentId prompt(Session& s, const std::string& text = "hello") {
  // The newly admitted message is the last entry of current_messages, so back() is the prompt's
  // event.
  auto r = s.record_messages({msg("user", text)});
  EXPECT_TRUE(r.ok()) << outcome(r);
  return s.current_messages().back();
}

TEST(SessionCreate, InMemoryStartsAtItsRunNode) {
  Session s = make();
  EXPECT_EQ(s.head(), s.run_id());
  EXPECT_FALSE(s.aborted());
  EXPECT_FALSE(s.checkpoint_path().has_value());
  // Configuration is checked at creation, and the two bad limits fail with different kinds: a zero
  // record-bytes limit is a Budget error, a zero slice limit an Access error.
  journal::SessionConfig zero;
  zero.max_record_bytes = 0;
  EXPECT_EQ(outcome(Session::create_in_memory(real_os(), zero)),
            HarnessError::budget("record bytes limit must be positive").debug());
  journal::SessionConfig invalid;
  invalid.max_slice_bytes = 0;
  EXPECT_EQ(outcome(Session::create_in_memory(real_os(), invalid)),
            HarnessError::access("authority and all hard budgets must be nonempty").debug());
}

TEST(SessionCreate, DirectoryHoldsRootMaterialHeadEntryAndLock) {
  TempDir dir;
  auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir.path), {});
  ASSERT_TRUE(created.ok()) << outcome(created);
  Session& s = created.value();
  std::string run = codec::cid_text(s.run_id());
  // A directory run's checkpoint is heads/<run CID text>, holding the current head and a newline;
  // right after creation the head is the run itself.
  EXPECT_EQ(s.checkpoint_path(), dir.path + "/heads/" + run);
  EXPECT_EQ(file_bytes(dir.path + "/heads/" + run), run + "\n");
  EXPECT_TRUE(fs::is_regular_file(dir.path + "/locks/" + run));

  // Read the run back from disk with a store of its own: node, root event, then root material.
  store::SessionStore reader = store::SessionStore::in_directory(real_os(), dir.path);
  auto node = journal::load_journal_node(reader, s.run_id());
  ASSERT_TRUE(node.ok()) << outcome(node);
  // The run node is the journal's root: it carries the Run payload at schema 2 and has no parents.
  const auto& run_record = std::get<kinds::Run>(node->payload);
  EXPECT_EQ(run_record.schema, 2u);
  EXPECT_TRUE(node->parents.empty());
  auto root = journal::decode_canonical_root(reader, run_record.root);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->kind, frame::RootKind::HarnessEvent);
  // Root material is stored under its bare CID text with no extension, unlike journal nodes, which
  // are stored as <cid>.cbor.
  std::string material = file_bytes(dir.path + "/" + codec::cid_text(root->content));
  EXPECT_EQ(codec::raw_cid_of(material), root->content);
  // The material opens with the default settings, followed by an invocation nonce of 32 entries;
  // the nonce is why a second run with identical settings gets a different run id.
  std::string prefix =
      "{\"configuration\":" + json::to_text(journal::settings_json({})) + ",\"invocation_nonce\":[";
  ASSERT_EQ(material.substr(0, prefix.size()), prefix);
  auto parsed = json::parse_text(material);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->as_object().at("invocation_nonce").as_array().size(), 32u);

  // A second run in the same directory is another run, with its own entry and lock.
  auto second = Session::create_run(store::SessionStore::in_directory(real_os(), dir.path), {});
  ASSERT_TRUE(second.ok()) << outcome(second);
  EXPECT_NE(second->run_id(), s.run_id());
}

TEST(SessionCreate, DirectoryWithNulIsRefused) {
  TempDir dir;
  // The length argument 3 keeps the embedded NUL in the path; creation must fail with Storage and
  // write nothing into the directory.
  auto created = Session::create_run(
      store::SessionStore::in_directory(real_os(), dir.path + std::string("\0/x", 3)), {});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind, HarnessError::Kind::Storage);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(SessionAppend, HistoryBoundCountsTheRunNode) {
  journal::SessionConfig one;
  one.max_history_nodes = 1;
  // With a bound of 1, the run node alone fills the history, so the very first record is refused
  // as Budget.
  Session s = make(one);
  EXPECT_EQ(outcome(s.record_messages({msg("user", "hi")})),
            HarnessError::budget("session journal").debug());
  EXPECT_TRUE(s.aborted());
  EXPECT_EQ(s.head(), s.run_id());
  // Once aborted, even an empty recording is refused, and it stays refused on every later call.
  EXPECT_EQ(outcome(s.record_messages({})), kAborted);
  EXPECT_EQ(outcome(s.record_messages({})), kAborted);

  journal::SessionConfig three;
  three.max_history_nodes = 3;
  Session t = make(three);
  ASSERT_EQ(outcome(t.record_messages({msg("user", "hi")})), "ok");  // observation + transcript
  ContentId head = t.head();
  // An empty message list still appends a record, which would be the fourth node, past the bound
  // of 3; the head is left where it was.
  EXPECT_EQ(outcome(t.record_messages({})), HarnessError::budget("session journal").debug());
  EXPECT_EQ(t.head(), head);
}

TEST(SessionAppend, EditedHeadEntryIsCaughtAndAborts) {
  TempDir dir;
  auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir.path), {});
  ASSERT_TRUE(created.ok());
  Session& s = created.value();
  prompt(s);
  std::string run = codec::cid_text(s.run_id());
  std::string head = codec::cid_text(s.head());
  // Rewrites the head entry back to the run, as another writer would. The next append finds a head
  // other than the one it expects, refuses with Conflict naming both heads, and aborts.
  std::ofstream(dir.path + "/heads/" + run, std::ios::trunc) << run << "\n";
  EXPECT_EQ(
      outcome(s.record_messages({})),
      HarnessError::conflict("run " + run + " expected head " + head + ", current head " + run +
                             "; resume the current locator or create a new run explicitly")
          .debug());
  EXPECT_TRUE(s.aborted());
  EXPECT_EQ(outcome(s.record_messages({})), kAborted);
}

TEST(SessionAppend, ChildOfABareCloneIsNoWriterAndLeavesTheParentsLock) {
  TempDir dir;
  auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir.path), {});
  ASSERT_TRUE(created.ok());
  Session& s = created.value();
  ContentId event = prompt(s);
  const ContentId head = s.head();
  EXPECT_EQ(
      in_child(Spawn::BareClone,
               [&] {
                 // In a bare clone the session detects it is in another process and refuses with
                 // Conflict. Destroying the moved session in the child, on the child's own copy of
                 // memory, shows that its teardown there releases nothing of the parent's.
                 std::string out = outcome(s.record_intervention("from the child", event));
                 { Session dropped = std::move(s); }
                 return out;
               }),
      HarnessError::conflict("session belongs to another process or store; open a fresh session")
          .debug());
  // The child changed neither the head entry nor the lock.
  EXPECT_EQ(file_bytes(*s.checkpoint_path()), codec::cid_text(head) + "\n");
  int lock =
      ::open((dir.path + "/locks/" + codec::cid_text(s.run_id())).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // flock locks belong to open file descriptions, so this fresh open cannot take the lock while
  // the parent's session holds it.
  EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);  // still the parent's
  ::close(lock);
  EXPECT_EQ(outcome(s.record_intervention("from the parent", event)), "ok");
}

TEST(SessionAppend, HeadEntryFollowsEveryAppendAndNamesStoredBytes) {
  TempDir dir;
  auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir.path), {});
  ASSERT_TRUE(created.ok());
  Session& s = created.value();
  ContentId event = prompt(s);
  ASSERT_EQ(outcome(s.record_intervention("note", event)), "ok");
  std::string head = codec::cid_text(s.head());
  EXPECT_EQ(file_bytes(*s.checkpoint_path()), head + "\n");
  // The head entry names a journal node stored as <cid>.cbor whose structured CID is exactly the
  // head.
  std::string node = file_bytes(dir.path + "/" + head + ".cbor");
  EXPECT_EQ(codec::structured_cid_unchecked(node), s.head());
}

TEST(SessionAppend, VerifierRefusalAbortsAndKeepsTheHead) {
  struct Case {
    const char* name;
    std::function<journal::JournalRecord(Session&, const ContentId&)> record;
    std::string error;
  };
  // Records refused by the verifier itself. Each case makes a fresh session because each refusal
  // aborts the session it hits.
  std::vector<Case> cases = {
      {"nested run",
       [](Session& s, const ContentId&) -> journal::JournalRecord {
         return kinds::Run{2, s.settings(), s.run_id()};
       },
       HarnessError::integrity("nested run record").debug()},
      {"resume with another authority",
       [](Session& s, const ContentId&) -> journal::JournalRecord {
         // The authority differs only in case from the "local-session" accepted in
         // ResumeAtTheHeadIsAccepted, and that alone makes it a contract mismatch.
         return kinds::Resume{s.head(), "Local-session"};
       },
       HarnessError::access("resume contract mismatch").debug()},
      {"transcript of an unknown event",
       [](Session&, const ContentId&) -> journal::JournalRecord {
         return kinds::Transcript{{codec::structured_cid_unchecked("nothing")}};
       },
       HarnessError::integrity("transcript event is absent").debug()},
      {"event journaled again later",
       [](Session&, const ContentId& e) -> journal::JournalRecord {
         // The prompt's event was already journaled; naming it again in a later intervention puts
         // its occurrence at a different journal position.
         return kinds::Intervention{e};
       },
       HarnessError::integrity("event occurrence differs from its journal position").debug()},
  };
  for (const Case& c : cases) {
    Session s = make();
    ContentId event = prompt(s);
    ContentId head = s.head();
    EXPECT_EQ(outcome(s.append_event(c.record(s, event))), c.error) << c.name;
    EXPECT_TRUE(s.aborted()) << c.name;
    EXPECT_EQ(s.head(), head) << c.name;
  }
}

TEST(SessionAppend, ResumeAtTheHeadIsAccepted) {
  Session s = make();
  ContentId head = s.head();
  // A Resume that names the current head and the matching authority is appended and becomes the
  // new head.
  ASSERT_EQ(outcome(s.append_event(kinds::Resume{head, "local-session"})), "ok");
  EXPECT_NE(s.head(), head);
  journal::SessionConfig hermetic;
  hermetic.hermetic = true;
  hermetic.admitted_inputs = {"x"};
  // A hermetic session with admitted inputs refuses that same resume as a contract mismatch.
  Session h = make(hermetic);
  EXPECT_EQ(outcome(h.append_event(kinds::Resume{h.head(), "local-session"})),
            HarnessError::access("resume contract mismatch").debug());
}

TEST(SessionHostInput, InterventionsAndEnvelopesAreJournaled) {
  Session s = make();
  ContentId user = prompt(s);
  // Intervention text need not be JSON, and an intervention adds nothing to current_messages.
  auto note = s.record_intervention("plain text, not JSON", user);
  ASSERT_TRUE(note.ok()) << outcome(note);
  EXPECT_EQ(s.current_messages(), std::vector<ContentId>{user});  // interventions are not messages

  auto hosted = s.record_host_message("more", user);
  ASSERT_TRUE(hosted.ok()) << outcome(hosted);
  json::Object output;
  output.emplace("call_id", json::Value(std::string("c1")));
  output.emplace("output", json::Value(std::string("done")));
  output.emplace("type", json::Value(std::string("function_call_output")));
  EXPECT_EQ(outcome(s.record_host_envelope(json::Value(std::move(output)), user)), "ok");

  // Refusals before the append leave the session usable.
  EXPECT_EQ(outcome(s.record_host_envelope(msg("assistant", "x"), user)),
            HarnessError::integrity("host envelope must be a user or tool message").debug());
  ContentId stranger = codec::structured_cid_unchecked("stranger");
  EXPECT_EQ(outcome(s.record_intervention("x", stranger)),
            HarnessError::integrity("event reference is absent or unauthorized: " +
                                    codec::cid_text(stranger))
                .debug());
  EXPECT_FALSE(s.aborted());

  // The host message's bytes are the envelope's: content first, then role.
  ASSERT_EQ(outcome(s.record_messages({msg("user", "hello"), msg("user", "more")})), "ok");
  EXPECT_EQ(s.current_messages(), (std::vector<ContentId>{user, hosted.value()}));
}

}  // namespace
}  // namespace zirm::session
