// Canonical DAG-CBOR: the writer primitives that every typed canonical encoder uses, and the
// acceptance test of canonical bytes.
#ifndef ZIRM_CODEC_CBOR_H_
#define ZIRM_CODEC_CBOR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/cid.h"
#include "codec/codec_error.h"

namespace zirm::codec {

inline constexpr int kDepthBudget = 256;

// --- Writer primitives. All append canonical bytes to `out`; none can fail. ---
void put_head(std::string& out, uint8_t major, uint64_t arg);  // shortest form
inline void put_u64(std::string& out, uint64_t v) { put_head(out, 0, v); }
inline void put_null(std::string& out) { out.push_back(static_cast<char>(0xf6)); }
inline void put_bool(std::string& out, bool b) {
  out.push_back(static_cast<char>(b ? 0xf5 : 0xf4));
}
void put_text(std::string& out, std::string_view text);
void put_bytes(std::string& out, std::string_view bytes);
// Tag 42 over a byte string of 0x00 and the binary identifier (41 bytes for a profile identifier).
void put_link(std::string& out, const ContentId& id);
// Always the nine bytes 0xfb + binary64; the caller guarantees the value is finite.
void put_f64(std::string& out, double v);
inline void put_array_head(std::string& out, uint64_t n) { put_head(out, 4, n); }
inline void put_map_head(std::string& out, uint64_t n) { put_head(out, 5, n); }

// --- Acceptance test. ---
// Decodes one value with the depth budget, refuses trailing bytes, re-encodes canonically and
// compares. Failures: Decode (holding the decode failure's debug text), Encode, NonCanonical.
// Runs in one pass over the input with memory bounded by the nesting depth plus the keys of maps
// that are out of order, so a huge input of tiny items never builds a value tree.
Status<CodecError> check_canonical(std::string_view bytes);

// check_canonical, then the structured identifier (CIDv1, dag-cbor, BLAKE3-256) of the bytes.
CodecResult<ContentId> structured_cid_of(std::string_view bytes);

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CBOR_H_
