#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/prefault.h"
#include "common/text.h"
#include "common/utf8.h"
#include "json/escape_scan.h"

namespace zirm::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_number(const Value& v) { return describe(v); }

// The byte each one-letter escape stands for; 0 for every other letter.
struct SimpleEscapes {
  char of[256];
  constexpr SimpleEscapes() : of{} {
    of['"'] = '"';
    of['\\'] = '\\';
    of['/'] = '/';
    of['b'] = '\b';
    of['f'] = '\f';
    of['n'] = '\n';
    of['r'] = '\r';
    of['t'] = '\t';
  }
  constexpr char operator[](unsigned char c) const { return of[c]; }
};
constexpr SimpleEscapes kSimpleEscapes;

// The position of the first double quote at or after `i` that no backslash escapes (`i` must not
// be inside an escape), or `n`. Nothing else is checked: the decoder does that.
size_t closing_quote(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
#endif
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const int mask =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    if (p[i] == '"') return i;
    i += p[i] == '\\' ? 2 : 1;
  }
  return n;
}

#if defined(ZIRM_WIDE_ESCAPES)
// For each ASCII byte: itself when it is the letter of a one-letter escape, else 0xff; and what
// that escape stands for.
struct WideEscapes {
  alignas(64) unsigned char letter[128];
  alignas(64) unsigned char value[128];
  constexpr WideEscapes() : letter{}, value{} {
    for (int c = 0; c < 128; ++c) {
      const char v = kSimpleEscapes[static_cast<unsigned char>(c)];
      letter[c] = v != 0 ? static_cast<unsigned char>(c) : 0xff;
      value[c] = static_cast<unsigned char>(v);
    }
  }
};
constexpr WideEscapes kWideEscapes;
constexpr uint64_t kOddBits = 0xaaaaaaaaaaaaaaaa;

// closing_quote, 64 bytes at a time. Whether a block's first byte is escaped is carried over
// as a bit, so that where the next block starts never waits on this one.
ZIRM_WIDE_ESCAPES_TARGET size_t closing_quote_wide(const char* p, size_t i, size_t n) {
  uint64_t carry = 0;
  for (; i < n; i += 64) {
    const size_t size = n - i < 64 ? n - i : 64;
    const uint64_t valid = ~uint64_t{0} >> (64 - size);
    const __m512i w = _mm512_maskz_loadu_epi8(_cvtu64_mask64(valid), p + i);
    // A backslash escaped from the block before starts nothing.
    const uint64_t backslash =
        _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('\\'))) & valid & ~carry;
    const uint64_t quote = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('"'))) & valid;
    // In each run of backslashes the first and every other one after it starts an escape, and
    // the byte after a starting one is escaped.
    const uint64_t code = (((backslash << 1) | kOddBits) - backslash) ^ kOddBits;
    const uint64_t open = quote & ~((code ^ backslash) | carry);
    if (open != 0) return i + static_cast<size_t>(__builtin_ctzll(open));
    carry = (code & backslash) >> 63;
  }
  return n;
}

// From p[i], decodes plain bytes and one-letter escapes into out + *d, 64 input bytes at a time,
// until a byte the caller must see to (the closing quote, a control byte, a \u escape or an
// invalid one, an escape cut by the block's end), the end of the input, or *d reaching `limit`
// (out must have 64 bytes of room past `limit`). Returns where it stopped; sets *high when it
// decoded a byte above 0x7f.
ZIRM_WIDE_ESCAPES_TARGET size_t decode_wide(const char* p, size_t i, size_t n, char* out, size_t* d,
                                            size_t limit, bool* high) {
  const __m512i letters_low = _mm512_load_si512(kWideEscapes.letter);
  const __m512i letters_high = _mm512_load_si512(kWideEscapes.letter + 64);
  const __m512i values_low = _mm512_load_si512(kWideEscapes.value);
  const __m512i values_high = _mm512_load_si512(kWideEscapes.value + 64);
  uint64_t tops = 0;
  size_t written = *d;
  while (i < n && written < limit) {
    const size_t size = n - i < 64 ? n - i : 64;
    const uint64_t valid = ~uint64_t{0} >> (64 - size);
    const __m512i w = _mm512_maskz_loadu_epi8(_cvtu64_mask64(valid), p + i);
    const uint64_t top = _cvtmask64_u64(_mm512_movepi8_mask(w)) & valid;
    const uint64_t backslash =
        _cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('\\'))) & valid;
    const uint64_t special = (_cvtmask64_u64(_mm512_cmpeq_epi8_mask(w, _mm512_set1_epi8('"'))) |
                              _cvtmask64_u64(_mm512_cmple_epu8_mask(w, _mm512_set1_epi8(0x1f)))) &
                             valid;
    const uint64_t simple = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(
                                _mm512_permutex2var_epi8(letters_low, w, letters_high), w)) &
                            ~top;
    const uint64_t code = (((backslash << 1) | kOddBits) - backslash) ^ kOddBits;
    const uint64_t starts = code & backslash;
    const uint64_t escaped = (code ^ backslash) & valid;
    // Where the caller takes over: a quote or control byte not escaped, the backslash of an
    // escape that is not one letter standing for one byte, or one whose letter is past the block.
    const uint64_t stop =
        (special & ~escaped) | ((escaped & ~simple) >> 1) | (starts & (uint64_t{1} << (size - 1)));
    const uint64_t before = stop != 0 ? (uint64_t{1} << __builtin_ctzll(stop)) - 1 : valid;
    // Each escaped letter becomes what it stands for, and the backslashes before them go.
    const __m512i decoded = _mm512_mask_blend_epi8(
        _cvtu64_mask64(escaped), w, _mm512_permutex2var_epi8(values_low, w, values_high));
    const uint64_t keep = before & ~starts;
    _mm512_storeu_si512(out + written, _mm512_maskz_compress_epi8(_cvtu64_mask64(keep), decoded));
    written += static_cast<size_t>(__builtin_popcountll(keep));
    tops |= top & before;
    if (stop != 0) {
      i += static_cast<size_t>(__builtin_ctzll(stop));
      break;
    }
    i += size;
  }
  *d = written;
  if (tops != 0) *high = true;
  return i;
}
#endif

}  // namespace

