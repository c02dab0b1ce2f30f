#include "tools/search.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/utf8.h"
#include "tools/lines.h"
#include "tools/walk.h"

namespace zirm::tools {

namespace {

// True when `pattern` may hold an assertion about the ends of the whole text (\A, \z), a byte
// escape that could match a line feed (\C), or a flag group that sets or clears multi-line mode.
// Such patterns are matched line by line only.
bool sees_text_boundaries(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      char c = pattern[i + 1];
      if (c == 'A' || c == 'z' || c == 'C') return true;
      ++i;
      continue;
    }
    if (pattern[i] == '(' && pattern[i + 1] == '?') {
      for (size_t j = i + 2; j < pattern.size() && pattern[j] != ')' && pattern[j] != ':'; ++j) {
        if (pattern[j] == 'm') return true;
      }
    }
  }
  return false;
}

// Finds the lines of a text that a pattern matches anywhere in. The answer is always the
// per-line expression's; when the pattern allows it, a second, multi-line expression that never
// matches a line feed first finds candidate lines in the whole text at once, which is much
// faster than one call per line, and each candidate is confirmed line by line.
class LineMatcher {
 public:
  static TResult<std::unique_ptr<LineMatcher>> compile(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto matcher = std::unique_ptr<LineMatcher>(new LineMatcher(pattern, options));
    if (!matcher->line_.ok()) return err(ToolsError::invalid_regex(matcher->line_.error()));
    if (!sees_text_boundaries(pattern)) {
      RE2::Options whole = options;
      whole.set_never_nl(true);
      std::string wrapped = "(?m:";
      wrapped.append(pattern);
      wrapped.push_back(')');
      auto text = std::make_unique<RE2>(wrapped, whole);
      if (text->ok()) matcher->text_ = std::move(text);
    }
    return matcher;
  }

  // Calls `hit(line_number, line)` for each matching line in order until it returns false; the
  // views are into `text` or into a buffer of the matcher, valid during the call.
  template <class Hit>
  void scan(std::string_view text, Hit&& hit) {
    if (text_ == nullptr) return scan_lines(text, hit);
    // A "\r" before "\n" is not part of its line, so the whole-text expression looks at a copy
    // without them (the line numbers stay the same).
    if (std::memchr(text.data(), '\r', text.size()) != nullptr && text.find("\r\n") != std::string_view::npos) {
      plain_.clear();
      plain_.reserve(text.size());
      Line line;
      for (size_t at = 0; line_at(text, at, &line); at += line.text.size() + line.ending.size()) {
        plain_.append(line.text);
        if (!line.ending.empty()) plain_.push_back('\n');
      }
      text = plain_;
    }
    scan_whole(text, hit);
  }

 private:
  LineMatcher(std::string_view pattern, const RE2::Options& options)
      : line_(re2::StringPiece(pattern.data(), pattern.size()), options) {}

  template <class Hit>
  void scan_lines(std::string_view text, Hit& hit) {
    Line line;
    uint64_t number = 1;
    for (size_t at = 0; line_at(text, at, &line); at += line.text.size() + line.ending.size(), ++number) {
      if (RE2::PartialMatch(re2::StringPiece(line.text.data(), line.text.size()), line_) && !hit(number, line.text)) {
        return;
      }
    }
  }

  template <class Hit>
  void scan_whole(std::string_view text, Hit& hit) {
    const re2::StringPiece whole(text.data(), text.size());
    size_t at = 0;         // the start of a line
    uint64_t number = 1;   // its number
    while (at < text.size()) {
      re2::StringPiece found;
      if (!text_->Match(whole, at, text.size(), RE2::UNANCHORED, &found, 1)) return;
      const size_t start = static_cast<size_t>(found.data() - text.data());
      if (start == text.size() && text.back() == '\n') return;  // past the last line
      const char* from = text.data() + at;
      number += static_cast<uint64_t>(std::count(from, text.data() + start, '\n'));
      const void* before = start > at ? memrchr(from, '\n', start - at) : nullptr;
      const size_t line_start = before ? static_cast<size_t>(static_cast<const char*>(before) - text.data()) + 1 : at;
      const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
      const size_t line_end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      std::string_view line = text.substr(line_start, line_end - line_start);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_) && !hit(number, line)) return;
      at = line_end + 1;
      ++number;
    }
  }

  RE2 line_;
  std::unique_ptr<RE2> text_;  // null: line by line only
  std::string plain_;
};

}  // namespace

bool skipped_by_search(std::string_view name) {
  return (!name.empty() && name[0] == '.') || name == "node_modules" || name == "target";
}

TResult<std::vector<Hit>> search_tree(FileOs& os, std::string_view pattern, std::string_view root) {
  ZIRM_ASSIGN_OR_RETURN(std::unique_ptr<LineMatcher> matcher, LineMatcher::compile(pattern));
  std::vector<Hit> hits;
  std::string prefix(root);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  WalkOptions options;
  options.skip = skipped_by_search;
  ZIRM_TRY(walk_files(os, root, options, [&](std::string_view relative, std::string_view bytes) {
    if (!is_utf8(bytes)) return true;
    matcher->scan(bytes, [&](uint64_t number, std::string_view line) {
      Hit h;
      std::string path = prefix;
      path.append(relative);
      h.path = lossy_text(path);
      h.line_number = number;
      h.line.assign(line);
      hits.push_back(std::move(h));
      return hits.size() < kMaxHits;
    });
    return hits.size() < kMaxHits;
  }));
  return hits;
}

}  // namespace zirm::tools
