#include "tools/hunk_locator.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/hash_key.h"
#include "common/utf8.h"

namespace zirm::tools {

namespace {

// Line texts are hashed as polynomials over the field of the Mersenne prime 2^61 - 1, evaluated at
// a point drawn once per process from the kernel's random bytes: two different lines collide with
// a chance of about their length in 2^61 chunks, and nobody writing a diff can aim at it.
constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

uint64_t mul_mod(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  const uint64_t r = (static_cast<uint64_t>(p) & kPrime) + static_cast<uint64_t>(p >> 61);
  return r >= kPrime ? r - kPrime : r;
}

uint64_t hash_point() {
  static const uint64_t point = process_hash_key() % (kPrime - 2) + 2;
  return point;
}

// The length, then the text in chunks of seven bytes (each below the prime), as coefficients.
uint64_t hash_text(std::string_view s) {
  const uint64_t x = hash_point();
  uint64_t h = s.size() % kPrime;
  size_t i = 0;
  for (; i + 7 <= s.size(); i += 7) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, s.data() + i, 7);
    h = mul_mod(h, x) + chunk;
    if (h >= kPrime) h -= kPrime;
  }
  if (i < s.size()) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, s.data() + i, s.size() - i);
    h = mul_mod(h, x) + chunk;
    if (h >= kPrime) h -= kPrime;
  }
  return h;
}

// A line as compared: its (normalised) text and that text's hash.
struct Key {
  uint64_t hash;
  std::string_view text;
  bool operator==(const Key& other) const { return hash == other.hash && text == other.text; }
};

struct KeyHash {
  size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
};

using Normalise = std::string_view (*)(std::string_view);
constexpr Normalise kNormalise[2] = {trim_white_space_end, trim_white_space};

// The trie's edges, (node, line number) -> child. Each node's first edge sits in arrays beside the
// node, so that following a hunk's lines (a path of nodes made one after another) reads memory in
// order; the rare further edges go to one open-addressed table sized once for all of them.
class Edges {
 public:
  explicit Edges(size_t edges) : first_id_(edges + 1, kNone), first_child_(edges + 1, 0) {
    while ((size_t{1} << bits_) < 2 * edges + 2) ++bits_;
    slots_.assign(size_t{1} << bits_, Slot{kEmpty, 0});
  }
  // The child of `node` under `id`, or nullopt.
  std::optional<uint32_t> find(uint32_t node, uint32_t id) const {
    if (first_id_[node] == id) return first_child_[node];
    if (first_id_[node] == kNone) return std::nullopt;
    const uint64_t key = (uint64_t{node} << 32) | id;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return slots_[i].child;
      if (slots_[i].key == kEmpty) return std::nullopt;
    }
  }
  // Adds the edge; there must be none of `node` under `id` yet.
  void add(uint32_t node, uint32_t id, uint32_t child) {
    if (first_id_[node] == kNone) {
      first_id_[node] = id;
      first_child_[node] = child;
      return;
    }
    const uint64_t key = (uint64_t{node} << 32) | id;
    size_t i = home(key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask();
    slots_[i] = {key, child};
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;     // no line has this number
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // nor does any node reach it
  struct Slot {
    uint64_t key;
    uint32_t child;
  };
  size_t mask() const { return slots_.size() - 1; }
  // The splitmix64 finaliser spreads the dense node and line numbers over the table.
  size_t home(uint64_t key) const {
    key = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9ull;
    key = (key ^ (key >> 27)) * 0x94d049bb133111ebull;
    return static_cast<size_t>((key ^ (key >> 31)) & mask());
  }

  std::vector<uint32_t> first_id_, first_child_;
  unsigned bits_ = 4;
  std::vector<Slot> slots_;
};

// Knuth-Morris-Pratt over lines: the starts of every copy of `e` in `text`, in increasing order.
// `text(i)` gives the key of the i-th line of the searched range [0, length).
template <class TextAt>
std::vector<size_t> find_copies(const std::vector<Key>& e, size_t length, TextAt text,
                                uint64_t& steps) {
  const size_t m = e.size();
  std::vector<size_t> border(m, 0);  // border[j]: the longest proper border of e[0..j]
  for (size_t j = 1, b = 0; j < m; ++j) {
    while (b > 0 && !(e[j] == e[b])) {
      b = border[b - 1];
      ++steps;
    }
    ++steps;
    if (e[j] == e[b]) ++b;
    border[j] = b;
  }
  std::vector<size_t> starts;
  for (size_t i = 0, j = 0; i < length; ++i) {
    const Key line = text(i);
    while (j > 0 && !(line == e[j])) {
      j = border[j - 1];
      ++steps;
    }
    ++steps;
    if (line == e[j]) ++j;
    if (j == m) {
      starts.push_back(i + 1 - m);
      j = border[j - 1];
    }
  }
  return starts;
}

}  // namespace

