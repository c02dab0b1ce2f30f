#include "journal/harness_error.h"

#include <gtest/gtest.h>

namespace zirm::journal {
namespace {

// A store's failure becomes the harness's kind of the same name, shown with the same text.
TEST(HarnessError, TakesInTheStoresFailuresKindForKind) {
  const struct {
    store::StoreError from;
    HarnessError::Kind kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {store::StoreError::storage("store has no parent"), HarnessError::Kind::Storage,
       "frame storage: store has no parent", "Storage(\"store has no parent\")"},
      {store::StoreError::integrity("source substituted: x"), HarnessError::Kind::Integrity,
       "frame integrity: source substituted: x", "Integrity(\"source substituted: x\")"},
      {store::StoreError::budget("record bytes exceed limit 5"), HarnessError::Kind::Budget,
       "harness budget exhausted: record bytes exceed limit 5",
       "Budget(\"record bytes exceed limit 5\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.from.display(), c.display);
    const HarnessError e = c.from;
    EXPECT_EQ(e.kind, c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
  // A store call's outcome propagates as the harness's.
  const HStatus failed = store::StoreStatus(err(store::StoreError::budget("b")));
  EXPECT_EQ(failed.error().display(), "harness budget exhausted: b");
  const HResult<int> passed = store::StoreResult<int>(7);
  EXPECT_EQ(passed.value(), 7);
}

}  // namespace
}  // namespace zirm::journal
