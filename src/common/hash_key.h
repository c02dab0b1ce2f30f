// A key for the hashes whose collisions no input may aim at (a decoder's key set, a diff's line
// hashes): 64 bits of the random bytes the kernel hands every process as it starts it (the
// auxiliary vector's AT_RANDOM), read from memory once, without a system call, so that it needs no
// Os and costs nothing. Where the kernel gave none the key is fixed: the hashes stay correct, only
// predictable. Thread-safe.
#ifndef ZIRM_COMMON_HASH_KEY_H_
#define ZIRM_COMMON_HASH_KEY_H_

#include <cstdint>

namespace zirm {

uint64_t process_hash_key();

}  // namespace zirm

#endif  // ZIRM_COMMON_HASH_KEY_H_
