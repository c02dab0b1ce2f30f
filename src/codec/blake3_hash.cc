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

Digest32 blake3_256_of_pieces(std::span<const std::string_view> pieces) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::string_view piece : pieces) blake3_hasher_update(&hasher, piece.data(), piece.size());
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace zirm::codec
