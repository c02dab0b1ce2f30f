#include "common/hash_room.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zirm {
namespace {

// A batch fits without a rehash; a table with room is never shrunk; a series of batches grows the
// table geometrically, not once per batch.
TEST(HashRoom, BatchesFitAndTablesNeverShrink) {
  std::unordered_set<int> t;
  make_room(t, 1000);
  const size_t buckets = t.bucket_count();
  for (int i = 0; i < 1000; ++i) t.insert(i);
  EXPECT_EQ(t.bucket_count(), buckets);

  std::unordered_set<int> roomy;
  roomy.reserve(100000);
  const size_t roomy_buckets = roomy.bucket_count();
  for (int i = 0; i < 10; ++i) roomy.insert(i);
  make_room(roomy, 5);
  EXPECT_EQ(roomy.bucket_count(), roomy_buckets);

  std::unordered_set<int> grown;
  int rehashes = 0;
  for (int batch = 0; batch < 1000; ++batch) {
    const size_t before = grown.bucket_count();
    make_room(grown, 10);
    for (int i = 0; i < 10; ++i) grown.insert(batch * 10 + i);
    rehashes += grown.bucket_count() != before;
  }
  EXPECT_LE(rehashes, 16);
}

}  // namespace
}  // namespace zirm