int NameSet::find(std::string_view name) const {
  for (size_t i = 0; i < count; ++i) {
    if (names[i].size() == name.size() && names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Errors

Error error_at(std::string_view s, size_t i, std::string message) {
  size_t start_of_line = 0;
  uint64_t line = 1;
  for (size_t k = 0; k < i; ++k) {
    if (s[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return Error{std::move(message), line, i - start_of_line};
}

Error Reader::error_here(std::string message) const { return error_at(s_, i_, std::move(message)); }

Error Reader::peek_error(std::string message) const {
  return error_at(s_, std::min(s_.size(), i_ + 1), std::move(message));
}

void Reader::fix(Error& e) const {
  if (e.line == 0) {
    Error positioned = error_at(s_, i_, {});
    e.line = positioned.line;
    e.column = positioned.column;
  }
}

Error Reader::invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found);
  m += ", expected ";
  m.append(expected);
  return custom(std::move(m));
}

Error Reader::invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found);
  m += ", expected ";
  m.append(expected);
  return custom(std::move(m));
}

Error Reader::over_cap(size_t max) {
  std::string m = "string longer than ";
  append_u64(max, m);
  m += " bytes";
  Error e = custom(std::move(m));
  e.kind = Error::Kind::OverCap;
  return e;
}

Error Reader::invalid_length(size_t n, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(n, m);
  m += ", expected ";
  m.append(expected);
  return custom(std::move(m));
}

// ---------------------------------------------------------------------------------------------
// Scalars

int Reader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (is_json_space(c)) {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

JStatus Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return err(error_here("EOF while parsing a value"));
    if (s_[i_++] != expected) return err(error_here("expected ident"));
  }
  return Unit{};
}

// After "\\u": four hex digits, and for a leading surrogate the "\\u" and four digits of its
// trailing one; `*cp` is the code point they stand for.
JStatus Reader::hex_escape(uint32_t* cp) {
  const size_t n = s_.size();
  auto hex4 = [&](uint32_t* v) -> JStatus {
    if (i_ + 4 > n) {
      i_ = n;
      return err(error_here("EOF while parsing a string"));
    }
    uint32_t acc = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      if (h < 0) ok = false;
      acc = (acc << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return err(error_here("invalid escape"));
    *v = acc;
    return Unit{};
  };
  uint32_t u;
  ZIRM_TRY(hex4(&u));
  if (u >= 0xdc00 && u <= 0xdfff) return err(error_here("lone leading surrogate in hex escape"));
  if (u < 0xd800 || u > 0xdbff) {
    *cp = u;
    return Unit{};
  }
  for (char want : {'\\', 'u'}) {
    if (i_ == n) return err(error_here("EOF while parsing a string"));
    if (s_[i_] != want) {
      ++i_;
      return err(error_here("unexpected end of hex escape"));
    }
    ++i_;
  }
  uint32_t lo;
  ZIRM_TRY(hex4(&lo));
  if (lo < 0xdc00 || lo > 0xdfff) return err(error_here("lone leading surrogate in hex escape"));
  *cp = (((u - 0xd800) << 10) | (lo - 0xdc00)) + 0x10000;
  return Unit{};
}

namespace {

// The text is decoded into a small stage, kept at least kStrRoom bytes ahead of what was written so
// that a whole block (or any one escape) can be stored before it is looked at, and moved to the
// string whenever the stage fills: the string is allocated once for a short text and once, to the
// bytes before its closing quote (which decoding can only shrink), for a long one, and is never
// written but by what it holds.
constexpr size_t kStrRoom = 64;
constexpr size_t kStrStage = 4096;  // writing may start anywhere below this

// The stage's `staged` bytes to `out`; false when they would take it past `cap`. The first time,
// `out` gets room for them and for the `rest_size` bytes at `rest` up to the closing quote (which
// decoding can only shrink), up to the cap. Called once per stage of text, so it stays out of the
// decoding loop, which flushes at four places; it takes values rather than the loop's state, whose
// address it would take, and no more of them than go in registers.
[[gnu::noinline]] bool move_stage(std::string& out, const char* stage, size_t staged,
                                  const char* rest, size_t rest_size, size_t cap) {
  if (out.size() + staged > cap) return false;
  if (out.empty()) {
#if defined(ZIRM_WIDE_ESCAPES)
    const size_t end = has_wide_escapes() ? closing_quote_wide(rest, 0, rest_size)
                                          : closing_quote(rest, 0, rest_size);
#else
    const size_t end = closing_quote(rest, 0, rest_size);
#endif
    const size_t size = std::min(staged + end, cap);
    out.reserve(size);
    prefault_for_writing(out.data(), size);
  }
  out.append(stage, staged);
  return true;
}

}  // namespace

// The locals of parse_str_body's loop. Plain runs between escapes are short in prose, so the scan,
// the copy and the escape step share one loop instead of calling out per run: each step takes
// this state by reference and is inlined, so that its fields stay the loop's registers.
// Nothing takes the address of a field, which would keep the whole state in memory.
struct Reader::StrBody {
  const char* p;
  size_t n;
  size_t i;  // the next input byte
  char* stage;
  size_t d;  // the stage's bytes, not yet moved to the string
  size_t cap;
  bool ascii;  // until a byte above 0x7f is seen; only then is the text checked as UTF-8
#if defined(ZIRM_WIDE_ESCAPES)
  bool wide;
#endif

  // The stage's bytes to the string; false for a string that would grow past the cap. Small
  // enough to be inlined unasked: forcing it here moves GCC's inlining budget off the status
  // check after hex_escape, which then costs a call per \\u escape.
  bool flush(std::string& out) {
    if (!move_stage(out, stage, d, p + i, n - i, cap)) return false;
    d = 0;
    return true;
  }

  // After "\\": puts the byte a one-letter escape stands for in the stage (whose room must be
  // free), or returns false for any other `letter`. A table rather than a switch: which escape
  // comes next is as random as the text.
  [[gnu::always_inline]] bool one_letter_escape(char letter) {
    const char simple = kSimpleEscapes[static_cast<unsigned char>(letter)];
    if (simple == 0) return false;
    stage[d++] = simple;
    return true;
  }

  // A \\u escape's code point to the stage (whose room holds any).
  [[gnu::always_inline]] void put_code_point(uint32_t cp) { d += put_utf8(cp, stage + d); }

  // Copies plain bytes to the stage up to the next byte the loop must see to (a quote, a
  // backslash, a control byte) or the end of the input; the 64-byte steps also decode the
  // one-letter escapes on the way. False for a string over the cap.
  [[gnu::always_inline]] bool copy_plain_run(std::string& out) {
#if defined(ZIRM_WIDE_ESCAPES)
    if (wide) {
      bool high = false;
      size_t written = d;  // its own, so that the state's fields never have their address taken
      for (;;) {
        i = decode_wide(p, i, n, stage, &written, kStrStage, &high);
        d = written;
        if (d < kStrStage) break;
        if (!flush(out)) return false;
        written = d;
      }
      ascii &= !high;
    } else  // the sixteen-byte steps, for other processors
#endif
    {
#if defined(__SSE2__)
      while (n - i >= 16) {
        if (d >= kStrStage && !flush(out)) return false;
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(stage + d), w);
        ascii &= _mm_movemask_epi8(w) == 0;
        unsigned mask = escape_mask16(w);
        if (mask != 0) {
          size_t k = static_cast<size_t>(__builtin_ctz(mask));
          i += k;
          d += k;
          break;
        }
        i += 16;
        d += 16;
      }
#endif
    }
    while (i < n) {
      auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      if (d >= kStrStage && !flush(out)) return false;
      ascii &= c < 0x80;
      stage[d++] = static_cast<char>(c);
      ++i;
    }
    return true;
  }
};

// After the closing quote: the string, whole and checked.
[[gnu::always_inline]] inline JResult<std::string> Reader::end_str_body(StrBody& s,
                                                                        std::string& out,
                                                                        bool* over_cap) {
  i_ = s.i;
  if (out.empty()) {
    out.assign(s.stage, s.d);
  } else {
    out.append(s.stage, s.d);
  }
  if (!s.ascii && !known_utf8_ && !is_utf8(out))
    return err(error_here("invalid unicode code point"));
  if (out.size() > s.cap) {
    *over_cap = true;
    return std::string();
  }
  return std::move(out);
}

// Over the cap: nothing of the string is kept, but the whole of it is still checked.
JResult<std::string> Reader::skip_str_body(std::string& out, size_t start, bool* over_cap) {
  out = std::string();
  i_ = start;
  ZIRM_TRY(check_str_body());
  *over_cap = true;
  return std::string();
}

JResult<std::string> Reader::parse_str_body(size_t cap, bool* over_cap) {
  const size_t start = i_;
  char stage[kStrStage + kStrRoom];
#if defined(ZIRM_WIDE_ESCAPES)
  StrBody s{s_.data(), s_.size(), i_, stage, 0, cap, true, has_wide_escapes()};
#else
  StrBody s{s_.data(), s_.size(), i_, stage, 0, cap, true};
#endif
  std::string out;
  for (;;) {
    if (!s.copy_plain_run(out)) return skip_str_body(out, start, over_cap);
    if (s.i == s.n) {
      i_ = s.n;
      return err(error_here("EOF while parsing a string"));
    }
    const auto c = static_cast<unsigned char>(s.p[s.i++]);
    if (c == '"') return end_str_body(s, out, over_cap);
    i_ = s.i;
    if (c != '\\')
      return err(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (s.i == s.n) return err(error_here("EOF while parsing a string"));
    if (s.d >= kStrStage && !s.flush(out)) return skip_str_body(out, start, over_cap);
    const char letter = s.p[s.i++];
    i_ = s.i;
    if (s.one_letter_escape(letter)) continue;
    // Only a \\u escape makes a status, hex_escape's own: destroying one is a call.
    if (letter != 'u') return err(error_here("invalid escape"));
    uint32_t cp;
    ZIRM_TRY(hex_escape(&cp));
    s.put_code_point(cp);
    s.i = i_;
  }
}

// A string over the cap is read again from its start without keeping anything, with the same
// failures at the same positions as parse_str_body. The UTF-8 check is made on each run of bytes
// between escapes instead of on the whole decoded text; it is the same check, since what an
// escape stands for is always whole characters, which neither complete nor break a run's own.
JStatus Reader::check_str_body() {
  const char* p = s_.data();
  const size_t n = s_.size();
  size_t i = i_;
  bool utf8 = true;
  size_t run = i;  // where the current run of plain bytes starts
  bool ascii = true;
  for (;;) {
#if defined(__SSE2__)
    while (n - i >= 16) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      ascii &= _mm_movemask_epi8(w) == 0;
      unsigned mask = escape_mask16(w);
      if (mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(mask));
        break;
      }
      i += 16;
    }
#endif
    while (i < n) {
      auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ascii &= c < 0x80;
      ++i;
    }
    if (i == n) {
      i_ = n;
      return err(error_here("EOF while parsing a string"));
    }
    if (!ascii && utf8) utf8 = is_utf8(std::string_view(p + run, i - run));
    ascii = true;
    auto c = static_cast<unsigned char>(p[i]);
    ++i;
    i_ = i;
    if (c == '"') {
      if (!utf8) return err(error_here("invalid unicode code point"));
      return Unit{};
    }
    if (c != '\\')
      return err(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (i == n) return err(error_here("EOF while parsing a string"));
    char e = p[i++];
    i_ = i;
    if (kSimpleEscapes[static_cast<unsigned char>(e)] == 0) {
      if (e != 'u') return err(error_here("invalid escape"));
      uint32_t cp;
      ZIRM_TRY(hex_escape(&cp));
      i = i_;
    }
    run = i;
  }
}

// Reads a number at '-' or a digit with the system's lexical rules. Integers that fit stay exact;
// everything else becomes a finite float ("number out of range" when it would not be finite).
JStatus Reader::parse_number(bool /*want_value*/, Value* out) {
  const size_t n = s_.size();
  const size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= n) return err(error_here("EOF while parsing a value"));
  char first = s_[i_++];
  if (first == '0') {
    if (is_digit(peek())) return err(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return err(error_here("invalid number"));
  }
  const size_t int_end = i_;
  bool is_float = false;
  if (peek() == '.') {
    ++i_;
    is_float = true;
    if (!is_digit(peek())) {
      return err(peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number"));
    }
    while (is_digit(peek())) ++i_;
  }
  const size_t frac_end = i_;
  int64_t explicit_exp = 0;
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    is_float = true;
    bool exp_negative = false;
    if (peek() == '+' || peek() == '-') {
      exp_negative = peek() == '-';
      ++i_;
    }
    if (!is_digit(peek())) {
      if (i_ < n) ++i_;
      return err(error_here("invalid number"));
    }
    while (is_digit(peek())) {
      if (explicit_exp < 100000000) explicit_exp = explicit_exp * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (exp_negative) explicit_exp = -explicit_exp;
  }
  const char* digits_begin = s_.data() + start + (negative ? 1 : 0);
  if (!is_float) {
    uint64_t mag = 0;
    auto r = std::from_chars(digits_begin, s_.data() + int_end, mag);
    if (r.ec == std::errc()) {
      if (!negative) {
        *out = Value(mag);
        return Unit{};
      }
      if (mag != 0 && mag <= (uint64_t{1} << 63)) {
        *out = Value(static_cast<int64_t>(0 - mag));
        return Unit{};
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow reads as zero. Which one it was follows from where the first
    // significant digit sits.
    int64_t magnitude = explicit_exp;
    size_t k = start + (negative ? 1 : 0);
    while (k < int_end && s_[k] == '0') ++k;
    if (k < int_end) {
      magnitude += static_cast<int64_t>(int_end - k);
    } else {
      size_t z = int_end + 1;
      while (z < frac_end && s_[z] == '0') ++z;
      magnitude -= static_cast<int64_t>(z - int_end - 1);
    }
    if (magnitude > 0) return err(error_here("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return err(error_here("number out of range"));
  }
  *out = Value(d);
  return Unit{};
}

Error Reader::peek_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n': {
      eat();
      auto s = parse_ident("ull");
      if (!s.ok()) return std::move(s).error();
      found = "null";
      break;
    }
    case 't': {
      eat();
      auto s = parse_ident("rue");
      if (!s.ok()) return std::move(s).error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      auto s = parse_ident("alse");
      if (!s.ok()) return std::move(s).error();
      found = "boolean `false`";
      break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Value v;
      auto s = parse_number(true, &v);
      if (!s.ok()) return std::move(s).error();
      found = describe_number(v);
      break;
    }
    case '"': {
      eat();
      auto s = parse_str_body();
      if (!s.ok()) return std::move(s).error();
      found = "string ";
      append_debug_quoted(s.value(), found);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return peek_error("expected value");
  }
  Error e = invalid_type(found, expected);
  fix(e);
  return e;
}

JResult<std::string> Reader::read_string(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != '"') return err(peek_invalid_type(expected));
  eat();
  auto s = parse_str_body();
  if (!s.ok()) fix(s.error());
  return s;
}

JResult<uint64_t> Reader::read_u64() {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != '-' && !is_digit(c)) return err(peek_invalid_type("u64"));
  Value v;
  ZIRM_TRY(parse_number(true, &v));
  Error e;
  switch (v.kind()) {
    case Value::Kind::U64:
      return v.as_u64();
    case Value::Kind::I64:
      e = invalid_value(describe(v), "u64");
      break;
    default:
      e = invalid_type(describe(v), "u64");
      break;
  }
  fix(e);
  return err(std::move(e));
}

JResult<uint32_t> Reader::read_u32() {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != '-' && !is_digit(c)) return err(peek_invalid_type("u32"));
  Value v;
  ZIRM_TRY(parse_number(true, &v));
  Error e;
  switch (v.kind()) {
    case Value::Kind::U64:
      if (v.as_u64() <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(v.as_u64());
      e = invalid_value(describe(v), "u32");
      break;
    case Value::Kind::I64:
      e = invalid_value(describe(v), "u32");
      break;
    default:
      e = invalid_type(describe(v), "u32");
      break;
  }
  fix(e);
  return err(std::move(e));
}

JResult<bool> Reader::read_bool() {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != 't' && c != 'f') return err(peek_invalid_type("a boolean"));
  ZIRM_ASSIGN_OR_RETURN(Value v, read_value());
  return v.as_bool();
}

JResult<double> Reader::read_f64() {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != '-' && !is_digit(c)) return err(peek_invalid_type("f64"));
  Value v;
  ZIRM_TRY(parse_number(true, &v));
  switch (v.kind()) {
    case Value::Kind::U64:
      return static_cast<double>(v.as_u64());
    case Value::Kind::I64:
      return static_cast<double>(v.as_i64());
    default:
      return v.as_f64();
  }
}

