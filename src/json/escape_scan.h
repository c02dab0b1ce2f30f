// The bytes a JSON string must escape (below 0x20, a double quote, a backslash), found several at
// a time. Shared by the reader, which stops at them, and the writer, which escapes them.
#ifndef ZIRM_JSON_ESCAPE_SCAN_H_
#define ZIRM_JSON_ESCAPE_SCAN_H_

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zirm::json {

#if defined(__SSE2__)
// 0xff for each byte of `w` below 0x20 / that a JSON string must escape (below 0x20, a double
// quote or a backslash); the mask form has one bit per such byte.
inline __m128i control_bytes16(__m128i w) {
  return _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1f)), w);
}
inline __m128i escape_bytes16(__m128i w) {
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
      control_bytes16(w));
}
inline unsigned escape_mask16(__m128i w) {
  return static_cast<unsigned>(_mm_movemask_epi8(escape_bytes16(w)));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The same 64 bytes at a time, where the processor has AVX-512 byte operations. Callers ask
// has_wide_escapes() (once per process) before they call anything marked ZIRM_WIDE_ESCAPES_TARGET
// and keep the sixteen-byte and byte-at-a-time steps for other processors.
#define ZIRM_WIDE_ESCAPES 1
#define ZIRM_WIDE_ESCAPES_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt")))

inline bool has_wide_escapes() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("popcnt");
  return has;
}

ZIRM_WIDE_ESCAPES_TARGET inline uint64_t escape_mask64(__m512i w) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('"'))) |
         _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('\\'))) |
         _cvtmask64_u64(_mm512_cmple_epu8_mask(w, _mm512_set1_epi8(0x1f)));
}

// From p[i], the position of the first byte that must be escaped, or n when there is none; sets
// *high when a byte above 0x7f comes before it (and leaves it as it was otherwise). With kCopy,
// the bytes before that position are also copied to `out`, which must have room for n - i bytes:
// a block is stored whole only while 64 input bytes remain, the last part of the input byte by
// byte under a mask (which reads and writes nothing past n either).
template <bool kCopy>
ZIRM_WIDE_ESCAPES_TARGET size_t plain_run_wide(const unsigned char* p, size_t i, size_t n,
                                               char* out, bool* high) {
  for (; n - i >= 64; i += 64, out += 64) {
    const __m512i w = _mm512_loadu_si512(p + i);
    if constexpr (kCopy) _mm512_storeu_si512(out, w);
    const uint64_t mask = escape_mask64(w);
    const uint64_t top = _cvtmask64_u64(_mm512_movepi8_mask(w));
    if (mask != 0) {
      if ((top & ((mask & -mask) - 1)) != 0) *high = true;
      return i + static_cast<size_t>(__builtin_ctzll(mask));
    }
    if (top != 0) *high = true;
  }
  if (i == n) return n;
  const uint64_t valid = ~uint64_t{0} >> (64 - (n - i));
  const __m512i w = _mm512_maskz_loadu_epi8(_cvtu64_mask64(valid), p + i);
  const uint64_t mask = escape_mask64(w) & valid;  // the zeros past n are no control bytes
  const uint64_t before = mask != 0 ? (mask & -mask) - 1 : valid;
  if ((_cvtmask64_u64(_mm512_movepi8_mask(w)) & before) != 0) *high = true;
  if constexpr (kCopy) _mm512_mask_storeu_epi8(out, _cvtu64_mask64(before), w);
  return mask != 0 ? i + static_cast<size_t>(__builtin_ctzll(mask)) : n;
}
#endif

}  // namespace zirm::json

#endif  // ZIRM_JSON_ESCAPE_SCAN_H_
