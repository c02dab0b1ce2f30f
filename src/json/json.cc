#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/text.h"
#include "json/escape_scan.h"
#include "json/reader.h"

namespace zirm::json {

std::string Error::display() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  append_u64(line, out);
  out += " column ";
  append_u64(column, out);
  return out;
}

JResult<Value> parse_text(std::string_view text) {
  return read_whole<Value>(text, [](Reader& r) { return r.read_value(); });
}

JResult<Value> parse_text(std::string_view text, size_t max_string) {
  return read_whole<Value>(
      text, [](Reader& r) { return r.read_value(); }, max_string);
}

JResult<Value> parse_bytes(std::string_view bytes) {
  Reader r(bytes, /*validate_utf8=*/true);
  auto v = r.read_value();
  if (!v.ok()) return v;
  auto e = r.end();
  if (!e.ok()) return err(std::move(e).error());
  return v;
}

namespace {

// The escaped form of every byte, padded to eight bytes so that one fixed-size copy writes any of
// them; a byte that needs no escape is its own one-byte form. A table keeps the escape step free
// of the branches a switch costs on every special byte.
struct EscapeTable {
  char text[256][8];
  uint8_t length[256];
};

constexpr EscapeTable make_escape_table() {
  EscapeTable t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    t.text[c][0] = static_cast<char>(c);
    t.length[c] = 1;
    if (c < 0x20) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      for (int k = 0; k < 6; ++k) t.text[c][k] = u[k];
      t.length[c] = 6;
    }
  }
  const struct {
    char byte;
    char letter;
  } kShort[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
  for (const auto& e : kShort) {
    auto c = static_cast<unsigned char>(e.byte);
    t.text[c][0] = '\\';
    t.text[c][1] = e.letter;
    t.length[c] = 2;
  }
  return t;
}

constexpr EscapeTable kEscapes = make_escape_table();

#if defined(ZIRM_WIDE_ESCAPES)
// How many bytes each ASCII byte's escaped form adds, looked up 64 bytes at a time.
struct EscapeGrowth {
  alignas(64) uint8_t extra[128];
  constexpr EscapeGrowth() : extra{} {
    for (int c = 0; c < 128; ++c) extra[c] = static_cast<uint8_t>(kEscapes.length[c] - 1);
  }
};
constexpr EscapeGrowth kEscapeGrowth;

// escaped_size's count over the 64-byte blocks of p[0..n): adds what their escapes add to *extra,
// clears *ascii if one has a byte above 0x7f, and returns how many bytes it counted. A byte lane
// gains at most five per block and is emptied into the wide total before it can overflow.
ZIRM_WIDE_ESCAPES_TARGET size_t escaped_extra_wide(const unsigned char* p, size_t n, size_t* extra,
                                                   bool* ascii) {
  const __m512i low = _mm512_load_si512(kEscapeGrowth.extra);
  const __m512i upper = _mm512_load_si512(kEscapeGrowth.extra + 64);
  const __m512i zero = _mm512_setzero_si512();
  __m512i lanes = zero, total = zero;
  uint64_t high = 0;
  int filled = 0;
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m512i w = _mm512_loadu_si512(p + i);
    const __mmask64 top = _mm512_movepi8_mask(w);
    high |= _cvtmask64_u64(top);
    // The low seven bits pick one of the 128 entries; a byte above 0x7f adds nothing.
    lanes =
        _mm512_add_epi8(lanes, _mm512_maskz_permutex2var_epi8(_knot_mask64(top), low, w, upper));
    if (++filled == 50) {
      total = _mm512_add_epi64(total, _mm512_sad_epu8(lanes, zero));
      lanes = zero;
      filled = 0;
    }
  }
  total = _mm512_add_epi64(total, _mm512_sad_epu8(lanes, zero));
  alignas(64) uint64_t sums[8];
  _mm512_store_si512(sums, total);
  for (uint64_t sum : sums) *extra += static_cast<size_t>(sum);
  if (high != 0) *ascii = false;
  return i;
}
#endif

}  // namespace

