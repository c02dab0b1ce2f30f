// Reading a long JSON array on several threads: its elements are found by a quick scan that only
// follows strings and brackets, then each thread reads a run of them with the strict reader. The
// scan validates nothing; the strict reads do, and any doubt sends the text to the one-go reader,
// which also gives the error its exact position.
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
    hook->sized(values->size());
    for (size_t i = 0; i < values->size(); ++i) hook->each(i, (*values)[i]);
  }
  return values;
}

}  // namespace

JResult<std::vector<Value>> read_value_array(std::string_view text, size_t parts, const ElementHook* hook) {
  if (parts < 2) return read_in_one_go(text, hook);
  std::optional<std::vector<Piece>> pieces = array_element_pieces(text);
  if (!pieces || pieces->size() < 2) return read_in_one_go(text, hook);
  const std::vector<Piece>& all = *pieces;
  // Runs of elements of about equal bytes, a few per thread: threads that start late, or are
  // slowed by others on a busy machine, then take fewer runs instead of holding up the rest.
  constexpr size_t kRunsPerThread = 4;
  const size_t runs = std::min(parts * kRunsPerThread, all.size());
  std::vector<size_t> first(runs + 1, all.size());
  first[0] = 0;
  const size_t span = all.back().end - all.front().begin;
  for (size_t k = 1, e = 0; k < runs; ++k) {
    const size_t target = all.front().begin + span * k / runs;
    while (e < all.size() && all[e].begin < target) ++e;
    first[k] = std::max(e, first[k - 1]);
  }
  std::vector<Value> values(all.size());
  std::vector<char> failed(runs, 0);
  if (hook != nullptr) hook->sized(all.size());
  run_parts(runs, [&](size_t k) {
    for (size_t e = first[k]; e < first[k + 1]; ++e) {
      Reader r(text.substr(all[e].begin, all[e].end - all[e].begin));
      r.nest(1);
      auto v = r.read_value();
      if (!v.ok() || !r.end().ok()) {
        failed[k] = 1;
        return;
      }
      values[e] = std::move(v).value();
      if (hook != nullptr) hook->each(e, values[e]);
    }
  });
  for (char f : failed) {
    if (f) return read_in_one_go(text, hook);
  }
  return values;
}

}  // namespace zirm::json
