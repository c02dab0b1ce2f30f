/*
 * Computes the key once, in a function-local static, from the kernel's AT_RANDOM bytes, or keeps a
 * fixed value when there are none.
 */
#include "common/hash_key.h"

#include <sys/auxv.h>

#include <cstring>

namespace zirm {

uint64_t process_hash_key() {
  static const uint64_t key = [] {
    uint64_t bits = 0x9e3779b97f4a7c15ull;
    if (const void* random = reinterpret_cast<const void*>(getauxval(AT_RANDOM));
        random != nullptr) {
      std::memcpy(&bits, random, sizeof bits);
    }
    return bits;
  }();
  return key;
}

}  // namespace zirm