// One white-space pass for every hunk of the file patch at once: an Aho-Corasick automaton over
// the hunks' normalised lines, run over the file's normalised lines, counts for each hunk the
// places where it matches and notes the first.
struct HunkLocator::Pass {
  struct Result {
    uint64_t count = 0;
    size_t first = 0;  // the first match's start, when count > 0
  };
  std::vector<Result> results;  // per hunk

  Pass(const LineSource& file, const std::vector<std::vector<std::string_view>>& hunks,
       Normalise norm, uint64_t& steps) {
    // The distinct lines of the hunks, numbered.
    std::unordered_map<Key, uint32_t, KeyHash> ids;
    auto key_of = [&](std::string_view text) {
      const std::string_view t = norm(text);
      return Key{hash_text(t), t};
    };
    // The trie of the hunks' line sequences: node 0 is the root.
    size_t total = 0;
    for (const auto& e : hunks) total += e.size();
    ids.reserve(total);
    Edges edges(total);
    std::vector<uint32_t> parent{0}, via{0}, depth{0};
    std::vector<uint32_t> terminal(hunks.size(), 0);
    for (size_t k = 0; k < hunks.size(); ++k) {
      uint32_t node = 0;
      for (std::string_view text : hunks[k]) {
        ++steps;
        const uint32_t id =
            ids.emplace(key_of(text), static_cast<uint32_t>(ids.size())).first->second;
        std::optional<uint32_t> to = edges.find(node, id);
        if (!to) {
          to = static_cast<uint32_t>(parent.size());
          edges.add(node, id, *to);
          parent.push_back(node);
          via.push_back(id);
          depth.push_back(depth[node] + 1);
        }
        node = *to;
      }
      terminal[k] = node;
    }
    const size_t nodes = parent.size();
    auto next = [&](uint32_t node, uint32_t id) { return edges.find(node, id); };

    // Nodes by depth, so that each node's suffix link is set after its parent's.
    std::vector<uint32_t> by_depth(nodes);
    {
      std::vector<size_t> at(nodes + 1, 0);
      for (uint32_t d : depth) ++at[d + 1];
      for (size_t d = 1; d <= nodes; ++d) at[d] += at[d - 1];
      for (uint32_t v = 0; v < nodes; ++v) by_depth[at[depth[v]]++] = v;
    }
    // link[v]: the node of the longest proper suffix of v's sequence that is in the trie.
    std::vector<uint32_t> link(nodes, 0);
    for (uint32_t v : by_depth) {
      if (depth[v] <= 1) continue;
      uint32_t f = link[parent[v]];
      std::optional<uint32_t> to;
      while (!(to = next(f, via[v])) && f != 0) {
        f = link[f];
        ++steps;
      }
      ++steps;
      link[v] = to.value_or(0);
    }

    // Run the file through: visits[v] counts the file lines where the longest match ends at v.
    constexpr size_t kNever = SIZE_MAX;
    std::vector<uint64_t> visits(nodes, 0);
    std::vector<size_t> first_end(nodes, kNever);
    uint32_t state = 0;
    auto read = [&](const Line& line, size_t i) {
      ++steps;
      auto known = ids.find(key_of(line.text));
      if (known == ids.end()) {
        state = 0;
        return;
      }
      std::optional<uint32_t> to;
      while (!(to = next(state, known->second)) && state != 0) {
        state = link[state];
        ++steps;
      }
      state = to.value_or(0);
      ++visits[state];
      if (first_end[state] == kNever) first_end[state] = i;
    };
    for (size_t i = 0; i < file.size();) {
      for (const Line& line : file.run(i)) read(line, i++);
    }
    // A match of v's sequence ends wherever a match of a sequence v is a suffix of ends.
    for (size_t r = nodes; r-- > 1;) {
      const uint32_t v = by_depth[r];
      visits[link[v]] += visits[v];
      first_end[link[v]] = std::min(first_end[link[v]], first_end[v]);
    }
    results.resize(hunks.size());
    for (size_t k = 0; k < hunks.size(); ++k) {
      const uint32_t t = terminal[k];
      if (t == 0) continue;
      results[k] = {visits[t], visits[t] > 0 ? first_end[t] + 1 - depth[t] : 0};
    }
  }
};

