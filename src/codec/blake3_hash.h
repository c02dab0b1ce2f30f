// BLAKE3-256 in its plain hashing mode (no key, no derivation context).
#ifndef ZIRM_CODEC_BLAKE3_HASH_H_
#define ZIRM_CODEC_BLAKE3_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zirm::codec {

using Digest32 = std::array<uint8_t, 32>;

Digest32 blake3_256(const void* data, size_t size);
inline Digest32 blake3_256(std::string_view bytes) { return blake3_256(bytes.data(), bytes.size()); }

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_BLAKE3_HASH_H_