EscapedSize escaped_size(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t extra = 0;
  bool ascii = true;
  size_t i = 0;
#if defined(ZIRM_WIDE_ESCAPES)
  if (has_wide_escapes()) i = escaped_extra_wide(p, n, &extra, &ascii);
#endif
#if defined(__SSE2__)
  // Counted in byte lanes rather than byte by byte: every escape adds one byte, and the control
  // bytes without a one-letter escape (\u00XX) add four more, so a lane gains at most five per
  // block and is emptied into the wide total before it can overflow.
  const __m128i one = _mm_set1_epi8(1), four = _mm_set1_epi8(4), zero = _mm_setzero_si128();
  __m128i lanes = zero, total = zero, high = zero;
  int filled = 0;
  for (; n - i >= 16; i += 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    high = _mm_or_si128(high, w);
    const __m128i lettered =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('\n')),
                                  _mm_cmpeq_epi8(w, _mm_set1_epi8('\t'))),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('\r')),
                                               _mm_cmpeq_epi8(w, _mm_set1_epi8('\b'))),
                                  _mm_cmpeq_epi8(w, _mm_set1_epi8('\f'))));
    lanes = _mm_add_epi8(lanes, _mm_and_si128(escape_bytes16(w), one));
    lanes =
        _mm_add_epi8(lanes, _mm_and_si128(_mm_andnot_si128(lettered, control_bytes16(w)), four));
    if (++filled == 50) {
      total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));
      lanes = zero;
      filled = 0;
    }
  }
  total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));
  extra += static_cast<size_t>(_mm_cvtsi128_si64(total)) +
           static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  ascii &= _mm_movemask_epi8(high) == 0;
#endif
  for (; i < n; ++i) {
    ascii &= p[i] < 0x80;
    extra += kEscapes.length[p[i]] - 1u;
  }
  return EscapedSize{n + 2 + extra, ascii};
}

