// libFuzzer harness for search's line matcher. Its quick ways of finding candidate lines (a
// literal every match holds, the bytes every match begins with, one multi-line expression over the
// whole text) can only go wrong by missing a line silently, so every answer is compared with the
// plain one. The input is a pattern, a NUL byte, then a text (no NUL: a pattern and no text). A
// text that is not UTF-8 is made UTF-8 first, as search only matches such files.
//
// Properties checked for every pattern RE2 accepts:
// 1. The hits are exactly the lines (by the line rule) that RE2 matches one by one, with their
//    numbers, in order.
// 2. The same holds for a short text repeated many times, where candidate lines are many and the
//    matcher changes its way in the middle of the text.
// 3. A scan stopped at its first hit gives that hit and no other.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "property.h"
#include "tools/internal/line_matcher.h"
#include "tools/lines.h"

namespace {

using zirm::fuzz::require;
using zirm::tools::Line;
using zirm::tools::LineMatcher;

using Hits = std::vector<std::pair<uint64_t, std::string>>;

// Short texts are also searched repeated this often: enough candidate lines that the matcher
// gives up on candidates and goes through the rest of the text its other way.
constexpr size_t kShortText = 512;
constexpr int kCopies = 80;

Hits plain_hits(const RE2& line_expression, std::string_view text) {
  Hits out;
  Line line;
  uint64_t number = 1;
  for (size_t at = 0; zirm::tools::line_at(text, at, &line);
       at += line.text.size() + line.ending.size(), ++number) {
    if (RE2::PartialMatch(re2::StringPiece(line.text.data(), line.text.size()), line_expression))
      out.emplace_back(number, std::string(line.text));
  }
  return out;
}

Hits matcher_hits(LineMatcher& matcher, std::string_view text, size_t limit) {
  Hits out;
  matcher.scan(text, [&](uint64_t number, std::string_view line) {
    out.emplace_back(number, std::string(line));
    return out.size() < limit;
  });
  return out;
}

void check(LineMatcher& matcher, const RE2& plain, std::string_view text) {
  const Hits expected = plain_hits(plain, text);
  require(matcher_hits(matcher, text, SIZE_MAX) == expected,
          "the matcher's hits differ from a plain line-by-line match");
  const Hits first = matcher_hits(matcher, text, 1);
  require(first == Hits(expected.begin(), expected.begin() + (expected.empty() ? 0 : 1)),
          "a scan stopped at its first hit gives another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  std::string text;
  if (nul != std::string_view::npos) zirm::append_utf8_lossy(input.substr(nul + 1), text);

  RE2::Options options;
  options.set_log_errors(false);
  const RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options);
  auto compiled = LineMatcher::compile(pattern);
  require(compiled.ok() == plain.ok(), "the matcher and RE2 disagree on the pattern");
  if (!compiled.ok()) return 0;
  LineMatcher& matcher = *compiled.value();

  check(matcher, plain, text);
  if (!text.empty() && text.size() <= kShortText) {
    std::string repeated;
    for (int i = 0; i < kCopies; ++i) repeated += text;
    check(matcher, plain, repeated);
  }
  return 0;
}
