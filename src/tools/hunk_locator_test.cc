#include "tools/hunk_locator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "common/utf8.h"

namespace zirm::tools {
namespace {

using Lines = std::vector<std::string>;

std::vector<Line> lines_of(const Lines& texts) {
  std::vector<Line> out;
  for (const std::string& t : texts) out.push_back({t, "\n"});
  return out;
}

std::vector<std::string_view> views(const Lines& texts) { return {texts.begin(), texts.end()}; }

std::string outcome(const TResult<size_t>& r) {
  return r.ok() ? std::to_string(r.value()) : r.error().message;
}

// The placement rule stated plainly, one comparison after another: the oracle for the locator.
std::string placed_plainly(const Lines& o, const Lines& e, uint64_t old_start, size_t base,
                           size_t cursor) {
  const size_t n = o.size(), m = e.size();
  auto at = [&](size_t p, std::string_view (*norm)(std::string_view)) {
    if (p + m > n) return false;
    for (size_t k = 0; k < m; ++k) {
      if (norm(o[p + k]) != norm(e[k])) return false;
    }
    return true;
  };
  auto same = [](std::string_view s) { return s; };
  std::optional<size_t> found;
  size_t distance = 0;
  for (size_t d = 0; d <= kHunkSearchWindow && !found; ++d) {
    if (at(base + d, same))
      found = base + d;
    else if (d > 0 && d <= base && at(base - d, same))
      found = base - d;
    distance = d;
  }
  if (found) {
    if (distance == 0) return std::to_string(*found);
    const size_t lo = std::max(cursor, base > kHunkSearchWindow ? base - kHunkSearchWindow : 0);
    const size_t hi = std::min(base + kHunkSearchWindow, n >= m ? n - m : 0);
    for (size_t q = lo; q <= hi && n >= m; ++q) {
      if (q != *found && at(q, same)) {
        return ToolsError::hunk_ambiguous(old_start, std::min(q, *found) + 1,
                                          std::max(q, *found) + 1, kHunkSearchWindow)
            .message;
      }
    }
    return std::to_string(*found);
  }
  for (auto norm : {trim_white_space_end, trim_white_space}) {
    std::vector<size_t> matches;
    for (size_t p = 0; m <= n && p <= n - m; ++p) {
      if (at(p, norm)) matches.push_back(p);
    }
    if (matches.size() == 1 &&
        (matches[0] > base ? matches[0] - base : base - matches[0]) <= kHunkSearchWindow) {
      return std::to_string(matches[0]);
    }
  }
  return ToolsError::hunk_not_found(old_start, kHunkSearchWindow, e.front()).message;
}

// Files and hunks from a few lines that differ only in white space, so that exact, near and
// white-space matches, ambiguous ones and misses all come up; each hunk is located from random
// bases and cursors and must land where the plain rule puts it.
TEST(HunkLocator, PlacesEveryHunkWhereThePlainRuleDoes) {
  const Lines alphabet = {"a", "a ", " a", "\ta\t", "b", "", " ", "c"};
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int kinds[4] = {};
  for (int round = 0; round < 3000; ++round) {
    const size_t letters = 2 + pick(alphabet.size() - 1);
    Lines file(pick(round % 10 == 0 ? 400 : 90));
    for (std::string& line : file) line = alphabet[pick(letters)];
    std::vector<Lines> texts(1 + pick(4));
    for (Lines& e : texts) {
      const size_t m = 1 + pick(6);
      const size_t from = file.empty() ? 0 : pick(file.size());
      for (size_t k = 0; k < m; ++k) {
        const bool copy = from + k < file.size() && pick(5) != 0;
        e.push_back(copy ? file[from + k] : alphabet[pick(letters)]);
      }
    }
    std::vector<std::vector<std::string_view>> hunks;
    for (const Lines& e : texts) hunks.push_back(views(e));
    const std::vector<Line> o = lines_of(file);
    HunkLocator locator(o, hunks);
    HunkLocator linear_only(o, hunks, /*plain_first=*/false);
    // With the file's line counts at hand, most white-space placements need no whole-file pass.
    const LineVector source(o);
    LineCounts counts;
    counts.build(source);
    HunkLocator counted(source, hunks, {&counts, nullptr});
    for (size_t k = 0; k < hunks.size(); ++k) {
      const size_t base = pick(file.size() + 1);
      const size_t cursor = pick(file.size() + 1);
      const std::string want = placed_plainly(file, texts[k], base + 1, base, cursor);
      ASSERT_EQ(outcome(locator.locate(k, base + 1, base, cursor)), want)
          << "round " << round << " hunk " << k;
      ASSERT_EQ(outcome(linear_only.locate(k, base + 1, base, cursor)), want)
          << "round " << round << " hunk " << k;
      ASSERT_EQ(outcome(counted.locate(k, base + 1, base, cursor)), want)
          << "round " << round << " hunk " << k;
      if (want.find("ambiguous") != std::string::npos)
        ++kinds[0];
      else if (want.starts_with("context"))
        ++kinds[1];
      else if (std::equal(texts[k].begin(), texts[k].end(), file.begin() + std::stoul(want)))
        ++kinds[2];
      else
        ++kinds[3];
    }
  }
  // Ambiguous, not found, exact and white-space placements all came up often.
  for (int kind : kinds) EXPECT_GT(kind, 300);
}

struct Shape {
  const char* name;
  Lines file;
  std::vector<Lines> hunks;
  std::vector<size_t> bases;
};

// Hunks that almost match everywhere, at n lines.
std::vector<Shape> adversarial(size_t n) {
  std::vector<Shape> out;
  {  // n/2 lines "a" and then one that no file line holds: no place anywhere
    Shape s{"near miss", Lines(n, "a"), {Lines(n / 2, "a")}, {0}};
    s.hunks[0].push_back("b");
    out.push_back(std::move(s));
  }
  {  // the same with white space: only the white-space passes see the lines as equal
    Shape s{"near miss with white space", Lines(n, "a "), {Lines(n / 2, "\ta")}, {0}};
    s.hunks[0].push_back("b");
    out.push_back(std::move(s));
  }
  {  // n/2 hunks of one line each, each found only by the white-space passes, in order
    Shape s{"many white-space hunks", {}, {}, {}};
    for (size_t i = 0; i < n; ++i) s.file.push_back("line " + std::to_string(i) + " ");
    for (size_t i = 0; i < n; i += 2) {
      s.hunks.push_back({"line " + std::to_string(i)});
      s.bases.push_back(i);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The steps grow with the file and the hunks, never with their product.
TEST(HunkLocator, WorkIsLinearInTheFileAndTheHunks) {
  for (size_t n : {2000, 16000}) {
    for (const Shape& s : adversarial(n)) {
      std::vector<std::vector<std::string_view>> hunks;
      size_t hunk_lines = 0;
      for (const Lines& e : s.hunks) {
        hunks.push_back(views(e));
        hunk_lines += e.size();
      }
      const std::vector<Line> o = lines_of(s.file);
      HunkLocator locator(o, hunks);
      size_t cursor = 0;
      for (size_t k = 0; k < hunks.size(); ++k) {
        auto at = locator.locate(k, s.bases[k] + 1, s.bases[k], cursor);
        if (at.ok()) cursor = at.value() + hunks[k].size();
      }
      const uint64_t bound =
          16 * (s.file.size() + hunk_lines) + 16 * kHunkSearchWindow * hunks.size();
      EXPECT_LE(locator.steps(), bound) << s.name << " at " << n << " lines";
    }
  }
}

}  // namespace
}  // namespace zirm::tools
