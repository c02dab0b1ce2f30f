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
// and keep the sixteen-byte and byte-at-a-time steps for other processors. It is the one check
// for every 64-byte step of the JSON module, the byte-array writer's included.
#define ZIRM_WIDE_ESCAPES 1
#define ZIRM_WIDE_ESCAPES_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

inline bool has_wide_escapes() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
                          __builtin_cpu_supports("popcnt");
  return has;
}

ZIRM_WIDE_ESCAPES_TARGET inline uint64_t escape_mask64(__m512i w) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('"'))) |
         _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('\\'))) |
         _cvtmask64_u64(_mm512_cmple_epu8_mask(w, _mm512_set1_epi8(0x1f)));
}

// Whether a backslash and `c` are an escape the compact form keeps as it is: a quote, a backslash
// or one of the five control characters with a letter.
constexpr bool is_kept_escape_letter(unsigned char c) {
  return c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

// Each ASCII byte that is_kept_escape_letter takes, and 0xff in place of every other, so that one
// lookup and compare finds a block's kept letters.
struct KeptEscapeLetters {
  alignas(64) unsigned char byte[128];
  constexpr KeptEscapeLetters() : byte{} {
    for (int c = 0; c < 128; ++c) {
      byte[c] = is_kept_escape_letter(static_cast<unsigned char>(c)) ? static_cast<unsigned char>(c)
                                                                     : 0xff;
    }
  }
};
inline constexpr KeptEscapeLetters kKeptEscapeLetters;

// From p[i], passes over plain bytes and the escapes is_kept_escape_letter names, and returns the
// position of the first other byte that must be escaped (or of a kept escape cut by a block's
// end), or n when there is none. Sets *high when a byte above 0x7f comes before it and adds the
// escapes passed over to *kept (leaving both as they were otherwise). p[i] must not be the letter
// of an escape. With kCopy, the bytes before that position are also copied to `out`, which must
// have room for n - i bytes: a block is stored whole only while 64 input bytes remain, the last
// part of the input under a byte mask (which reads and writes nothing past n either).
template <bool kCopy>
ZIRM_WIDE_ESCAPES_TARGET size_t plain_run_wide(const unsigned char* p, size_t i, size_t n,
                                               char* out, bool* high, size_t* kept) {
  const __m512i letters_low = _mm512_load_si512(kKeptEscapeLetters.byte);
  const __m512i letters_high = _mm512_load_si512(kKeptEscapeLetters.byte + 64);
  constexpr uint64_t kOddBits = 0xaaaaaaaaaaaaaaaa;
  uint64_t tops = 0;
  size_t passed = 0;
  size_t end = n;
  while (i < n) {
    const size_t size = n - i < 64 ? n - i : 64;
    const uint64_t valid = ~uint64_t{0} >> (64 - size);
    __m512i w;
    if (size == 64) {
      w = _mm512_loadu_si512(p + i);
      if constexpr (kCopy) _mm512_storeu_si512(out, w);
    } else {
      w = _mm512_maskz_loadu_epi8(_cvtu64_mask64(valid), p + i);
    }
    const uint64_t top = _cvtmask64_u64(_mm512_movepi8_mask(w));
    const uint64_t special = escape_mask64(w) & valid;  // the zeros past n are no control bytes
    const uint64_t backslash = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('\\')));
    const uint64_t letter = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(
                                _mm512_permutex2var_epi8(letters_low, w, letters_high), w)) &
                            ~top;
    // The backslashes that start an escape (in each run of them, the first and every other one
    // after it, as the block starts outside any escape) and the bytes they escape, found for the
    // whole block at once by letting each run's carry through a subtraction.
    const uint64_t code = (((backslash << 1) | kOddBits) - backslash) ^ kOddBits;
    const uint64_t starts = code & backslash;
    const uint64_t escaped = code ^ backslash;
    // Where to stop: a special byte neither escaped nor starting an escape, the backslash of an
    // escape whose letter is not kept, or one whose letter is past the block.
    const uint64_t stop = (special & ~escaped & ~starts) | ((escaped & ~letter) >> 1) |
                          (starts & (uint64_t{1} << (size - 1)));
    const uint64_t before = stop != 0 ? (uint64_t{1} << __builtin_ctzll(stop)) - 1 : valid;
    if constexpr (kCopy) {
      if (size < 64) _mm512_mask_storeu_epi8(out, _cvtu64_mask64(before), w);
    }
    tops |= top & before;
    passed += static_cast<size_t>(__builtin_popcountll(starts & before));
    if (stop != 0) {
      end = i + static_cast<size_t>(__builtin_ctzll(stop));
      break;
    }
    i += size;
    out += size;
  }
  if (tops != 0) *high = true;
  *kept += passed;
  return end;
}
#endif

}  // namespace zirm::json

#endif  // ZIRM_JSON_ESCAPE_SCAN_H_
