// Transcript items for the tests of the selection check, the tool-exchange closures and the
// choices made by them: a hand-made item, random items, and the closure as defined.
#ifndef ZIRM_COMPOSITION_ITEMS_TEST_SUPPORT_H_
#define ZIRM_COMPOSITION_ITEMS_TEST_SUPPORT_H_

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "composition/items.h"

namespace zirm::composition::testing {

inline TranscriptItem item(uint64_t bytes, std::set<std::string> ids, const std::string& event,
                           bool required = false) {
  return TranscriptItem{bytes, std::move(ids), codec::structured_cid_unchecked(event), required};
}

// The closure as defined: repeated passes over all items until a pass adds nothing.
inline std::vector<char> closed_by_passes(const std::vector<TranscriptItem>& items,
                                          std::vector<char> in, const std::vector<char>& partner) {
  for (bool grew = true; grew;) {
    grew = false;
    std::set<std::string> named;
    for (size_t i = 0; i < items.size(); ++i) {
      if (in[i]) named.insert(items[i].tool_ids.begin(), items[i].tool_ids.end());
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (in[i] || !partner[i]) continue;
      for (const std::string& id : items[i].tool_ids) {
        if (named.count(id) != 0) {
          in[i] = 1;
          grew = true;
          break;
        }
      }
    }
  }
  return in;
}

inline std::vector<TranscriptItem> random_items(std::mt19937& rng) {
  const char* pool[] = {"t1", "t2", "t3", "t4", "t5", "t6"};
  std::vector<TranscriptItem> items(rng() % 24);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].bytes = rng() % 60;
    for (uint32_t k = rng() % 3; k > 0; --k)
      items[i].tool_ids.insert(pool[rng() % std::size(pool)]);
    items[i].event = codec::structured_cid_unchecked("event " + std::to_string(i));
    items[i].required = rng() % 7 == 0;
  }
  return items;
}

}  // namespace zirm::composition::testing

#endif  // ZIRM_COMPOSITION_ITEMS_TEST_SUPPORT_H_
