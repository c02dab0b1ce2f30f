// The line rule of the file tools: a text is split at each "\n"; a "\r" directly before it goes
// with it; a final piece without "\n" is a line; a text ending in "\n" has no empty last line,
// and an empty text has no lines. Any other "\r" stays part of its line.
#ifndef ZIRM_TOOLS_LINES_H_
#define ZIRM_TOOLS_LINES_H_

#include <string_view>
#include <vector>

namespace zirm::tools {

struct Line {
  std::string_view text;    // without its ending
  std::string_view ending;  // "\n", "\r\n", or "" for a last line without one
};

// Views into `text`, which must outlive them.
std::vector<Line> split_lines(std::string_view text);

// The line of `text` starting at `start` (a line start), or false past the last line.
bool line_at(std::string_view text, size_t start, Line* line);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_LINES_H_
