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
// that stays cheap and otherwise runs a Knuth-Morris-Pratt search over the window. A white-space
// pass first searches the window the same way: no place or two there settle it. One place there is
// the file's only one when some line of E occurs in the file (so normalised) as often as in E,
// which the file's line counts (LineCounts, kept by a caller that changes the file patch after file
// patch) tell at once. Otherwise the pass reads the whole file once for all hunks of the file patch
// together (an Aho-Corasick automaton over their lines), counting every hunk's matches and its
// first one; a caller may bound the lines such reads take. Lines are compared by a keyed hash first
// and by their text only when the hashes agree, so a comparison costs O(1) unless the lines are
// equal.
#ifndef ZIRM_TOOLS_HUNK_LOCATOR_H_
#define ZIRM_TOOLS_HUNK_LOCATOR_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/lines.h"
#include "tools/tools_error.h"

namespace zirm::tools {

inline constexpr uint64_t kHunkSearchWindow = 64;

// How often each line occurs in a file, normalised each of the two white-space ways (by hash: two
// texts that share a hash count together, which only ever makes a count larger).
class LineCounts {
 public:
  bool built() const { return built_; }
  // Counts every line of `file`.
  void build(const LineSource& file);
  // The file's lines `removed` gave way to `added`; nothing while not built.
  void change(std::span<const Line> removed, std::span<const Line> added);
  // The lines whose text, with trailing (`which` 0) or with leading and trailing (1) white space
  // trimmed, has the hash `hash`.
  uint64_t count(int which, uint64_t hash) const;

 private:
  void add(const Line& line, int64_t by);
  bool built_ = false;
  std::array<std::unordered_map<uint64_t, uint64_t>, 2> counts_;
};

// What a caller applying a diff lends the locators of its file patches.
struct LocatorAids {
  const LineCounts* counts = nullptr;  // the file's, when built
  uint64_t* budget = nullptr;          // lines whole-file passes may still read; nullptr: no limit
};

class HunkLocator {
 public:
  // `file` is the file's lines; `hunks[k]` the texts of the k-th hunk's old lines, in order. Both
  // must outlive the locator, as must what `aids` points at. Not thread-safe. Without
  // `plain_first` (for tests) the exact pass always takes its linear road.
  HunkLocator(const LineSource& file, const std::vector<std::vector<std::string_view>>& hunks,
              LocatorAids aids = {}, bool plain_first = true);
  HunkLocator(const std::vector<Line>& file,
              const std::vector<std::vector<std::string_view>>& hunks, bool plain_first = true);
  ~HunkLocator();
  HunkLocator(const HunkLocator&) = delete;
  HunkLocator& operator=(const HunkLocator&) = delete;

  // The first line of hunk `k`'s place, searched around `base` (at most the number of lines);
  // copies before `cursor` (the lines earlier hunks took) do not make a placement ambiguous.
  // Fails with the "does not match the file" or the "ambiguous" message, naming `old_start`, or
  // with the "too much work" one when a whole-file pass would pass the budget.
  // Hunk `k` must have old lines.
  TResult<size_t> locate(size_t k, uint64_t old_start, size_t base, size_t cursor);

  // The steps taken so far (line comparisons, table look-ups, moves of the automaton), for tests
  // that bound the work.
  uint64_t steps() const { return steps_; }
  // Whether a white-space pass has read the whole file.
  bool read_whole_file() const { return passes_[0] != nullptr || passes_[1] != nullptr; }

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
  // The starts of E's copies (its lines and the file's normalised by `norm`) within the window, in
  // order, in time linear in the hunk and the window.
  std::vector<size_t> places_near(const std::vector<std::string_view>& e, size_t base,
                                  std::string_view (*norm)(std::string_view));
  // The pass `which`, made on first need; fails when reading the file would pass the budget.
  TResult<Pass*> pass(int which, uint64_t old_start);
  // Whether E, which matches (normalised the `which` way) at `at`, matches nowhere else in the
  // file.
  TResult<bool> only_match(size_t k, int which, size_t at, uint64_t old_start);

  std::unique_ptr<LineVector> owned_;  // the vector's lines, when constructed from one
  const LineSource& file_;
  LocatorAids aids_;
  std::span<const Line> near_;  // the lines the window of the hunk being located reaches
  size_t near_from_ = 0;        // the first one's number
  std::vector<Line> gathered_;  // near_'s lines, when they lie in more than one run
  const Line& near(size_t i) const { return near_[i - near_from_]; }
  const std::vector<std::vector<std::string_view>>& hunks_;
  bool plain_first_;
  std::array<std::unique_ptr<Pass>, 2> passes_;
  uint64_t steps_ = 0;
};

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_HUNK_LOCATOR_H_