JStatus Reader::read_unit() {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != 'n') return err(peek_invalid_type("unit"));
  eat();
  auto s = parse_ident("ull");
  if (!s.ok()) fix(s.error());
  return s;
}

JStatus Reader::end() {
  if (skip_ws() >= 0) return err(peek_error("trailing characters"));
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Compound values

JStatus Reader::enter() {
  if (--remaining_depth_ == 0) return err(peek_error("recursion limit exceeded"));
  return Unit{};
}

JResult<bool> Reader::next_element(bool* first) {
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !*first) {
    eat();
    c = skip_ws();
  } else if (c < 0) {
    return err(peek_error("EOF while parsing a list"));
  } else if (*first) {
    *first = false;
  } else {
    return err(peek_error("expected `,` or `]`"));
  }
  if (c == ']') return err(peek_error("trailing comma"));
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  return true;
}

JResult<bool> Reader::next_key(bool* first, std::string* key, bool* over_cap) {
  int c = skip_ws();
  if (c == '}') return false;
  if (c == ',' && !*first) {
    eat();
    c = skip_ws();
  } else if (c < 0) {
    return err(peek_error("EOF while parsing an object"));
  } else if (*first) {
    *first = false;
  } else {
    return err(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    eat();
    ZIRM_ASSIGN_OR_RETURN(
        *key, over_cap != nullptr ? parse_str_body(max_string_, over_cap) : parse_str_body());
    return true;
  }
  if (c == '}') return err(peek_error("trailing comma"));
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  return err(peek_error("key must be a string"));
}

JStatus Reader::object_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return Unit{};
  }
  if (c < 0) return err(peek_error("EOF while parsing an object"));
  return err(peek_error("expected `:`"));
}

