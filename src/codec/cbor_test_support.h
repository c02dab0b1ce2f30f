// Helpers shared by unit tests that take a decoded CBOR map apart and write it again with a
// member changed, added or removed.
#ifndef ZIRM_CODEC_CBOR_TEST_SUPPORT_H_
#define ZIRM_CODEC_CBOR_TEST_SUPPORT_H_

#include <string>
#include <string_view>
#include <utility>

#include "codec/cbor_value.h"

namespace zirm::codec::testing {

// The value under `key` in `map`, or null.
inline CborValue* map_member(CborValue& map, std::string_view key) {
  for (size_t i = 0; i < map.keys.size(); ++i) {
    if (map.keys[i] == key) return &map.items[i];
  }
  return nullptr;
}

// Replaces the value under `key`, or adds the key at the end.
inline void set_member(CborValue& map, const std::string& key, CborValue value) {
  if (CborValue* existing = map_member(map, key)) {
    *existing = std::move(value);
    return;
  }
  map.keys.push_back(key);
  map.items.push_back(std::move(value));
}

// Removes `key` and its value, if present.
inline void drop_member(CborValue& map, std::string_view key) {
  for (size_t i = 0; i < map.keys.size(); ++i) {
    if (map.keys[i] == key) {
      map.keys.erase(map.keys.begin() + static_cast<std::ptrdiff_t>(i));
      map.items.erase(map.items.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace zirm::codec::testing

#endif  // ZIRM_CODEC_CBOR_TEST_SUPPORT_H_
