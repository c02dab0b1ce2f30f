/*
 * Exercises HandlerTable with integer addresses as handles: one test walks put, find, names, size
 * and take_all, checking replaced handles and retain counts; the other makes put's locked hook
 * throw bad_alloc and checks that every later call reports the poisoned message.
 */
#include "mcp/handler_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace zirm::mcp {
namespace {

// Counts retain calls; reset just before the finds it measures.
int g_retained = 0;
void retain(HandlerTable::Handle) { ++g_retained; }

TEST(HandlerTable, ReplacedHandlesComeBackToTheirOwner) {
  HandlerTable table;
  int first = 1, second = 2, other = 3;
  EXPECT_EQ(table.put("m", &first).value(), nullptr);
  EXPECT_EQ(table.put("M", &other).value(), nullptr);  // names are compared exactly
  EXPECT_EQ(table.put("m", &second).value(),
            &first);  // for the caller to release, outside the lock
  g_retained = 0;
  EXPECT_EQ(table.find("m", retain).value(), &second);
  EXPECT_EQ(table.find("x", retain).value(), nullptr);
  EXPECT_EQ(g_retained, 1);  // only what was found is retained
  std::vector<std::string> names = table.names().value();
  // Sorted because names() follows the map's own order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"M", "m"}));
  EXPECT_EQ(table.size().value(), 2u);
  std::vector<HandlerTable::Handle> all = table.take_all();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(table.size().value(), 0u);
}

void fail_inside() { throw std::bad_alloc(); }

TEST(HandlerTable, AFailureUnderTheLockPoisonsTheTable) {
  HandlerTable table(fail_inside);
  int handle = 0;
  EXPECT_THROW((void)table.put("m", &handle), std::bad_alloc);
  const std::string poisoned = "lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(table.put("n", &handle).error().message, poisoned);
  EXPECT_EQ(table.find("m", retain).error().message, poisoned);
  EXPECT_EQ(table.names().error().message, poisoned);
  EXPECT_EQ(table.size().error().message, poisoned);
  // Empty because the hook threw before "m" was inserted and the later put of "n" was refused.
  EXPECT_TRUE(table.take_all().empty());
}

}  // namespace
}  // namespace zirm::mcp
