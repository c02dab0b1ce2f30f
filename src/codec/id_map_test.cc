#include "codec/id_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zirm::codec {
namespace {

ContentId raw(int n) { return raw_cid_of(std::to_string(n)); }

// The map against std::map over many insertions, found and missed, across every growth; a value
// is replaced only by insert_or_assign, and every entry keeps its address.
TEST(IdMap, AgreesWithAnOrderedMapAcrossGrowth) {
  IdMap<std::string> map;
  std::map<ContentId, std::string> oracle;
  std::vector<const IdMap<std::string>::Entry*> addresses;
  EXPECT_EQ(map.find(raw(0)), map.end());
  for (int n = 0; n < 5000; ++n) {
    auto [entry, made] = map.try_emplace(raw(n), "v" + std::to_string(n));
    ASSERT_TRUE(made);
    addresses.push_back(entry);
    oracle.emplace(raw(n), "v" + std::to_string(n));
    // Every third identifier again: found, not replaced.
    auto [again, remade] = map.try_emplace(raw(n - n % 3), "other");
    EXPECT_FALSE(remade);
    EXPECT_EQ(again->second, oracle.at(raw(n - n % 3)));
    // Every seventh one's value replaced in place.
    if (n % 7 == 0) {
      auto [assigned, fresh] = map.insert_or_assign(raw(n / 2), "w" + std::to_string(n));
      EXPECT_FALSE(fresh);
      EXPECT_EQ(assigned, addresses[n / 2]);
      oracle[raw(n / 2)] = "w" + std::to_string(n);
    }
  }
  ASSERT_EQ(map.size(), oracle.size());
  for (int n = 0; n < 5000; ++n) {
    ASSERT_EQ(map.find(raw(n)), addresses[n]) << n;
    EXPECT_EQ(addresses[n]->first, raw(n));
    EXPECT_EQ(addresses[n]->second, oracle.at(raw(n)));
    EXPECT_EQ(map.count(raw(n)), 1u);
    EXPECT_EQ(map.find(raw(n + 5000)), map.end());
    EXPECT_EQ(map.count(raw(n + 5000)), 0u);
  }
  auto [made_entry, made] = map.insert_or_assign(raw(-1), "new");
  EXPECT_TRUE(made);
  EXPECT_EQ(made_entry->second, "new");
  size_t k = 0;
  for (const auto& entry : map.entries()) {
    if (k < addresses.size()) EXPECT_EQ(&entry, addresses[k]);
    ++k;
  }
  EXPECT_EQ(k, 5001u);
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
    ASSERT_NE(map.find(ids[i]), map.end()) << i;
    EXPECT_EQ(map.find(ids[i])->second, i);
  }
  EXPECT_EQ(map.size(), ids.size());
}

}  // namespace
}  // namespace zirm::codec
