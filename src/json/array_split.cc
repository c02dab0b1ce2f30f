// Reading a long JSON array on several threads: its elements are found by a quick scan that only
// follows strings and brackets, then each thread reads a run of them with the strict reader. The
// scan validates nothing; the strict reads do, and any doubt sends the text to the one-go reader,
// which also gives the error its exact position.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/parallel.h"
#include "json/reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zirm::json {

namespace {

// One 64-byte block's bytes of interest, one bit per byte.
struct BlockMasks {
  uint64_t quote, backslash, open, close, comma;
};

BlockMasks block_masks(const char* p) {
  BlockMasks m{};
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(',');
  // '[' and '{', ']' and '}' differ only in bit 0x20.
  const __m128i lower = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int k = 0; k < 4; ++k) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(w, lower);
    auto bits = [&](__m128i eq) { return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << (16 * k); };
    m.quote |= bits(_mm_cmpeq_epi8(w, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(w, backslash));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
    m.comma |= bits(_mm_cmpeq_epi8(w, comma));
  }
#else
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    const char c = p[k];
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == '[' || c == '{') m.open |= bit;
    if (c == ']' || c == '}') m.close |= bit;
    if (c == ',') m.comma |= bit;
  }
#endif
  return m;
}

// Bit i set when an odd number of bits at or below i are set in x.
uint64_t prefix_xor(uint64_t x) {
  for (int shift = 1; shift < 64; shift <<= 1) x ^= x << shift;
  return x;
}

// The bytes escaped by a backslash: the byte after every backslash that is not itself escaped.
// `carry` says whether the previous block's last byte was such a backslash, and is updated.
uint64_t escaped_bytes(uint64_t backslash, uint64_t& carry) {
  const uint64_t first_escaped = carry;
  backslash &= ~first_escaped;  // an escaped backslash starts nothing
  const uint64_t follows = (backslash << 1) | first_escaped;
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  // A run of backslashes escapes the byte after it when the run is odd: runs starting on odd bits
  // are found by adding their start to the run and seeing where the carry lands.
  const uint64_t odd_starts = backslash & ~kEven & ~follows;
  uint64_t from_odd;
  carry = __builtin_add_overflow(odd_starts, backslash, &from_odd) ? 1 : 0;
  const uint64_t invert = from_odd << 1;
  return (kEven ^ invert) & follows;
}

}  // namespace

// Strings are followed 64 bytes at a time, as bit masks, so that only brackets and commas outside
// strings are visited one by one.
std::optional<std::vector<Piece>> array_element_pieces(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && is_json_space(p[i])) ++i;
  if (i == n || p[i] != '[') return std::nullopt;
  std::vector<Piece> pieces;
  size_t begin = i + 1;
  size_t depth = 0;
  uint64_t escape_carry = 0, in_string = 0;  // in_string: all ones while a string runs on
  size_t close = n;
  for (size_t block = i; block < n && close == n; block += 64) {
    char padded[64];
    const char* at = p + block;
    if (n - block < 64) {
      std::memset(padded, ' ', sizeof padded);
      std::memcpy(padded, at, n - block);
      at = padded;
    }
    BlockMasks m = block_masks(at);
    const uint64_t quotes = m.quote & ~escaped_bytes(m.backslash, escape_carry);
    const uint64_t strings = prefix_xor(quotes) ^ in_string;
    in_string = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
    uint64_t structural = (m.open | m.close | m.comma) & ~strings;
    while (structural != 0) {
      const size_t k = static_cast<size_t>(__builtin_ctzll(structural));
      structural &= structural - 1;
      const size_t pos = block + k;
      const char c = p[pos];
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return std::nullopt;
        if (--depth == 0) {
          close = pos;
          break;
        }
      } else if (depth == 1) {
        pieces.push_back({begin, pos});
        begin = pos + 1;
      }
    }
  }
  if (close == n || p[close] != ']') return std::nullopt;
  pieces.push_back({begin, close});
  for (size_t k = close + 1; k < n; ++k) {
    if (!is_json_space(p[k])) return std::nullopt;
  }
  // "[ ]" holds no element, rather than one empty one.
  if (pieces.size() == 1) {
    bool blank = true;
    for (size_t k = pieces[0].begin; k < pieces[0].end && blank; ++k) blank = is_json_space(p[k]);
    if (blank) pieces.clear();
  }
  return pieces;
}

namespace {

JResult<std::vector<Value>> read_in_one_go(std::string_view text) {
  return read_whole<std::vector<Value>>(text, [](Reader& r) -> JResult<std::vector<Value>> {
    std::vector<Value> items;
    ZIRM_TRY(r.read_seq("a sequence", [&](size_t) -> JStatus {
      ZIRM_ASSIGN_OR_RETURN(Value v, r.read_value());
      items.push_back(std::move(v));
      return Unit{};
    }));
    return items;
  });
}

JResult<std::vector<Value>> read_in_one_go(std::string_view text, const ElementHook* hook) {
  auto values = read_in_one_go(text);
  if (values.ok() && hook != nullptr) {
    hook->sized(values->size());
    for (size_t i = 0; i < values->size(); ++i) hook->each(i, (*values)[i]);
  }
  return values;
}

}  // namespace

JResult<std::vector<Value>> read_value_array(std::string_view text, size_t parts, const ElementHook* hook) {
  if (parts < 2) return read_in_one_go(text, hook);
  std::optional<std::vector<Piece>> pieces = array_element_pieces(text);
  if (!pieces || pieces->size() < 2) return read_in_one_go(text, hook);
  const std::vector<Piece>& all = *pieces;
  // Runs of elements of about equal bytes, a few per thread: threads that start late, or are
  // slowed by others on a busy machine, then take fewer runs instead of holding up the rest.
  constexpr size_t kRunsPerThread = 4;
  const size_t runs = std::min(parts * kRunsPerThread, all.size());
  std::vector<size_t> first(runs + 1, all.size());
  first[0] = 0;
  const size_t span = all.back().end - all.front().begin;
  for (size_t k = 1, e = 0; k < runs; ++k) {
    const size_t target = all.front().begin + span * k / runs;
    while (e < all.size() && all[e].begin < target) ++e;
    first[k] = std::max(e, first[k - 1]);
  }
  std::vector<Value> values(all.size());
  std::vector<char> failed(runs, 0);
  if (hook != nullptr) hook->sized(all.size());
  run_parts(runs, [&](size_t k) {
    for (size_t e = first[k]; e < first[k + 1]; ++e) {
      Reader r(text.substr(all[e].begin, all[e].end - all[e].begin));
      r.nest(1);
      auto v = r.read_value();
      if (!v.ok() || !r.end().ok()) {
        failed[k] = 1;
        return;
      }
      values[e] = std::move(v).value();
      if (hook != nullptr) hook->each(e, values[e]);
    }
  });
  for (char f : failed) {
    if (f) return read_in_one_go(text, hook);
  }
  return values;
}

}  // namespace zirm::json
