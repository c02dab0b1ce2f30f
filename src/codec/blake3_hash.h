// BLAKE3-256 in its plain hashing mode (no key, no derivation context).
#ifndef ZIRM_CODEC_BLAKE3_HASH_H_
#define ZIRM_CODEC_BLAKE3_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zirm::codec {

using Digest32 = std::array<uint8_t, 32>;

Digest32 blake3_256(const void* data, size_t size);
inline Digest32 blake3_256(std::string_view bytes) {
  return blake3_256(bytes.data(), bytes.size());
}
// The digest of the pieces joined, without joining them.
Digest32 blake3_256_of_pieces(std::span<const std::string_view> pieces);

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_BLAKE3_HASH_H_