JStatus Reader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return Unit{};
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') return err(peek_error("trailing comma"));
    return err(peek_error("trailing characters"));
  }
  if (c < 0) return err(peek_error("EOF while parsing a list"));
  return err(peek_error("trailing characters"));
}

JStatus Reader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return Unit{};
  }
  if (c == ',') return err(peek_error("trailing comma"));
  if (c < 0) return err(peek_error("EOF while parsing an object"));
  return err(peek_error("trailing characters"));
}

namespace {
// The outcome of a compound read: the first failure of its body, else the failure of closing it;
// a failure without a position takes the position reached after the close was attempted.
JStatus close_compound(Reader& r, JStatus body, JStatus closed) {
  if (!body.ok()) {
    r.fix(body.error());
    return body;
  }
  if (!closed.ok()) {
    r.fix(closed.error());
    return closed;
  }
  return Unit{};
}
}  // namespace

JStatus Reader::read_seq(std::string_view expecting, FunctionRef<JStatus(size_t)> element) {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != '[') return err(peek_invalid_type(expecting));
  ZIRM_TRY(enter());
  eat();
  JStatus body = Unit{};
  bool first = true;
  for (size_t index = 0;; ++index) {
    auto more = next_element(&first);
    if (!more.ok()) {
      body = err(std::move(more).error());
      break;
    }
    if (!more.value()) break;
    body = element(index);
    if (!body.ok()) break;
  }
  leave();
  JStatus closed = end_seq();
  return close_compound(*this, std::move(body), std::move(closed));
}

