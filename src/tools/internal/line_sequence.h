// A file's lines while the file patches of one diff change it one after another. The lines are
// kept as runs of views (into the file's bytes, the diff, or the ending constants), held in a
// tree balanced at random (a treap) and ordered by line number, so that replacing a stretch of
// lines costs about the stretch's length and the logarithm of the number of runs, whatever the
// file's length: many file patches of one large file cost about their own size each.
#ifndef ZIRM_TOOLS_INTERNAL_LINE_SEQUENCE_H_
#define ZIRM_TOOLS_INTERNAL_LINE_SEQUENCE_H_

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/lines.h"

namespace zirm::tools {

class LineSequence final : public LineSource {
 public:
  // `lines` views texts that must outlive the sequence; with `together` they lie one after another
  // in one text, as split_lines gives them.
  explicit LineSequence(std::vector<Line> lines = {}, bool together = false);

  size_t size() const override;
  // How many runs hold the lines.
  size_t runs() const { return root_ == kNil ? 0 : nodes_[root_].runs; }
  std::span<const Line> run(size_t from) const override;

  // Lines [at, at + count) (within the sequence) become `lines`, whose texts must outlive it.
  void replace(size_t at, size_t count, std::vector<Line> lines);
  // Line `i`'s ending becomes `ending`, which must outlive the sequence.
  void set_ending(size_t i, std::string_view ending);

  // The text, in pieces; a piece that continues the one before it in memory extends it.
  std::vector<std::string_view> pieces() const;

  // The tree nodes visited so far, for tests that bound the work.
  uint64_t steps() const { return steps_; }

 private:
  static constexpr int32_t kNil = -1;
  struct Node {
    Line* first;        // the run's lines
    size_t count;       // how many
    size_t lines;       // in the run and the runs below it
    size_t runs;        // the run and the runs below it
    uint32_t priority;  // above every node below it
    int32_t left, right;
    bool together;  // the run's lines lie one after another in one text
  };
  size_t lines_below(int32_t node) const { return node == kNil ? 0 : nodes_[node].lines; }
  size_t runs_below(int32_t node) const { return node == kNil ? 0 : nodes_[node].runs; }
  int32_t make(Line* first, size_t count, bool together);
  // The run holding line `i` and where in it.
  std::pair<int32_t, size_t> find(size_t i) const;
  // The tree `t` as the trees of its first `k` lines and of the rest; a run is cut if need be.
  std::pair<int32_t, int32_t> split(int32_t t, size_t k);
  // The tree of `a`'s lines followed by `b`'s.
  int32_t merge(int32_t a, int32_t b);
  // Sets the line counts of the nodes on path_, which split and merge fill.
  void refresh();

  std::deque<std::vector<Line>> stores_;  // every run's lines; a deque keeps them where they are
  std::vector<Node> nodes_;               // every node made; replaced runs' nodes stay unused
  int32_t root_ = kNil;
  std::vector<int32_t> path_;
  uint64_t random_ = 0x243f6a8885a308d3ull;
  mutable uint64_t steps_ = 0;
};

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_INTERNAL_LINE_SEQUENCE_H_
