#include "codec/blake3_hash.h"

#include <blake3.h>

namespace zirm::codec {

Digest32 blake3_256(const void* data, size_t size) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace zirm::codec
