/*
 * Lookup, filing and cutting down of VerifiedSpans: each hit and each insert stamps its entry with
 * check_, the check under way, and end_check advances check_ and, once the table has grown enough,
 * keeps only entries stamped by one of the last kKeptChecks checks.
 */
#include "session_state/verified_spans.h"

#include <utility>

namespace zirm::session_state {

namespace {

// Slack below which the table is never cut down: a short conversation is not worth the walk.
constexpr size_t kUncutEntries = 64;

}  // namespace

const SharedBytes* VerifiedSpans::material(const ContentId& source) {
  auto it = materials_.find(source);
  if (it == materials_.end()) return nullptr;
  it->second.named = check_;
  return &it->second.bytes;
}

const VerifiedSpan* VerifiedSpans::find(const ContentId& source, std::optional<frame::Span> span) {
  auto it = materials_.find(source);
  if (it == materials_.end()) return nullptr;
  // nullopt stands for the whole material, span [0, size).
  const frame::Span at = span ? *span : frame::Span{0, it->second.bytes->size()};
  if (at == it->second.span) {
    it->second.named = check_;
    return &it->second.derived;
  }
  // A span other than the material's first is filed in more_; a hit stamps the material too, so it
  // is kept while its extra span is.
  auto more = more_.find(SpanOf{source, at});
  if (more == more_.end()) return nullptr;
  it->second.named = check_;
  more->second.named = check_;
  return &more->second.derived;
}

const VerifiedSpan* VerifiedSpans::insert(const ContentId& source, const SharedBytes& material,
                                          frame::Span span, VerifiedSpan derived) {
  // derived is moved in only when the entry is new; an entry already there keeps what it had.
  auto [it, made] = materials_.try_emplace(source, Material{material, span, {}, check_});
  if (made) {
    it->second.derived = std::move(derived);
    return &it->second.derived;
  }
  it->second.named = check_;
  if (it->second.span == span) return &it->second.derived;
  auto more = more_.try_emplace(SpanOf{source, span}, More{std::move(derived), check_}).first;
  more->second.named = check_;
  return &more->second.derived;
}

void VerifiedSpans::end_check() {
  ++check_;
  // E.g. after a cut leaving 70 entries, the next walk waits until there are more than 2 * 70 + 64
  // = 204.
  if (size() <= 2 * size_after_cut_ + kUncutEntries) return;
  size_t keep = 0;
  for (const auto& entry : materials_.entries()) keep += kept(entry.second.named) ? 1 : 0;
  // A table all of which is still named is left as it is: copying it would free nothing.
  if (keep == materials_.size()) {
    size_after_cut_ = size();
    return;
  }
  codec::IdMap<Material> kept_materials;
  kept_materials.reserve(keep);
  for (const auto& [id, m] : materials_.entries()) {
    if (kept(m.named)) kept_materials.try_emplace(id, m);
  }
  materials_ = std::move(kept_materials);
  std::erase_if(more_, [this](const auto& entry) { return !kept(entry.second.named); });
  size_after_cut_ = size();
}

}  // namespace zirm::session_state
