/*
 * Tests the read helpers of session state, comparing each failure through its debug text.
 * load_entry_messages parses every entry's whole stored material as JSON and ignores the entry's
 * span and role. selected_span, check_recorded_role and projected_event each judge one rule of an
 * entry on their own.
 */
#include "session_state/reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/cid.h"
#include "json/json.h"
#include "session/session_test_support.h"
#include "session_state/run_lock.h"

namespace zirm::session_state {
namespace {

using ::zirm::session::testing::outcome;

std::string shown_integrity(const std::string& m) { return HarnessError::integrity(m).debug(); }
ContentId event_named(const std::string& name) { return codec::structured_cid_unchecked(name); }

TEST(LoadEntryMessages, ReadsEachWholeMaterial) {
  store::SessionStore store = store::SessionStore::in_memory(real_os());
  const std::string text_a = R"({"content":"a","role":"user"})";
  ContentId a = store.retain_raw(text_a).value();
  // "{} x" is an object followed by stray text, so a whole-material read must refuse it at column
  // 4, the 'x'.
  ContentId junk = store.retain_raw("{} x").value();
  // Span and role are not consulted.
  std::vector<journal::Entry> entries = {
      journal::Entry{event_named("e"), a, "assistant", frame::Span{5, 1}}};
  auto read = load_entry_messages(store, entries);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(json::to_text(read->at(0)), text_a);
  entries.push_back(journal::Entry{event_named("f"), junk, "user", frame::Span{0, 2}});
  EXPECT_EQ(outcome(load_entry_messages(store, entries)),
            shown_integrity("trailing characters at line 1 column 4"));
}

// The rules recording and the verifier both apply to a projection's entries, each in one place:
// the span lies within its material, the role read is the role recorded, the event is admitted.
TEST(EntryRules, SpanRoleAndEventAreJudgedInOnePlace) {
  // {4,3} has its end before its start and {2,7} ends past the six characters, so both are absent;
  // {6,6} is an empty span at the very end and is allowed.
  const struct {
    frame::Span span;
    std::string expected;
  } spans[] = {
      {{1, 3}, "bc"},
      {{0, 6}, "abcdef"},
      {{6, 6}, ""},
      {{4, 3}, shown_integrity("selected span is absent")},
      {{2, 7}, shown_integrity("selected span is absent")},
  };
  for (const auto& c : spans) {
    auto got = selected_span("abcdef", c.span);
    // On failure the outcome text takes the string's place, so both kinds of case compare against
    // one expected column.
    EXPECT_EQ(got.ok() ? std::string(got.value()) : outcome(got), c.expected)
        << c.span.start << ".." << c.span.end;
  }
  const journal::Entry entry{event_named("e"), event_named("m"), "user", frame::Span{0, 1}};
  EXPECT_EQ(outcome(check_recorded_role(entry, "user")), "ok");
  EXPECT_EQ(outcome(check_recorded_role(entry, "assistant")),
            shown_integrity("recorded role differs from selected material"));

  store::SessionStore store = store::SessionStore::in_memory(real_os());
  const ContentId run = event_named("run");
  // A memory store takes no lock file, so this identity binds only the calling process.
  auto writer = acquire_writer_lock(store, run, std::nullopt);
  ASSERT_EQ(outcome(writer), "ok");
  SessionState s(std::move(store), std::move(writer).value(), journal::SessionConfig{}, run, run);
  // The fresh session has admitted no events, so any named event is refused.
  EXPECT_EQ(outcome(projected_event(s, event_named("e"))),
            shown_integrity("projection names unadmitted event"));
}

}  // namespace
}  // namespace zirm::session_state
