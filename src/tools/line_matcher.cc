#include "tools/internal/line_matcher.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/internal/regex_literal.h"
#include "tools/lines.h"

namespace zirm::tools {

namespace {

// True when `pattern` may hold an assertion about the ends of the whole text (\A, \z), a byte
// escape that could match a line feed (\C), or a flag group that sets or clears multi-line mode.
// Such patterns are matched line by line only.
bool sees_text_boundaries(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      char c = pattern[i + 1];
      if (c == 'A' || c == 'z' || c == 'C') return true;
      ++i;
      continue;
    }
    if (pattern[i] == '(' && pattern[i + 1] == '?') {
      for (size_t j = i + 2; j < pattern.size() && pattern[j] != ')' && pattern[j] != ':'; ++j) {
        if (pattern[j] == 'm') return true;
      }
    }
  }
  return false;
}

// True when `pattern` may hold a word boundary (\b or \B), which holds or not by the byte before
// it as well as the byte after.
bool sees_word_boundaries(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'b' || pattern[i + 1] == 'B') return true;
    ++i;
  }
  return false;
}

// The bytes every match of `line` begins with, when they are few: the expression must match no
// empty string, and its matches must lie between two strings (RE2 works them out for a match at
// the start of a text). A word boundary may hold in the middle of a line where it fails at its
// start, so a pattern that may hold one gets no range.
std::optional<ByteRange> first_bytes(const RE2& line, std::string_view pattern) {
  if (sees_word_boundaries(pattern)) return std::nullopt;
  std::string min, max;
  if (!line.PossibleMatchRange(&min, &max, 8) || min.empty() || max.empty()) return std::nullopt;
  const auto lo = static_cast<unsigned char>(min[0]);
  const auto hi = static_cast<unsigned char>(max[0]);
  // A wide range passes most bytes of a text: looking for them would only add work.
  if (hi < lo || hi - lo >= 64) return std::nullopt;
  return ByteRange{lo, static_cast<unsigned char>(hi - lo)};
}

// The first byte of [p, end) within `range`, or end.
const char* find_in_range(const char* p, const char* end, ByteRange range) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(static_cast<char>(range.lo));
  const __m128i span = _mm_set1_epi8(static_cast<char>(range.span));
  auto inside = [&](const char* at) {
    const __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), low);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, span), x));  // x <= span, unsigned
  };
  for (; end - p >= 32; p += 32) {
    const unsigned mask = static_cast<unsigned>(inside(p)) | static_cast<unsigned>(inside(p + 16))
                                                                 << 16;
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(static_cast<unsigned char>(*p) - range.lo) <= range.span)
      return p;
  }
  return end;
}

// The line of `text` (lines end in "\n" alone) around position `inside`; `at` is a line start at
// or before it, whose number is `number`, which becomes the line's own.
std::string_view line_around(std::string_view text, size_t at, size_t inside, uint64_t& number) {
  const char* from = text.data() + at;
  number += static_cast<uint64_t>(std::count(from, text.data() + inside, '\n'));
  const void* before = inside > at ? memrchr(from, '\n', inside - at) : nullptr;
  const size_t start =
      before ? static_cast<size_t>(static_cast<const char*>(before) - text.data()) + 1 : at;
  const void* nl = std::memchr(text.data() + inside, '\n', text.size() - inside);
  const size_t end =
      nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
  return text.substr(start, end - start);
}

}  // namespace

LineMatcher::LineMatcher(std::string_view pattern, const RE2::Options& options)
    : line_(re2::StringPiece(pattern.data(), pattern.size()), options) {}

TResult<std::unique_ptr<LineMatcher>> LineMatcher::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto matcher = std::unique_ptr<LineMatcher>(new LineMatcher(pattern, options));
  if (!matcher->line_.ok()) return err(ToolsError::invalid_regex(matcher->line_.error()));
  matcher->literal_ = required_literal(pattern);
  if (matcher->literal_.empty()) matcher->first_ = first_bytes(matcher->line_, pattern);
  if (!sees_text_boundaries(pattern)) {
    RE2::Options whole = options;
    whole.set_never_nl(true);
    std::string wrapped = "(?m:";
    wrapped.append(pattern);
    wrapped.push_back(')');
    auto text = std::make_unique<RE2>(wrapped, whole);
    if (text->ok()) matcher->text_ = std::move(text);
  }
  return matcher;
}

void LineMatcher::scan(std::string_view text, Hit hit) {
  // A "\r" before "\n" is not part of its line, so the faster ways look at a copy without them
  // (the line numbers stay the same).
  if (std::memchr(text.data(), '\r', text.size()) != nullptr &&
      text.find("\r\n") != std::string_view::npos) {
    plain_.clear();
    plain_.reserve(text.size());
    Line line;
    for (size_t at = 0; line_at(text, at, &line); at += line.text.size() + line.ending.size()) {
      plain_.append(line.text);
      if (!line.ending.empty()) plain_.push_back('\n');
    }
    text = plain_;
  }
  if (!literal_.empty() || first_) return scan_candidates(text, hit);
  scan_rest(text, 0, 1, hit);
}

bool LineMatcher::confirmed(std::string_view line) const {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_);
}

// Where the next line that may match holds the literal or begins a match, at or after `at`;
// text.size() when no line does.
size_t LineMatcher::next_candidate(std::string_view text, size_t at) const {
  const char* from = text.data() + at;
  const char* end = text.data() + text.size();
  if (literal_.empty()) return static_cast<size_t>(find_in_range(from, end, *first_) - text.data());
  const void* found = memmem(from, text.size() - at, literal_.data(), literal_.size());
  return found == nullptr ? text.size()
                          : static_cast<size_t>(static_cast<const char*>(found) - text.data());
}

void LineMatcher::scan_candidates(std::string_view text, Hit hit) {
  size_t at = 0;
  uint64_t number = 1;
  size_t candidates = 0;
  while (at < text.size()) {
    // Candidates on most lines only add work: the rest goes the other way.
    if (candidates >= 64 && candidates * 256 > at) return scan_rest(text, at, number, hit);
    const size_t inside = next_candidate(text, at);
    if (inside == text.size()) return;
    std::string_view line = line_around(text, at, inside, number);
    ++candidates;
    if (confirmed(line) && !hit(number, line)) return;
    at = static_cast<size_t>(line.data() - text.data()) + line.size() + 1;
    ++number;
  }
}

// From the line starting at `at`, numbered `number`, to the end (lines end in "\n" alone here).
void LineMatcher::scan_rest(std::string_view text, size_t at, uint64_t number, Hit hit) {
  if (text_ == nullptr) {
    while (at < text.size()) {
      const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
      const size_t end =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      std::string_view line = text.substr(at, end - at);
      if (confirmed(line) && !hit(number, line)) return;
      at = end + 1;
      ++number;
    }
    return;
  }
  const re2::StringPiece whole(text.data(), text.size());
  while (at < text.size()) {
    re2::StringPiece found;
    if (!text_->Match(whole, at, text.size(), RE2::UNANCHORED, &found, 1)) return;
    const size_t start = static_cast<size_t>(found.data() - text.data());
    if (start == text.size() && text.back() == '\n') return;  // past the last line
    std::string_view line = line_around(text, at, start, number);
    if (confirmed(line) && !hit(number, line)) return;
    at = static_cast<size_t>(line.data() - text.data()) + line.size() + 1;
    ++number;
  }
}

}  // namespace zirm::tools