void LineCounts::add(const Line& line, int64_t by) {
  for (int which = 0; which < 2; ++which) {
    uint64_t& c = counts_[which][hash_text(kNormalise[which](line.text))];
    c += static_cast<uint64_t>(by);
  }
}

void LineCounts::build(const LineSource& file) {
  built_ = true;
  for (size_t i = 0; i < file.size();) {
    for (const Line& line : file.run(i)) {
      add(line, 1);
      ++i;
    }
  }
}

void LineCounts::change(std::span<const Line> removed, std::span<const Line> added) {
  if (!built_) return;
  for (const Line& line : removed) add(line, -1);
  for (const Line& line : added) add(line, 1);
}

uint64_t LineCounts::count(int which, uint64_t hash) const {
  auto it = counts_[which].find(hash);
  return it == counts_[which].end() ? 0 : it->second;
}

HunkLocator::HunkLocator(const LineSource& file,
                         const std::vector<std::vector<std::string_view>>& hunks, LocatorAids aids,
                         bool plain_first)
    : file_(file), aids_(aids), hunks_(hunks), plain_first_(plain_first) {}

HunkLocator::HunkLocator(const std::vector<Line>& file,
                         const std::vector<std::vector<std::string_view>>& hunks, bool plain_first)
    : owned_(std::make_unique<LineVector>(file)),
      file_(*owned_),
      hunks_(hunks),
      plain_first_(plain_first) {}

HunkLocator::~HunkLocator() = default;

TResult<HunkLocator::Pass*> HunkLocator::pass(int which, uint64_t old_start) {
  if (!passes_[which]) {
    if (aids_.budget != nullptr) {
      if (*aids_.budget < file_.size()) return err(ToolsError::too_much_work(old_start));
      *aids_.budget -= file_.size();
    }
    passes_[which] = std::make_unique<Pass>(file_, hunks_, kNormalise[which], steps_);
  }
  return passes_[which].get();
}

TResult<bool> HunkLocator::only_match(size_t k, int which, size_t at, uint64_t old_start) {
  const std::vector<std::string_view>& e = hunks_[k];
  if (aids_.counts != nullptr && aids_.counts->built()) {
    // Every other match would hold its own copies of each line of E: a line the file holds no
    // more often than E does rules them all out.
    std::unordered_map<uint64_t, uint64_t> in_e;
    for (std::string_view t : e) {
      ++steps_;
      ++in_e[hash_text(kNormalise[which](t))];
    }
    for (const auto& [hash, times] : in_e) {
      ++steps_;
      if (aids_.counts->count(which, hash) <= times) return true;
    }
  }
  ZIRM_ASSIGN_OR_RETURN(Pass * p, pass(which, old_start));
  const Pass::Result& r = p->results[k];
  return r.count == 1 && r.first == at;
}

bool HunkLocator::exact_plainly(const std::vector<std::string_view>& e, size_t base, size_t cursor,
                                std::optional<ExactPlace>* out) {
  const size_t n = file_.size(), m = e.size();
  uint64_t budget = 4 * (m + 2 * kHunkSearchWindow + 1);
  bool spent = false;
  auto copy_at = [&](size_t p) {
    if (p + m > n) return false;
    for (size_t k = 0; k < m; ++k) {
      ++steps_;
      if (--budget == 0) spent = true;
      if (spent || near(p + k).text != e[k]) return false;
    }
    return true;
  };
  std::optional<size_t> found;
  for (size_t d = 0; d <= kHunkSearchWindow && !found; ++d) {
    if (copy_at(base + d))
      found = base + d;
    else if (d > 0 && d <= base && copy_at(base - d))
      found = base - d;
  }
  if (spent) return false;
  if (!found || *found == base) {
    if (found) *out = ExactPlace{*found, std::nullopt};
    return true;
  }
  const size_t lo = std::max(cursor, base > kHunkSearchWindow ? base - kHunkSearchWindow : 0);
  const size_t hi = std::min(base + kHunkSearchWindow, n - m);
  std::optional<size_t> other;
  for (size_t q = lo; q <= hi && !other; ++q) {
    if (q != *found && copy_at(q)) other = q;
  }
  if (spent) return false;
  *out = ExactPlace{*found, other};
  return true;
}

