// Reading a long JSON array on several threads: the array is cut between its elements, at commas
// between objects near even split points or else where a quick scan that follows strings and
// brackets finds them, and each thread reads runs of elements with the strict reader. Neither way
// of cutting validates anything; the strict reads do, and any doubt sends the text to the one-go
// reader, which also gives the error its exact position.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/parallel.h"
#include "json/reader.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zirm::json {

namespace {

#define ZIRM_SCAN_WIDE 0
namespace portable {
#include "json/array_scan.inc"
}  // namespace portable
#undef ZIRM_SCAN_WIDE

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,pclmul")
#define ZIRM_SCAN_WIDE 1
namespace wide {
#include "json/array_scan.inc"
}  // namespace wide
#undef ZIRM_SCAN_WIDE
#pragma GCC pop_options

bool has_wide_scan() {
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
  return wide;
}
#endif

}  // namespace

std::optional<std::vector<Piece>> array_element_pieces(std::string_view text, ScanWidth width) {
#if defined(__x86_64__)
  if (width == ScanWidth::Widest && has_wide_scan()) return wide::element_pieces(text);
#endif
  return portable::element_pieces(text);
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
    hook->runs(1);
    for (size_t i = 0; i < values->size(); ++i) hook->each(0, i, (*values)[i]);
  }
  return values;
}

// Runs of elements of about equal bytes, a few per thread: threads that start late, or are slowed
// by others on a busy machine, then take fewer runs instead of holding up the rest.
constexpr size_t kRunsPerThread = 4;

// The runs read apart, one after the other.
std::vector<Value> joined(std::vector<std::vector<Value>>& runs) {
  size_t count = 0;
  for (const auto& run : runs) count += run.size();
  std::vector<Value> values;
  values.reserve(count);
  for (auto& run : runs) {
    for (Value& v : run) values.push_back(std::move(v));
  }
  return values;
}

// A comma between two objects ("}", white space, ",", white space, "{") at or after `from` and
// before `limit`, or npos. Found by looking around each comma only, so it may lie inside a
// string; a run cut there cannot read as whole values, and the array is then read another way.
size_t object_boundary(std::string_view text, size_t from, size_t limit) {
  for (size_t i = text.find(',', from); i != std::string_view::npos && i < limit; i = text.find(',', i + 1)) {
    size_t before = i;
    while (before > 0 && is_json_space(text[before - 1])) --before;
    if (before == 0 || text[before - 1] != '}') continue;
    size_t after = i + 1;
    while (after < text.size() && is_json_space(text[after])) ++after;
    if (after < text.size() && text[after] == '{') return i;
  }
  return std::string_view::npos;
}

// Reads `run`, text between two cuts (or after the opening bracket, or up to the end): values
// separated by commas, and in the last run the closing bracket and nothing but white space after
// it. False for anything else.
bool read_run(std::string_view run, bool last, size_t k, std::vector<Value>& out, const ElementHook* hook) {
  Reader r(run);
  r.nest(1);
  while (true) {
    auto v = r.read_value();
    if (!v.ok()) return false;
    out.push_back(std::move(v).value());
    if (hook != nullptr) hook->each(k, out.size() - 1, out.back());
    const int c = r.skip_ws();
    if (c < 0) return !last;
    r.eat();
    if (c == ']' && last) return r.skip_ws() < 0;
    if (c != ',') return false;
  }
}

// An array of objects (a conversation's messages) is cut at commas between objects near the
// points that split it evenly, found without reading what lies before them, and its runs are read
// at once. Any split whose runs all read as whole values is the array's own: the text is exactly
// the runs' values with commas between them. None when no cut is found or a run does not read.
std::optional<std::vector<Value>> read_between_objects(std::string_view text, size_t parts, const ElementHook* hook) {
  const size_t n = text.size();
  size_t open = 0;
  while (open < n && is_json_space(text[open])) ++open;
  if (open == n || text[open] != '[') return std::nullopt;
  const size_t wanted = parts * kRunsPerThread;
  std::vector<size_t> cuts;
  for (size_t k = 1; k < wanted; ++k) {
    const size_t from = std::max(open + 1 + (n - open - 1) * k / wanted, cuts.empty() ? 0 : cuts.back() + 1);
    const size_t cut = object_boundary(text, from, open + 1 + (n - open - 1) * (k + 1) / wanted);
    if (cut != std::string_view::npos) cuts.push_back(cut);
  }
  if (cuts.empty()) return std::nullopt;
  const size_t runs = cuts.size() + 1;
  std::vector<std::vector<Value>> values(runs);
  std::vector<char> failed(runs, 0);
  if (hook != nullptr) hook->runs(runs);
  run_parts(runs, [&](size_t k) {
    const size_t begin = k == 0 ? open + 1 : cuts[k - 1] + 1;
    const size_t end = k + 1 < runs ? cuts[k] : n;
    if (!read_run(text.substr(begin, end - begin), k + 1 == runs, k, values[k], hook)) failed[k] = 1;
  });
  for (char f : failed) {
    if (f) return std::nullopt;
  }
  return joined(values);
}

// Any other array is cut where the scan finds its elements.
JResult<std::vector<Value>> read_scanned(std::string_view text, size_t parts, const ElementHook* hook) {
  std::optional<std::vector<Piece>> pieces = array_element_pieces(text);
  if (!pieces || pieces->size() < 2) return read_in_one_go(text, hook);
  const std::vector<Piece>& all = *pieces;
  const size_t runs = std::min(parts * kRunsPerThread, all.size());
  std::vector<size_t> first(runs + 1, all.size());
  first[0] = 0;
  const size_t span = all.back().end - all.front().begin;
  for (size_t k = 1, e = 0; k < runs; ++k) {
    const size_t target = all.front().begin + span * k / runs;
    while (e < all.size() && all[e].begin < target) ++e;
    first[k] = std::max(e, first[k - 1]);
  }
  std::vector<std::vector<Value>> values(runs);
  std::vector<char> failed(runs, 0);
  if (hook != nullptr) hook->runs(runs);
  run_parts(runs, [&](size_t k) {
    for (size_t e = first[k]; e < first[k + 1]; ++e) {
      Reader r(text.substr(all[e].begin, all[e].end - all[e].begin));
      r.nest(1);
      auto v = r.read_value();
      if (!v.ok() || !r.end().ok()) {
        failed[k] = 1;
        return;
      }
      values[k].push_back(std::move(v).value());
      if (hook != nullptr) hook->each(k, e - first[k], values[k].back());
    }
  });
  for (char f : failed) {
    if (f) return read_in_one_go(text, hook);
  }
  return joined(values);
}

}  // namespace

JResult<std::vector<Value>> read_value_array(std::string_view text, size_t parts, const ElementHook* hook) {
  if (parts < 2) return read_in_one_go(text, hook);
  if (auto values = read_between_objects(text, parts, hook)) return std::move(*values);
  return read_scanned(text, parts, hook);
}

}  // namespace zirm::json
