// BLAKE3-256 in its plain hashing mode (no key, no derivation context).
#ifndef ZIRM_CODEC_BLAKE3_HASH_H_
#define ZIRM_CODEC_BLAKE3_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/function_ref.h"

namespace zirm::codec {

using Digest32 = std::array<uint8_t, 32>;

Digest32 blake3_256(const void* data, size_t size);
inline Digest32 blake3_256(std::string_view bytes) {
  return blake3_256(bytes.data(), bytes.size());
}
// The digest of the pieces joined, without joining them.
Digest32 blake3_256_of_pieces(std::span<const std::string_view> pieces);
// The digest of the bytes `next` hands out block by block, up to the first empty block: each block
// is hashed as it comes, while the caller still has it in cache.
Digest32 blake3_256_of_blocks(FunctionRef<std::string_view()> next);

// out[i] = blake3_256(inputs[i]) for every i; `out` must be as long as `inputs`. One input hashed
// alone runs its chunks one lane at a time, so inputs of a few KiB are hashed together: the chunks
// of equal index of all of them in the CPU's SIMD lanes at once. Worth it from a few inputs on.
void blake3_256_many(std::span<const std::string_view> inputs, std::span<Digest32> out);

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_BLAKE3_HASH_H_
