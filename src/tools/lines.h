// The line rule of the file tools: a text is split at each "\n"; a "\r" directly before it goes
// with it; a final piece without "\n" is a line; a text ending in "\n" has no empty last line,
// and an empty text has no lines. Any other "\r" stays part of its line.
#ifndef ZIRM_TOOLS_LINES_H_
#define ZIRM_TOOLS_LINES_H_

#include <span>
#include <string_view>
#include <vector>

namespace zirm::tools {

struct Line {
  std::string_view text;    // without its ending
  std::string_view ending;  // "\n", "\r\n", or "" for a last line without one
};

// A file's lines as the hunk locator reads them: in runs that lie together in memory.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual size_t size() const = 0;
  // The lines from `from` (below size()) on that lie one after another in memory: at least one.
  virtual std::span<const Line> run(size_t from) const = 0;
  // Lines [from, to) appended to `out`.
  void copy(size_t from, size_t to, std::vector<Line>* out) const;
};

// The lines of a vector, which must outlive the source.
class LineVector final : public LineSource {
 public:
  explicit LineVector(const std::vector<Line>& lines) : lines_(lines) {}
  size_t size() const override { return lines_.size(); }
  std::span<const Line> run(size_t from) const override { return std::span(lines_).subspan(from); }

 private:
  const std::vector<Line>& lines_;
};

// Views into `text`, which must outlive them.
std::vector<Line> split_lines(std::string_view text);

// The line of `text` starting at `start` (a line start), or false past the last line.
bool line_at(std::string_view text, size_t start, Line* line);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_LINES_H_