namespace {

#if defined(ZIRM_WIDE_ESCAPES)
// The letter of each control character's short escape, and 0 for the others (\u00XX).
struct ControlLetters {
  alignas(64) char letter[64];
  constexpr ControlLetters() : letter{} {
    for (int c = 0; c < 0x20; ++c) {
      if (kEscapes.length[c] == 2) letter[c] = kEscapes.text[c][1];
    }
  }
};
constexpr ControlLetters kControlLetters;

// escape_body's steps 32 input bytes at a time, while at least 128 input bytes remain, so that the
// 64 bytes stored wherever the output stands fall within what the input after it writes anyway.
// A block whose escapes all have two bytes is written in one step: its bytes, each escaped one as
// its letter, are spread over the output with a backslash in each gap left before an escaped one.
// A block with a \u00XX escape is written escape by escape. Returns how many input bytes it wrote
// the forms of and advances *out past them.
template <class Reserve>
ZIRM_WIDE_ESCAPES_TARGET size_t escape_blocks_wide(const char* p, size_t n, char** out,
                                                   Reserve& reserve) {
  const __m512i letters = _mm512_load_si512(kControlLetters.letter);
  const __m512i backslashes = _mm512_set1_epi8('\\');
  constexpr uint64_t kBlock = 0xffffffff;
  constexpr uint64_t kEvenBits = 0x5555555555555555, kOddBits = 0xaaaaaaaaaaaaaaaa;
  char* o = *out;
  size_t i = 0;
  while (n - i >= 128) {
    const __m512i w = _mm512_maskz_loadu_epi8(_cvtu64_mask64(kBlock), p + i);
    const uint64_t mask = escape_mask64(w) & kBlock;  // the zeros past the block are no escapes
    const uint64_t control =
        _cvtmask64_u64(_mm512_cmple_epu8_mask(w, _mm512_set1_epi8(0x1f))) & kBlock;
    const __m512i letter = _mm512_permutexvar_epi8(w, letters);
    const uint64_t long_form =
        control & _cvtmask64_u64(_mm512_cmpeq_epi8_mask(letter, _mm512_setzero_si512()));
    if (long_form == 0) {
      // Two output slots per input byte, a backslash's (kept only where the byte is escaped) and
      // the byte's own; the slots kept, in order, say where each output byte comes from.
      const uint64_t own = _pext_u64(kOddBits, kOddBits | _pdep_u64(mask, kEvenBits));
      const __m512i text = _mm512_mask_mov_epi8(w, _cvtu64_mask64(control), letter);
      _mm512_storeu_si512(o, _mm512_mask_expand_epi8(backslashes, _cvtu64_mask64(own), text));
      o += 32 + static_cast<size_t>(__builtin_popcountll(mask));
      i += 32;
      // The output has outgrown the input by the escapes: the room for the rest is asked again.
      if (mask != 0) o = reserve(o, i);
      continue;
    }
    const size_t end = i + 32;
    _mm512_storeu_si512(o, _mm512_loadu_si512(p + i));
    for (uint64_t m = mask; m != 0; m &= m - 1) {
      const size_t at = end - 32 + static_cast<size_t>(__builtin_ctzll(m));
      o = reserve(o + (at - i), at);
      const auto c = static_cast<unsigned char>(p[at]);
      std::memcpy(o, kEscapes.text[c], 8);
      o += kEscapes.length[c];
      i = at + 1;
      _mm512_storeu_si512(o, _mm512_loadu_si512(p + i));
    }
    o += end - i;
    i = end;
  }
  *out = o;
  return i;
}
#endif

// Writes the escaped form of p[0..n), without quotes, at `out` and returns its end. Before each
// escape (or after a block of them), reserve(out, i) is given the input position still to be
// written and returns where to go on writing (the
// buffer may have moved); it must leave room for the rest of the input, one byte, kEscapeOverrun
// bytes and a sixteen-byte block. Every store stays within that room: a block is stored only while
// at least as many input bytes remain, each of which writes at least one output byte, and an
// escape is copied as a fixed eight bytes of which it keeps its own length.
template <class Reserve>
char* escape_body(const char* p, size_t n, char* out, Reserve reserve) {
  size_t i = 0;
#if defined(ZIRM_WIDE_ESCAPES)
  if (has_wide_escapes()) i = escape_blocks_wide(p, n, &out, reserve);
#endif
  auto escape_one = [&] {
    out = reserve(out, i);
    auto c = static_cast<unsigned char>(p[i++]);
    std::memcpy(out, kEscapes.text[c], 8);
    out += kEscapes.length[c];
  };
#if defined(__SSE2__)
  while (n - i >= 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Copied before it is tested: a plain block is then done, and a block with a special byte
    // keeps its plain prefix, the rest being overwritten by what follows.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), w);
    unsigned mask = escape_mask16(w);
    if (mask == 0) {
      i += 16;
      out += 16;
      continue;
    }
    size_t k = static_cast<size_t>(__builtin_ctz(mask));
    i += k;
    out += k;
    escape_one();
  }
#endif
  while (i < n) escape_one();
  return out;
}

constexpr size_t kBlockSlack = 16 + kEscapeOverrun;

// escape_body without its overrun: every byte is written at its own length.
char* escape_exact(const char* p, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    std::memcpy(out, kEscapes.text[c], kEscapes.length[c]);
    out += kEscapes.length[c];
  }
  return out;
}

}  // namespace

void write_escaped_exact(std::string_view s, size_t form_bytes, char* out) {
  out[0] = '"';
  out[form_bytes - 1] = '"';
  // The fast writer may overwrite up to kEscapeOverrun bytes past where it stops; the last few
  // input bytes are written exactly, so that nothing spills past the closing quote.
  const size_t exact_from = s.size() - std::min(s.size(), kEscapeOverrun);
  char* o = escape_body(s.data(), exact_from, out + 1, [](char* at, size_t) { return at; });
  escape_exact(s.data() + exact_from, s.size() - exact_from, o);
}

char* write_escaped_to(std::string_view s, char* out) {
  *out++ = '"';
  out = escape_body(s.data(), s.size(), out, [](char* o, size_t) { return o; });
  *out++ = '"';
  return out;
}