JResult<uint64_t> Reader::read_struct(const StructShape& shape,
                                      FunctionRef<JStatus(size_t)> field) {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != '[' && c != '{') return err(peek_invalid_type(shape.expecting));
  ZIRM_TRY(enter());
  eat();
  uint64_t seen = 0;
  JStatus body = Unit{};
  bool first = true;
  if (c == '[') {
    for (size_t i = 0; i < shape.fields.count && body.ok(); ++i) {
      auto more = next_element(&first);
      if (!more.ok()) {
        body = err(std::move(more).error());
      } else if (!more.value()) {
        if (!(shape.optional_mask >> i & 1)) body = err(invalid_length(i, shape.length_text));
      } else {
        body = field(i);
        seen |= uint64_t{1} << i;
      }
    }
  } else {
    std::string key;
    while (body.ok()) {
      auto more = next_key(&first, &key);
      if (!more.ok()) {
        body = err(std::move(more).error());
        break;
      }
      if (!more.value()) break;
      int idx = shape.fields.find(key);
      if (idx < 0) {
        if (!shape.skip_unknown) {
          body = err(custom("unknown field `" + key + "`, expected " +
                            expected_names(shape.fields.names, shape.fields.count)));
          break;
        }
        body = object_colon();
        if (body.ok()) body = shape.skip_any_depth ? skip_any_depth() : skip_value();
        continue;
      }
      uint64_t bit = uint64_t{1} << idx;
      if (seen & bit) {
        body = err(custom("duplicate field `" + key + "`"));
        break;
      }
      body = object_colon();
      if (body.ok()) body = field(static_cast<size_t>(idx));
      seen |= bit;
    }
    if (body.ok()) {
      for (size_t i = 0; i < shape.fields.count; ++i) {
        if (!(seen >> i & 1) && !(shape.optional_mask >> i & 1)) {
          body = err(custom("missing field `" + std::string(shape.fields.names[i]) + "`"));
          break;
        }
      }
    }
  }
  leave();
  JStatus closed = c == '[' ? end_seq() : end_map();
  ZIRM_TRY(close_compound(*this, std::move(body), std::move(closed)));
  return seen;
}

