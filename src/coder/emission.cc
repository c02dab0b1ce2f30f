#include "coder/emission.h"

#include <optional>

#include "common/utf8.h"

namespace zirm::coder {

namespace {

constexpr std::string_view kFence = "```";

// The trimmed reply without a code fence that opens it (with the rest of its line) and closes it,
// and without the line feeds that then end it.
std::string_view normalised(std::string_view raw) {
  std::string_view s = trim_white_space(raw);
  if (!s.starts_with(kFence)) return s;
  s.remove_prefix(kFence.size());
  if (size_t line_end = s.find('\n'); line_end != std::string_view::npos)
    s.remove_prefix(line_end + 1);
  if (s.ends_with(kFence)) s.remove_suffix(kFence.size());
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

bool has_text(std::string_view line) { return !trim_white_space(line).empty(); }

// The "FILE: " blocks of the reply, parsed line by line.
class WholeFiles {
 public:
  void line(std::string_view line) {
    if (line.starts_with("FILE: ")) {
      std::string path(trim_white_space(line.substr(6)));
      // A header right after another (or after blank lines only) replaces it.
      if (!open_ || !body_blank_) close();
      open_ = std::move(path);
      body_.clear();
      header_seen_ = true;
      body_blank_ = true;
      return;
    }
    if (trim_white_space(line) == "END-FILE") {
      close();
      body_blank_ = true;
      return;
    }
    if (!open_) return;  // text outside the blocks
    body_.append(line);
    body_.push_back('\n');
    if (has_text(line)) body_blank_ = false;
  }

  // Closes the last block (a final block needs no end line); the files, or nullopt when the reply
  // has no header line.
  std::optional<std::map<std::string, std::string>> finish() {
    close();
    if (!header_seen_ || files_.empty()) return std::nullopt;
    return std::move(files_);
  }

 private:
  void close() {
    if (!open_) return;
    while (body_.ends_with('\n')) body_.pop_back();
    if (!body_.empty()) body_.push_back('\n');  // the file's own final newline
    files_.insert_or_assign(std::move(*open_), std::move(body_));
    open_.reset();
    body_.clear();
  }

  std::optional<std::string> open_;
  std::string body_;
  bool body_blank_ = true;
  bool header_seen_ = false;
  std::map<std::string, std::string> files_;
};

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool is_unified_diff(std::string_view s) {
  return (s.starts_with("--- ") || contains(s, "\n--- ")) && contains(s, "\n+++ ") &&
         (contains(s, "\n@@ ") || contains(s, "@@ -"));
}

}  // namespace

Emission normalize_emission(std::string_view raw) {
  const std::string_view text = normalised(raw);
  WholeFiles parser;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    parser.line(line);
  }
  Emission e;
  if (auto files = parser.finish()) {
    e.kind = Emission::Kind::WholeFiles;
    e.files = std::move(*files);
    return e;
  }
  e.kind = is_unified_diff(text) ? Emission::Kind::UnifiedDiff : Emission::Kind::Prose;
  e.text = std::string(text);
  return e;
}

Emission whole_files_emission(std::vector<std::pair<std::string, std::string>> pairs) {
  Emission e;
  e.kind = Emission::Kind::WholeFiles;
  for (auto& [path, contents] : pairs)
    e.files.insert_or_assign(std::move(path), std::move(contents));
  return e;
}

}  // namespace zirm::coder
