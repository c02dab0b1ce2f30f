#include "codec/id_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zirm::codec {
namespace {

ContentId raw(int n) { return raw_cid_of(std::to_string(n)); }

// The map against std::map over many insertions, found and missed, across every growth; the
// values are never replaced and keep their addresses.
TEST(IdMap, AgreesWithAnOrderedMapAcrossGrowth) {
  IdMap<std::string> map;
  std::map<ContentId, std::string> oracle;
  std::vector<const std::string*> addresses;
  EXPECT_EQ(map.find(raw(0)), nullptr);
  for (int n = 0; n < 5000; ++n) {
    auto [value, made] = map.try_emplace(raw(n), "v" + std::to_string(n));
    ASSERT_TRUE(made);
    addresses.push_back(value);
    oracle.emplace(raw(n), "v" + std::to_string(n));
    // Every third identifier again: found, not replaced.
    auto [again, remade] = map.try_emplace(raw(n - n % 3), "other");
    EXPECT_FALSE(remade);
    EXPECT_EQ(*again, oracle.at(raw(n - n % 3)));
  }
  ASSERT_EQ(map.size(), oracle.size());
  for (int n = 0; n < 5000; ++n) {
    ASSERT_EQ(map.find(raw(n)), addresses[n]) << n;
    EXPECT_EQ(*addresses[n], oracle.at(raw(n)));
    EXPECT_EQ(map.find(raw(n + 5000)), nullptr);
  }
  size_t k = 0;
  for (const auto& [id, value] : map.entries()) {
    EXPECT_EQ(id, raw(static_cast<int>(k)));
    EXPECT_EQ(&value, addresses[k++]);
  }
}

// Identifiers that share what the slot is picked by are told apart by the whole identifier: the
// same digest under another codec, and digests that differ only past their first eight bytes.
TEST(IdMap, IdentifiersThatHashAlikeStayApart) {
  const ContentId base = raw(7);
  ContentId structured = base;
  structured.codec = kCodecDagCbor;
  std::vector<ContentId> ids = {base, structured};
  for (uint8_t b = 1; b <= 40; ++b) {
    ContentId late = base;
    late.digest[8 + b % 24] ^= b;
    ids.push_back(late);
  }
  IdMap<size_t> map;
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(map.try_emplace(ids[i], i).second) << i;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NE(map.find(ids[i]), nullptr) << i;
    EXPECT_EQ(*map.find(ids[i]), i);
  }
  EXPECT_EQ(map.size(), ids.size());
}

}  // namespace
}  // namespace zirm::codec