JResult<size_t> Reader::read_enum(const NameSet& variants,
                                  FunctionRef<JStatus(size_t, EnumForm)> content) {
  int c = skip_ws();
  if (c < 0) return err(peek_error("EOF while parsing a value"));
  if (c != '{' && c != '"') return err(peek_error("expected value"));
  const bool object_form = c == '{';
  if (object_form) {
    ZIRM_TRY(enter());
    eat();
  }
  ZIRM_ASSIGN_OR_RETURN(std::string name, read_string("variant identifier"));
  int idx = variants.find(name);
  if (idx < 0) {
    Error e = custom("unknown variant `" + name + "`, expected " +
                     expected_names(variants.names, variants.count));
    fix(e);
    return err(std::move(e));
  }
  if (!object_form) {
    ZIRM_TRY(content(static_cast<size_t>(idx), EnumForm::Name));
    return static_cast<size_t>(idx);
  }
  ZIRM_TRY(object_colon());
  ZIRM_TRY(content(static_cast<size_t>(idx), EnumForm::Object));
  leave();
  c = skip_ws();
  if (c == '}') {
    eat();
    return static_cast<size_t>(idx);
  }
  if (c < 0) return err(error_here("EOF while parsing an object"));
  return err(error_here("expected value"));
}

JResult<size_t> Reader::read_unit_enum(const NameSet& variants) {
  return read_enum(variants, [this](size_t, EnumForm form) -> JStatus {
    if (form == EnumForm::Object) return read_unit();
    return Unit{};
  });
}

