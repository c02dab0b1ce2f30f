#include "session_state/reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/cid.h"
#include "json/json.h"
#include "session/session_test_support.h"

namespace zirm::session_state {
namespace {

using ::zirm::session::testing::outcome;

std::string shown_integrity(const std::string& m) { return HarnessError::integrity(m).debug(); }
ContentId event_named(const std::string& name) { return codec::structured_cid_unchecked(name); }

TEST(LoadEntryMessages, ReadsEachWholeMaterial) {
  store::SessionStore store = store::SessionStore::in_memory();
  const std::string text_a = R"({"content":"a","role":"user"})";
  ContentId a = store.retain_raw(text_a).value();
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

}  // namespace
}  // namespace zirm::session_state