namespace {

// The decimal text of each byte value followed by a comma, and its length: a byte costs one table
// lookup and one four-byte store, of which the next byte's store overwrites what is not kept.
struct ByteTexts {
  char text[256][4]{};
  uint8_t length[256]{};
  constexpr ByteTexts() {
    for (unsigned b = 0; b < 256; ++b) {
      uint8_t n = 0;
      if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) text[b][n++] = static_cast<char>('0' + b / 10 % 10);
      text[b][n++] = static_cast<char>('0' + b % 10);
      text[b][n++] = ',';
      length[b] = n;
    }
  }
};
constexpr ByteTexts kByteTexts;

#if defined(ZIRM_WIDE_ESCAPES)
// Where the 32 bytes of a block go among the 16-bit lanes (low bytes; the high bytes are zeroed),
// for _mm512_maskz_permutexvar_epi8: lane 8L + k holds byte 4L + k for k below four and byte
// 16 + 4L + (k - 4) from four on. The 128-bit unpacks, which pair the lanes of each quarter, then
// lay out the texts of bytes 0 to 15 in order in one vector and those of 16 to 31 in the other.
struct LaneSpread {
  uint8_t index[64]{};
  constexpr LaneSpread() {
    for (int lane = 0; lane < 32; ++lane) {
      const int quarter = lane / 8, k = lane % 8;
      index[2 * lane] = static_cast<uint8_t>(k < 4 ? 4 * quarter + k : 16 + 4 * quarter + k - 4);
    }
  }
};
constexpr LaneSpread kLaneSpread;