std::vector<size_t> HunkLocator::places_near(const std::vector<std::string_view>& e, size_t base,
                                             std::string_view (*norm)(std::string_view)) {
  const size_t n = file_.size(), m = e.size();
  const size_t lo = near_from_;
  if (m > n || lo > n - m) return {};
  const size_t hi = std::min(base + kHunkSearchWindow, n - m);
  std::vector<Key> want;
  want.reserve(m);
  for (std::string_view t : e) {
    const std::string_view normal = norm(t);
    want.push_back({hash_text(normal), normal});
  }
  auto line = [&](size_t i) {
    const std::string_view normal = norm(near(lo + i).text);
    return Key{hash_text(normal), normal};
  };
  std::vector<size_t> places = find_copies(want, hi - lo + m, line, steps_);
  for (size_t& p : places) p += lo;
  return places;
}

void HunkLocator::exact_by_copies(const std::vector<std::string_view>& e, size_t base,
                                  size_t cursor, std::optional<ExactPlace>* out) {
  const std::vector<size_t> copies = places_near(e, base, [](std::string_view s) { return s; });
  if (copies.empty()) return;
  // Every copy lies within the window; the nearest to the base is taken, base + d before base - d.
  auto is_copy = [&](size_t p) { return std::binary_search(copies.begin(), copies.end(), p); };
  std::optional<size_t> found;
  for (size_t d = 0; d <= kHunkSearchWindow && !found; ++d) {
    if (is_copy(base + d))
      found = base + d;
    else if (d > 0 && d <= base && is_copy(base - d))
      found = base - d;
  }
  *out = ExactPlace{*found, std::nullopt};
  if (*found == base) return;
  for (size_t c : copies) {
    if (c >= cursor && c != *found) {
      (*out)->other = c;
      return;
    }
  }
}

TResult<size_t> HunkLocator::locate(size_t k, uint64_t old_start, size_t base, size_t cursor) {
  const std::vector<std::string_view>& e = hunks_[k];
  const size_t n = file_.size();
  // Every pass below reads only lines the window's places reach.
  near_from_ = std::min(n, base > kHunkSearchWindow ? base - kHunkSearchWindow : 0);
  const size_t near_to = std::min(n, base + kHunkSearchWindow + e.size());
  near_ = {};
  if (near_from_ < near_to) {
    near_ = file_.run(near_from_);
    if (near_.size() >= near_to - near_from_) {
      near_ = near_.first(near_to - near_from_);
    } else {
      gathered_.clear();
      file_.copy(near_from_, near_to, &gathered_);
      near_ = gathered_;
    }
  }

  // Exact: the nearest copy within the window, unless another copy there makes it a guess.
  std::optional<ExactPlace> exact;
  if (!plain_first_ || !exact_plainly(e, base, cursor, &exact))
    exact_by_copies(e, base, cursor, &exact);
  if (exact && exact->other) {
    const size_t a = std::min(exact->at, *exact->other), b = std::max(exact->at, *exact->other);
    return err(ToolsError::hunk_ambiguous(old_start, a + 1, b + 1, kHunkSearchWindow));
  }
  if (exact) return exact->at;

  // With white space ignored: one place in the whole file, and that within the window. No place in
  // the window, or two, settle it.
  for (int which = 0; which < 2; ++which) {
    const std::vector<size_t> places = places_near(e, base, kNormalise[which]);
    if (places.size() != 1) continue;
    ZIRM_ASSIGN_OR_RETURN(const bool only, only_match(k, which, places[0], old_start));
    if (only) return places[0];
  }
  return err(ToolsError::hunk_not_found(old_start, kHunkSearchWindow, e.front()));
}

}  // namespace zirm::tools
