/*
 * Keeps a file's lines as a treap ordered by position, whose nodes each stand for a run of Line
 * values lying one after another in a stored vector, with random priorities ordering parents above
 * children. find walks down by the subtree line counts, and replace cuts the tree twice with split
 * and joins it with merge, so an edit touches one path of nodes rather than moving lines. split
 * and merge record the nodes they relink in path_, which refresh then recounts; steps_ counts the
 * nodes visited.
 */
#include "tools/internal/line_sequence.h"

namespace zirm::tools {

LineSequence::LineSequence(std::vector<Line> lines, bool together) {
  if (lines.empty()) return;
  stores_.push_back(std::move(lines));
  // An empty vector makes no node, so the sequence holds zero lines.
  root_ = make(stores_.back().data(), stores_.back().size(), together);
}

size_t LineSequence::size() const { return lines_below(root_); }

int32_t LineSequence::make(Line* first, size_t count, bool together) {
  // xorshift64: the priorities need only be spread, and nothing a diff holds decides them.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  // A new node holds its whole run, so its subtree starts with count lines and one run; its
  // priority is the state's upper 32 bits.
  nodes_.push_back(
      Node{first, count, count, 1, static_cast<uint32_t>(random_ >> 32), kNil, kNil, together});
  return static_cast<int32_t>(nodes_.size() - 1);
}

// With before lines in the left subtree, index i lies to the left, in this node's run, or to the
// right with before + count taken off; i must be below size().
std::pair<int32_t, size_t> LineSequence::find(size_t i) const {
  int32_t t = root_;
  for (;;) {
    ++steps_;
    const Node& n = nodes_[t];
    const size_t before = lines_below(n.left);
    if (i < before) {
      t = n.left;
    } else if (i - before < n.count) {
      return {t, i - before};
    } else {
      i -= before + n.count;
      t = n.right;
    }
  }
}

std::span<const Line> LineSequence::run(size_t from) const {
  const auto [node, at] = find(from);
  const Node& n = nodes_[node];
  // The node's run from the offset on, so always at least one line.
  return {n.first + at, n.count - at};
}

void LineSequence::set_ending(size_t i, std::string_view ending) {
  const auto [node, at] = find(i);
  nodes_[node].first[at].ending = ending;
  // The new ending no longer lies right after its text in memory, so pieces must stop emitting
  // this run as one view.
  nodes_[node].together = false;
}

void LineSequence::refresh() {
  // Bottom up: each node's children are either untouched or later in the path.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    Node& n = nodes_[*it];
    n.lines = lines_below(n.left) + n.count + lines_below(n.right);
    n.runs = runs_below(n.left) + 1 + runs_below(n.right);
  }
}

std::pair<int32_t, int32_t> LineSequence::split(int32_t t, size_t k) {
  nodes_.reserve(nodes_.size() + 1);  // a cut run's tail is the one node made: the hooks stay valid
  int32_t left = kNil, right = kNil;
  int32_t* left_hook = &left;
  int32_t* right_hook = &right;
  path_.clear();
  while (t != kNil) {
    ++steps_;
    path_.push_back(t);
    Node& n = nodes_[t];
    const size_t before = lines_below(n.left);
    // A node goes to the right part when all of its run comes at or after the cut, and to the left
    // part when all of it comes before, with k reduced by the lines left behind.
    if (k <= before) {
      *right_hook = t;
      right_hook = &n.left;
      t = n.left;
    } else if (k >= before + n.count) {
      k -= before + n.count;
      *left_hook = t;
      left_hook = &n.right;
      t = n.right;
    } else {
      // The run is cut: its tail goes right with the nodes after it, under n's priority.
      const size_t head = k - before;
      // Example: before 3, count 5, k 5 gives head 2, so n keeps two lines and the tail node the
      // other three; the tail's zero counts are set by refresh, which takes it first.
      const int32_t tail = static_cast<int32_t>(nodes_.size());
      nodes_.push_back(
          Node{n.first + head, n.count - head, 0, 0, n.priority, kNil, n.right, n.together});
      n.count = head;
      n.right = kNil;
      *left_hook = t;
      *right_hook = tail;
      path_.push_back(tail);
      left_hook = right_hook = nullptr;
      break;
    }
  }
  if (left_hook != nullptr) *left_hook = kNil;
  if (right_hook != nullptr) *right_hook = kNil;
  refresh();
  return {left, right};
}

int32_t LineSequence::merge(int32_t a, int32_t b) {
  int32_t root = kNil;
  int32_t* hook = &root;
  path_.clear();
  while (a != kNil && b != kNil) {
    ++steps_;
    // Every node of a precedes every node of b, so the higher priority becomes the parent (b on a
    // tie) and the search goes on down its inner side.
    if (nodes_[a].priority > nodes_[b].priority) {
      *hook = a;
      path_.push_back(a);
      hook = &nodes_[a].right;
      a = nodes_[a].right;
    } else {
      *hook = b;
      path_.push_back(b);
      hook = &nodes_[b].left;
      b = nodes_[b].left;
    }
  }
  *hook = a != kNil ? a : b;
  refresh();
  return root;
}

void LineSequence::replace(size_t at, size_t count, std::vector<Line> lines) {
  // The two cuts give the lines before at, the count lines being replaced, and the rest; the
  // middle part is not merged back.
  const auto [before, rest] = split(root_, at);
  const int32_t after = split(rest, count).second;
  int32_t middle = kNil;
  if (!lines.empty()) {
    stores_.push_back(std::move(lines));
    // A new run comes from its own vector, not from one text, so it is not marked together.
    middle = make(stores_.back().data(), stores_.back().size(), false);
  }
  root_ = merge(merge(before, middle), after);
}

std::vector<std::string_view> LineSequence::pieces() const {
  std::vector<std::string_view> out;
  auto piece = [&](std::string_view p) {
    if (p.empty()) return;
    // Views that end exactly where the next begins are joined, so neighbouring lines of one text
    // come out as a single piece.
    if (!out.empty() && out.back().data() + out.back().size() == p.data()) {
      out.back() = std::string_view(out.back().data(), out.back().size() + p.size());
    } else {
      out.push_back(p);
    }
  };
  // In order, without recursion: the nodes whose left side is done wait on a stack.
  std::vector<int32_t> waiting;
  for (int32_t t = root_; t != kNil || !waiting.empty();) {
    if (t != kNil) {
      waiting.push_back(t);
      t = nodes_[t].left;
      continue;
    }
    const Node& n = nodes_[waiting.back()];
    waiting.pop_back();
    if (n.together) {
      // A together run is one view from its first text to the end of its last ending: a first text
      // at byte 0 and a last text of 5 bytes at byte 40 with "\n" give 46 bytes.
      const Line& last = n.first[n.count - 1];
      piece(std::string_view(n.first->text.data(),
                             static_cast<size_t>(last.text.data() - n.first->text.data()) +
                                 last.text.size() + last.ending.size()));
    } else {
      for (size_t k = 0; k < n.count; ++k) {
        piece(n.first[k].text);
        piece(n.first[k].ending);
      }
    }
    t = n.right;
  }
  return out;
}

}  // namespace zirm::tools