// Sixteen bytes at a time where the processor has AVX-512 byte compression: each byte's three
// digits and comma are laid out in a 32-bit lane ("000," plus the digits), and one compress drops
// the leading zeros of all sixteen, so that a block costs a few vector operations instead of
// sixteen dependent table steps. While at least 48 bytes remain, thirty-two go at once: their
// digits are worked out in 16-bit lanes, one vector for all, and the digit pairs ("ht", "u,") are
// unpacked into two vectors of sixteen texts. Each block's stores stay within what the bytes after
// it will write anyway: a block writes 64 bytes from each start, and the texts from there on, at
// least two bytes a byte, reach that far (so sixteen go while at least 32 bytes remain). Returns
// how many bytes it wrote the texts of and advances *out past them.
ZIRM_WIDE_ESCAPES_TARGET size_t write_byte_texts_wide(const unsigned char* p, size_t n, char** out,
                                                      std::string_view ahead) {
  // Each byte's digits as 16-bit products: b / 100 = (b * 656) >> 16 and r / 10 = (r * 6554) >> 16
  // hold for every b below 256 and r below 100.
  char* o = *out;
  size_t i = 0;
  {
    const __m512i c100 = _mm512_set1_epi16(100), c10 = _mm512_set1_epi16(10);
    const __m512i m656 = _mm512_set1_epi16(656), m6554 = _mm512_set1_epi16(6554);
    const __m512i b100 = _mm512_set1_epi8(100), b10 = _mm512_set1_epi8(10);
    // Digits as characters: "ht" (hundreds, tens) and "u," (units, comma) in memory order.
    const __m512i digit_pair = _mm512_set1_epi16(0x3030), unit_comma = _mm512_set1_epi16(0x2c30);
    const __m512i spread = _mm512_loadu_si512(kLaneSpread.index);
    for (; n - i >= 48; i += 32) {
      // One line of the read-ahead every other block, the rate at which it covers `n` bytes.
      if ((i & 63) == 0 && i < ahead.size()) _mm_prefetch(ahead.data() + i, _MM_HINT_T0);
      // The upper half of the register is never read: the spread and the masks take bytes 0-31.
      const __m512i raw =
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
      const __m512i x = _mm512_maskz_permutexvar_epi8(0x5555555555555555ull, spread, raw);
      const __m512i h = _mm512_mulhi_epu16(x, m656);
      const __m512i r = _mm512_sub_epi16(x, _mm512_mullo_epi16(h, c100));
      const __m512i t = _mm512_mulhi_epu16(r, m6554);
      const __m512i u = _mm512_sub_epi16(r, _mm512_mullo_epi16(t, c10));
      const __m512i ht = _mm512_or_si512(_mm512_or_si512(h, _mm512_slli_epi16(t, 8)), digit_pair);
      const __m512i uc = _mm512_or_si512(u, unit_comma);
      // Bit j of each mask is byte j's, in the order of the texts.
      const uint64_t hundreds = _cvtmask64_u64(_mm512_cmpge_epu8_mask(raw, b100));
      const uint64_t tens = _cvtmask64_u64(_mm512_cmpge_epu8_mask(raw, b10));
      const uint64_t keep_first = _pdep_u64(hundreds & 0xffff, 0x1111111111111111ull) |
                                  _pdep_u64(tens & 0xffff, 0x2222222222222222ull) |
                                  0xccccccccccccccccull;
      const uint64_t keep_last = _pdep_u64((hundreds >> 16) & 0xffff, 0x1111111111111111ull) |
                                 _pdep_u64((tens >> 16) & 0xffff, 0x2222222222222222ull) |
                                 0xccccccccccccccccull;
      _mm512_storeu_si512(
          o, _mm512_maskz_compress_epi8(_cvtu64_mask64(keep_first), _mm512_unpacklo_epi16(ht, uc)));
      o += _mm_popcnt_u64(keep_first);
      _mm512_storeu_si512(
          o, _mm512_maskz_compress_epi8(_cvtu64_mask64(keep_last), _mm512_unpackhi_epi16(ht, uc)));
      o += _mm_popcnt_u64(keep_last);
    }
  }
  // The same products in 32-bit lanes, whose upper halves stay zero.
  const __m512i c100 = _mm512_set1_epi32(100), c10 = _mm512_set1_epi32(10);
  const __m512i m656 = _mm512_set1_epi32(656), m6554 = _mm512_set1_epi32(6554);
  const __m512i base = _mm512_set1_epi32(0x2c303030);  // "000," in memory order
  for (; n - i >= 32; i += 16) {
    const __m512i x =
        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    const __m512i h = _mm512_mulhi_epu16(x, m656);
    const __m512i r = _mm512_sub_epi32(x, _mm512_mullo_epi16(h, c100));
    const __m512i t = _mm512_mulhi_epu16(r, m6554);
    const __m512i u = _mm512_sub_epi32(r, _mm512_mullo_epi16(t, c10));
    const __m512i texts = _mm512_add_epi32(
        base,
        _mm512_or_si512(_mm512_or_si512(h, _mm512_slli_epi32(t, 8)), _mm512_slli_epi32(u, 16)));
    // Per lane: the hundreds digit kept from 100, the tens from 10, the units and comma always.
    const uint64_t hundreds = _cvtmask16_u32(_mm512_cmpge_epu32_mask(x, c100));
    const uint64_t tens = _cvtmask16_u32(_mm512_cmpge_epu32_mask(x, c10));
    const uint64_t keep = _pdep_u64(hundreds, 0x1111111111111111ull) |
                          _pdep_u64(tens, 0x2222222222222222ull) | 0xccccccccccccccccull;
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(_cvtu64_mask64(keep), texts));
    o += _mm_popcnt_u64(keep);
  }
  *out = o;
  return i;
}
// The digits beyond one of each byte (one from 10, another from 100), 64 bytes at a time; returns
// how many bytes it counted (a multiple of 64) and adds their digits to *extra.
ZIRM_WIDE_ESCAPES_TARGET size_t count_extra_digits_wide(const unsigned char* p, size_t n,
                                                        size_t* extra) {
  const __m512i c9 = _mm512_set1_epi8(9), c99 = _mm512_set1_epi8(99);
  size_t total = 0;
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m512i w = _mm512_loadu_si512(p + i);
    total += _mm_popcnt_u64(_cvtmask64_u64(_mm512_cmpgt_epu8_mask(w, c9))) +
             _mm_popcnt_u64(_cvtmask64_u64(_mm512_cmpgt_epu8_mask(w, c99)));
  }
  *extra += total;
  return i;
}
#endif

}  // namespace

