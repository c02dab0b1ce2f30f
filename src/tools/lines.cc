/*
 * Splits text into Line views and reads runs of lines into vectors. split_lines finds every line
 * feed, sixteen bytes at a time where SSE2 is available, and cuts a line at each one; line_at
 * reads a single line from a given start by the same rule.
 */
#include "tools/lines.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zirm::tools {

void LineSource::copy(size_t from, size_t to, std::vector<Line>* out) const {
  // run always returns at least one line, so every pass moves from forward.
  while (from < to) {
    const std::span<const Line> r = run(from);
    const size_t take = std::min(r.size(), to - from);
    out->insert(out->end(), r.begin(), r.begin() + static_cast<ptrdiff_t>(take));
    from += take;
  }
}

bool line_at(std::string_view text, size_t start, Line* line) {
  if (start >= text.size()) return false;
  const char* base = text.data() + start;
  const size_t rest = text.size() - start;
  const void* nl = std::memchr(base, '\n', rest);
  if (nl == nullptr) {
    *line = {std::string_view(base, rest), {}};
    return true;
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
  size_t ending = 1;
  // The len > 0 test keeps the check inside this line; a "\r" right before the feed moves into the
  // ending.
  if (len > 0 && base[len - 1] == '\r') {
    --len;
    ending = 2;
  }
  *line = {std::string_view(base, len), std::string_view(base + len, ending)};
  return true;
}

namespace {

// Calls `at(i)` for the position of every "\n" of `text`, in order.
template <class F>
void for_each_line_feed(std::string_view text, F&& at) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: most lines of source text are short, and a call per line costs more
  // than the scan.
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bit j of the mask is set when byte i + j is a line feed.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feed)));
    while (mask != 0) {
      at(i + static_cast<size_t>(__builtin_ctz(mask)));
      // Clearing the lowest set bit after each call reports the feeds in ascending order.
      mask &= mask - 1;
    }
  }
#endif
  // The bytes after the last full 16-byte block, or all of them without SSE2.
  for (; i < n; ++i) {
    if (p[i] == '\n') at(i);
  }
}

}  // namespace

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  lines.reserve(text.size() / 32 + 1);
  const char* p = text.data();
  size_t start = 0;
  for_each_line_feed(text, [&](size_t nl) {
    // Example "a\r\nb": the feed at 2 gives text "a" and ending "\r\n", and start becomes 3.
    size_t end = nl > start && p[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back(
        {std::string_view(p + start, end - start), std::string_view(p + end, nl + 1 - end)});
    start = nl + 1;
  });
  // A final piece without a feed is a line with no ending; a text ending in "\n" leaves start at
  // its size and adds nothing.
  if (start < text.size()) lines.push_back({std::string_view(p + start, text.size() - start), {}});
  return lines;
}

}  // namespace zirm::tools