JResult<Value> Reader::read_value() {
  auto v = read_value_inner();
  if (!v.ok()) fix(v.error());
  return v;
}

JResult<Value> Reader::read_value_inner() {
  int c = skip_ws();
  switch (c) {
    case -1:
      return err(peek_error("EOF while parsing a value"));
    case 'n':
      eat();
      ZIRM_TRY(parse_ident("ull"));
      return Value();
    case 't':
      eat();
      ZIRM_TRY(parse_ident("rue"));
      return Value(true);
    case 'f':
      eat();
      ZIRM_TRY(parse_ident("alse"));
      return Value(false);
    case '"': {
      eat();
      bool over = false;
      ZIRM_ASSIGN_OR_RETURN(std::string s, parse_str_body(max_string_, &over));
      over_cap_strings_ += over;
      return Value(std::move(s));
    }
    case '[':
      return read_array_value();
    case '{':
      return read_object_value();
    default:
      if (c == '-' || is_digit(c)) {
        Value v;
        ZIRM_TRY(parse_number(true, &v));
        return v;
      }
      return err(peek_error("expected value"));
  }
}

JResult<Value> Reader::read_array_value() {
  ZIRM_TRY(enter());
  eat();
  Array items;
  JStatus body = Unit{};
  bool first = true;
  for (;;) {
    auto more = next_element(&first);
    if (!more.ok()) {
      body = err(std::move(more).error());
      break;
    }
    if (!more.value()) break;
    auto item = read_value();
    if (!item.ok()) {
      body = err(std::move(item).error());
      break;
    }
    items.push_back(std::move(item).value());
  }
  leave();
  JStatus closed = end_seq();
  ZIRM_TRY(close_compound(*this, std::move(body), std::move(closed)));
  return Value(std::move(items));
}

namespace {
// Members holding strings over the cap, and how many: a later member of the same key drops them.
using OverCapMembers = std::vector<std::pair<std::string, size_t>>;

// Records that the member `key` (just placed, `replaced` when it took the place of an earlier one)
// holds `held` strings over the cap, and takes the replaced member's out of `count`.
inline void note_over_cap_member(OverCapMembers& noted, const std::string& key, bool replaced,
                                 size_t held, size_t& count) {
  if (!replaced && held == 0) return;
  auto at = std::find_if(noted.begin(), noted.end(), [&](const auto& m) { return m.first == key; });
  if (at != noted.end()) {
    count -= at->second;  // the replaced member's
    at->second = held;
  } else if (held != 0) {
    noted.emplace_back(key, held);
  }
}
}  // namespace

JResult<Value> Reader::read_object_value() {
  ZIRM_TRY(enter());
  eat();
  Object members;
  JStatus body = Unit{};
  bool first = true;
  std::string key;
  // A key over the cap stays with the object whatever follows, so it is never dropped.
  OverCapMembers over_cap_members;
  for (;;) {
    bool key_over = false;
    auto more = next_key(&first, &key, &key_over);
    if (!more.ok()) {
      body = err(std::move(more).error());
      break;
    }
    if (!more.value()) break;
    over_cap_strings_ += key_over;
    body = object_colon();
    if (!body.ok()) break;
    const size_t before = over_cap_strings_;
    auto member = read_value();
    if (!member.ok()) {
      body = err(std::move(member).error());
      break;
    }
    const size_t held = over_cap_strings_ - before;
    const auto placed = members.insert_or_assign(std::move(key), std::move(member).value());
    note_over_cap_member(over_cap_members, placed.first->first, !placed.second, held,
                         over_cap_strings_);
  }
  leave();
  JStatus closed = end_map();
  ZIRM_TRY(close_compound(*this, std::move(body), std::move(closed)));
  return Value(std::move(members));
}