size_t byte_array_size(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  if (n == 0) return 2;
  // Every byte is at least one digit and a comma (the last one's comma is the closing bracket);
  // values from 10 and from 100 add a digit each.
  size_t extra = 0;
  size_t i = 0;
#if defined(ZIRM_WIDE_ESCAPES)
  if (has_wide_escapes()) i = count_extra_digits_wide(p, n, &extra);
#endif
#if defined(__SSE2__)
  // Compared as signed bytes after flipping the top bit, which orders them as unsigned; each lane
  // gains at most two per block, summed into the wide total at once.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80)), zero = _mm_setzero_si128();
  const __m128i over9 = _mm_set1_epi8(static_cast<char>(9 ^ 0x80)),
                over99 = _mm_set1_epi8(static_cast<char>(99 ^ 0x80));
  __m128i total = zero;
  for (; n - i >= 16; i += 16) {
    const __m128i w = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flip);
    const __m128i minus = _mm_add_epi8(_mm_cmpgt_epi8(w, over9), _mm_cmpgt_epi8(w, over99));
    total = _mm_add_epi64(total, _mm_sad_epu8(_mm_sub_epi8(zero, minus), zero));
  }
  extra += static_cast<size_t>(_mm_cvtsi128_si64(total)) +
           static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
#endif
  for (; i < n; ++i) extra += (p[i] >= 10) + (p[i] >= 100);
  return 2 * n + 1 + extra;
}

char* write_byte_array_to(std::string_view bytes, char* out,
                          [[maybe_unused]] std::string_view read_ahead) {
  *out++ = '[';
  if (bytes.empty()) {
    *out++ = ']';
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
#if defined(ZIRM_WIDE_ESCAPES)
  if (has_wide_escapes()) i = write_byte_texts_wide(p, bytes.size(), &out, read_ahead);
#endif
  for (; i < bytes.size(); ++i) {
    std::memcpy(out, kByteTexts.text[p[i]], 4);
    out += kByteTexts.length[p[i]];
  }
  out[-1] = ']';  // in place of the last comma
  return out;
}

void write_escaped_str(std::string_view s, std::string& str) {
  // One pass: the string is sized for the text unescaped and grown at an escape only when the
  // rest might not fit; it is cut to what was written at the end.
  const size_t n = s.size();
  str.resize(str.size() + n + 2 + kBlockSlack);
  char* base = str.data();
  char* out = base + str.size() - (n + 2 + kBlockSlack);
  *out++ = '"';
  out = escape_body(s.data(), n, out, [&](char* o, size_t i) {
    const size_t d = static_cast<size_t>(o - base);
    if (str.size() - d < (n - i) + 1 + kBlockSlack) {
      str.resize(d + (n - i) + (n - i) / 4 + 64 + kBlockSlack);
      base = str.data();
    }
    return base + d;
  });
  *out++ = '"';
  str.resize(static_cast<size_t>(out - base));
}

void write_f64(double v, std::string& out, ExponentSign sign) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form ("d.ddde±x"), laid out as positional text where
  // that stays short, with an exponent otherwise.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int length = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int e10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e10);
  const int kk = e10 + 1;  // the decimal point sits after kk digits
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    if (sign == ExponentSign::Always && kk > 0) out.push_back('+');
    append_i64(kk - 1, out);
  }
}

void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::U64:
      append_u64(v.as_u64(), out);
      break;
    case Value::Kind::I64:
      append_i64(v.as_i64(), out);
      break;
    case Value::Kind::F64:
      write_f64(v.as_f64(), out);
      break;
    case Value::Kind::String:
      write_escaped_str(v.as_string(), out);
      break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_escaped_str(key, out);
        out.push_back(':');
        write_value(member, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write_value(v, out);
  return out;
}

std::string values_to_text(const std::vector<Value>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    write_value(values[i], out);
  }
  out.push_back(']');
  return out;
}

std::string describe(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64:
      out = "integer `";
      append_u64(v.as_u64(), out);
      break;
    case Value::Kind::I64:
      out = "integer `";
      append_i64(v.as_i64(), out);
      break;
    case Value::Kind::F64:
      out = "floating point `";
      write_f64(v.as_f64(), out);
      break;
    case Value::Kind::String:
      out = "string ";
      append_debug_quoted(v.as_string(), out);
      return out;
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  out.push_back('`');
  return out;
}

}  // namespace zirm::json
