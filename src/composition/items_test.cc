/*
 * Tests the selection check's refusal order and its byte measure on hand-made items, then checks
 * ToolExchanges against the plain closure definition on random items. The closure test compares
 * both close() with a partner filter and the exchange numbering against closed_by_passes.
 */
#include "composition/items.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "composition/items_test_support.h"
#include "session/session_test_support.h"

namespace zirm::composition {
namespace {

using namespace ::zirm::composition::testing;
using ::zirm::session::testing::outcome;

using journal::HarnessError;

ContentId event_named(const std::string& name) { return codec::structured_cid_unchecked(name); }

// --- The selection check ----------------------------------------------------------------------

TEST(CheckSelection, RefusesInItsOrder) {
  const std::string duplicate =
      HarnessError::proposal("duplicate or unauthorized selection").debug();
  const std::string pinned =
      HarnessError::proposal("selection drops pinned input or unseen result").debug();
  const std::string bytes = HarnessError::budget("projection bytes").debug();
  const std::string splits = HarnessError::proposal("selection splits a tool exchange").debug();
  const std::string overflow = HarnessError::budget("selection size overflow").debug();
  // Items with no tool identifiers, so only the duplicate, byte and required rules can fire; their
  // bytes sum to 60.
  const std::vector<TranscriptItem> sizes = {item(10, {}, "a"), item(20, {}, "b"),
                                             item(30, {}, "c")};
  const std::vector<TranscriptItem> exchange = {item(5, {"t1"}, "call"), item(5, {"t1"}, "result")};
  const std::vector<TranscriptItem> pinned_result = {item(5, {"t1"}, "call"),
                                                     item(500, {"t1"}, "result", true)};
  // With two items selected the measure starts at 3 (two brackets and one comma), so adding the
  // first UINT64_MAX item already overflows, before the required "c" is reached.
  const std::vector<TranscriptItem> huge = {item(UINT64_MAX, {}, "a"), item(UINT64_MAX, {}, "b"),
                                            item(1, {}, "c", true)};
  // The same items with the required "c" first: the walk meets the dropped required item before
  // any overflow, so the Proposal refusal wins.
  const std::vector<TranscriptItem> pinned_first = {
      item(1, {}, "c", true), item(UINT64_MAX, {}, "a"), item(UINT64_MAX, {}, "b")};
  auto ids = [](std::vector<std::string> names) {
    std::vector<ContentId> out;
    for (const std::string& n : names) out.push_back(event_named(n));
    return out;
  };
  struct Case {
    const char* what;
    const std::vector<TranscriptItem>& items;
    std::vector<ContentId> selection;
    uint64_t max_bytes;
    std::string expected;
  };
  const std::vector<TranscriptItem> none;
  // Each case names its items by reference. "expected" is either "ok" or the debug text of the
  // refusal that check_selection must return first.
  const Case cases[] = {
      {"nothing within 2", none, {}, 2, "ok"},
      {"nothing within 1", none, {}, 1, bytes},
      {"an empty selection of optional items", sizes, {}, 2, "ok"},
      {"60 bytes, two commas and two brackets fit 64", sizes, ids({"a", "b", "c"}), 64, "ok"},
      {"but not 63", sizes, ids({"a", "b", "c"}), 63, bytes},
      {"a repeated identifier, though everything fits", sizes, ids({"a", "a"}), 1000, duplicate},
      {"an identifier no item carries", sizes, ids({"a", "z"}), 1000, duplicate},
      {"a call without its result", exchange, ids({"call"}), 1000, splits},
      {"a whole exchange", exchange, ids({"call", "result"}), 1000, "ok"},
      {"neither half", exchange, {}, 1000, "ok"},
      {"a pinned result left out is reported before the size", pinned_result, ids({"call"}), 1,
       pinned},
      {"an overflow met before the pinned item", huge, ids({"a", "b"}), UINT64_MAX, overflow},
      {"the pinned item met before the overflow", pinned_first, ids({"a", "b"}), UINT64_MAX,
       pinned},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_selection(c.items, c.selection, c.max_bytes)), c.expected) << c.what;
}

// --- The closures against their plain definition ------------------------------------------------

TEST(ToolExchanges, ClosuresMatchRepeatedPasses) {
  // A fixed seed keeps the 2000 random rounds the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::vector<TranscriptItem> items = random_items(rng);
    std::vector<char> seeds(items.size(), 0);
    std::vector<char> partner(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
      // About a quarter of the items seed the set and about half accept joining, so both the seed
      // rule and the partner filter are exercised.
      seeds[i] = rng() % 4 == 0;
      partner[i] = rng() % 2 == 0;
    }
    const ToolExchanges exchanges(items);
    std::vector<char> grown = seeds;
    exchanges.close(grown, [&](size_t j) { return partner[j] != 0; });
    ASSERT_EQ(grown, closed_by_passes(items, seeds, partner)) << "round " << round;
    // Two items share an exchange exactly when each lies in the other's closure.
    for (size_t i = 0; i < items.size(); ++i) {
      std::vector<char> one(items.size(), 0);
      one[i] = 1;
      // A closure from a single seed with every item accepted as a partner is the definition of
      // the item's exchange, against which the numbering is compared.
      one = closed_by_passes(items, one, std::vector<char>(items.size(), 1));
      for (size_t j = 0; j < items.size(); ++j) {
        ASSERT_EQ(exchanges.exchange()[i] == exchanges.exchange()[j], one[j] != 0)
            << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace zirm::composition
