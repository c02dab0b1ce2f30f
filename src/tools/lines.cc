#include "tools/lines.h"

#include <cstring>

namespace zirm::tools {

bool line_at(std::string_view text, size_t start, Line* line) {
  if (start >= text.size()) return false;
  const char* base = text.data() + start;
  const size_t rest = text.size() - start;
  const void* nl = std::memchr(base, '\n', rest);
  if (nl == nullptr) {
    *line = {std::string_view(base, rest), {}};
    return true;
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
  size_t ending = 1;
  if (len > 0 && base[len - 1] == '\r') {
    --len;
    ending = 2;
  }
  *line = {std::string_view(base, len), std::string_view(base + len, ending)};
  return true;
}

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  Line line;
  size_t at = 0;
  while (line_at(text, at, &line)) {
    lines.push_back(line);
    at += line.text.size() + line.ending.size();
  }
  return lines;
}

}  // namespace zirm::tools
