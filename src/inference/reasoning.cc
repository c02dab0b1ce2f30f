/*
 * Separates reply text into the answer and the reasoning inside <think> markers. With an opening
 * marker anywhere, the scan alternates between open and close markers, and an unclosed block runs
 * to the end. With only a close marker, the text before its first occurrence is reasoning. With
 * neither, the text comes back untrimmed.
 */
#include "inference/internal/reasoning.h"

#include "common/utf8.h"

namespace zirm::inference {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

std::optional<std::string> non_empty(std::string_view s) {
  s = trim_white_space(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

SplitReply split_reasoning(std::string_view text) {
  if (text.find(kOpen) != std::string_view::npos) {
    std::string content, reasoning;
    size_t at = 0;
    bool inside = false;
    // Each step searches only for the marker that ends it, from where the last one ended.
    while (at <= text.size()) {
      std::string_view marker = inside ? kClose : kOpen;
      std::string& into = inside ? reasoning : content;
      size_t found = text.find(marker, at);
      if (found == std::string_view::npos) {
        into.append(text.substr(at));
        break;
      }
      into.append(text.substr(at, found - at));
      // A marker at the very end leaves at equal to text.size(); the <= allows one last pass that
      // appends the empty tail and breaks.
      at = found + marker.size();
      inside = !inside;
    }
    return {std::string(trim_white_space(content)), non_empty(reasoning)};
  }
  if (size_t close = text.find(kClose); close != std::string_view::npos) {
    return {std::string(trim_white_space(text.substr(close + kClose.size()))),
            non_empty(text.substr(0, close))};
  }
  return {std::string(text), std::nullopt};
}

}  // namespace zirm::inference
