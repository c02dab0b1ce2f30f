// Where the hunks of one file patch sit in the file's lines. A hunk is placed by its old lines (its
// context and removed lines, E below) near the line its header names (the base):
//   1. exactly, at the nearest place within kHunkSearchWindow lines of the base (base + d before
//      base - d). Away from the base, a second exact copy within the window at or after the
//      cursor makes the choice a guess and fails;
//   2. else with trailing white space ignored, then with leading and trailing white space ignored:
//      when E matches that way at exactly one place of the whole file and that place lies within
//      the window.
//
// The work is linear in the file and the hunks: the exact pass compares line by line only while
// that stays cheap and otherwise runs a Knuth-Morris-Pratt search over the window, and each white-space pass reads the whole file once for all hunks of the
// file patch together (an Aho-Corasick automaton over their lines), counting every hunk's matches
// and its first one. Lines are compared by a keyed hash first and by their text only when the
// hashes agree, so a comparison costs O(1) unless the lines are equal.
#ifndef ZIRM_TOOLS_HUNK_LOCATOR_H_
#define ZIRM_TOOLS_HUNK_LOCATOR_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/lines.h"
#include "tools/tools_error.h"

namespace zirm::tools {

inline constexpr uint64_t kHunkSearchWindow = 64;

class HunkLocator {
 public:
  // `file` is the file's lines; `hunks[k]` the texts of the k-th hunk's old lines, in order. Both
  // must outlive the locator. Not thread-safe. Without `plain_first` (for tests) the exact pass
  // always takes its linear road.
  HunkLocator(const std::vector<Line>& file, const std::vector<std::vector<std::string_view>>& hunks,
              bool plain_first = true);
  ~HunkLocator();
  HunkLocator(const HunkLocator&) = delete;
  HunkLocator& operator=(const HunkLocator&) = delete;

  // The first line of hunk `k`'s place, searched around `base` (at most the number of lines);
  // copies before `cursor` (the lines earlier hunks took) do not make a placement ambiguous.
  // Fails with the "does not match the file" or the "ambiguous" message, naming `old_start`.
  // Hunk `k` must have old lines.
  TResult<size_t> locate(size_t k, uint64_t old_start, size_t base, size_t cursor);

  // The steps taken so far (line comparisons, table look-ups, moves of the automaton), for tests
  // that bound the work.
  uint64_t steps() const { return steps_; }

 private:
  struct Pass;
  struct ExactPlace {
    size_t at;                    // the nearest exact copy to the base
    std::optional<size_t> other;  // another copy within the window at or after the cursor
  };
  // The exact pass as most hunks need it: candidates in order of distance, each compared line by
  // line until it differs. Gives up (false) after a few comparisons per line of the hunk and of
  // the window, leaving a hunk that almost matches everywhere to exact_by_copies.
  bool exact_plainly(const std::vector<std::string_view>& e, size_t base, size_t cursor,
                     std::optional<ExactPlace>* out);
  // The same answer from every copy within the window, found in time linear in the hunk and the
  // window.
  void exact_by_copies(const std::vector<std::string_view>& e, size_t base, size_t cursor,
                       std::optional<ExactPlace>* out);
  Pass& pass(int which);

  const std::vector<Line>& file_;
  const std::vector<std::vector<std::string_view>>& hunks_;
  bool plain_first_;
  std::vector<uint64_t> file_hashes_;  // each file line's hash + 1, 0 until first needed
  std::array<std::unique_ptr<Pass>, 2> passes_;
  uint64_t steps_ = 0;
};

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_HUNK_LOCATOR_H_
