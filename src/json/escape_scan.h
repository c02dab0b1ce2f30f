// The bytes a JSON string must escape (below 0x20, a double quote, a backslash), found several at
// a time. Shared by the reader, which stops at them, and the writer, which escapes them.
#ifndef ZIRM_JSON_ESCAPE_SCAN_H_
#define ZIRM_JSON_ESCAPE_SCAN_H_

#if defined(__SSE2__)
#include <emmintrin.h>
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

}  // namespace zirm::json

#endif  // ZIRM_JSON_ESCAPE_SCAN_H_