JStatus Reader::skip_value() {
  // Skipped members are rare and small; reading them as values keeps one set of syntax rules.
  // Nothing of them is kept, so no string in them counts as over the cap.
  const size_t over = over_cap_strings_;
  auto v = read_value();
  over_cap_strings_ = over;
  if (!v.ok()) return err(std::move(v).error());
  return Unit{};
}

JStatus Reader::skip_any_depth() {
  // The arrays ('[') and objects ('{') open around the current position, innermost last: one byte
  // per level, so the depth costs memory in proportion to the input and nothing else.
  std::string open;
  bool first = false;  // the innermost compound has had no member yet
  for (;;) {
    const int c = skip_ws();
    switch (c) {
      case -1:
        return err(peek_error("EOF while parsing a value"));
      case '[':
      case '{':
        eat();
        open.push_back(static_cast<char>(c));
        first = true;
        break;
      case '"':
        eat();
        ZIRM_TRY(check_str_body());
        break;
      case 'n':
        eat();
        ZIRM_TRY(parse_ident("ull"));
        break;
      case 't':
        eat();
        ZIRM_TRY(parse_ident("rue"));
        break;
      case 'f':
        eat();
        ZIRM_TRY(parse_ident("alse"));
        break;
      default: {
        if (c != '-' && !is_digit(c)) return err(peek_error("expected value"));
        Value number;
        ZIRM_TRY(parse_number(true, &number));
        break;
      }
    }
    // On to the next value to read, closing every compound that ends here.
    for (;;) {
      if (open.empty()) return Unit{};
      if (open.back() == '[') {
        ZIRM_ASSIGN_OR_RETURN(bool more, next_element(&first));
        if (more) break;
        ZIRM_TRY(end_seq());
      } else {
        std::string key;
        ZIRM_ASSIGN_OR_RETURN(bool more, next_key(&first, &key));
        if (more) {
          ZIRM_TRY(object_colon());
          break;
        }
        ZIRM_TRY(end_map());
      }
      open.pop_back();
      first = false;  // the enclosing compound has at least this member
    }
  }
}

JResult<std::vector<Value>> read_value_array(std::string_view text, size_t max_string) {
  return read_whole<std::vector<Value>>(
      text,
      [](Reader& r) -> JResult<std::vector<Value>> {
        std::vector<Value> items;
        ZIRM_TRY(r.read_seq("a sequence", [&](size_t) -> JStatus {
          ZIRM_ASSIGN_OR_RETURN(Value v, r.read_value());
          items.push_back(std::move(v));
          return Unit{};
        }));
        return items;
      },
      max_string);
}

}  // namespace zirm::json

namespace zirm::json {

namespace {

size_t skip_spaces(std::string_view text, size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// The position after the string whose opening quote is at `i`: the first quote not escaped by an
// odd run of backslashes. SIZE_MAX when none closes it.
size_t string_end(std::string_view text, size_t i) {
  for (size_t from = i + 1;;) {
    size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) return SIZE_MAX;
    size_t slashes = 0;
    while (quote - slashes > i + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// The position after the element starting at `i`, by its brackets and quotes; SIZE_MAX when the
// text ends first or the brackets do not pair.
size_t element_end(std::string_view text, size_t i) {
  if (text[i] == '"') return string_end(text, i);
  if (text[i] != '[' && text[i] != '{') {
    while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
           !is_json_space(text[i]))
      ++i;
    return i;
  }
  std::string open;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == SIZE_MAX) return SIZE_MAX;
      continue;
    }
    if (c == '[' || c == '{') {
      open.push_back(c == '[' ? ']' : '}');
    } else if (c == ']' || c == '}') {
      if (open.empty() || open.back() != c) return SIZE_MAX;
      open.pop_back();
      if (open.empty()) return i + 1;
    }
    ++i;
  }
  return SIZE_MAX;
}

}  // namespace

std::optional<std::vector<std::pair<size_t, size_t>>> split_array(std::string_view text) {
  size_t i = skip_spaces(text, 0);
  if (i == text.size() || text[i] != '[') return std::nullopt;
  i = skip_spaces(text, i + 1);
  std::vector<std::pair<size_t, size_t>> out;
  if (i < text.size() && text[i] == ']') {
    i = skip_spaces(text, i + 1);
  } else {
    for (;;) {
      if (i == text.size()) return std::nullopt;
      size_t end = element_end(text, i);
      if (end == SIZE_MAX || end == i) return std::nullopt;
      out.emplace_back(i, end);
      i = skip_spaces(text, end);
      if (i == text.size()) return std::nullopt;
      if (text[i] == ']') {
        i = skip_spaces(text, i + 1);
        break;
      }
      if (text[i] != ',') return std::nullopt;
      i = skip_spaces(text, i + 1);
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace zirm::json
