/*
 * Compiles the pattern once, then walks the root and scans each UTF-8 file line by line, adding a
 * Hit for each matching line until kMaxHits.
 */
#include "tools/search.h"

#include <memory>

#include "common/utf8.h"
#include "tools/internal/line_matcher.h"
#include "tools/walk.h"

namespace zirm::tools {

bool skipped_by_search(std::string_view name) {
  // The '.' test also covers ".git"; an empty name is not skipped.
  return (!name.empty() && name[0] == '.') || name == "node_modules" || name == "target";
}

TResult<std::vector<Hit>> search_tree(Os& os, std::string_view pattern, std::string_view root) {
  ZIRM_ASSIGN_OR_RETURN(std::unique_ptr<LineMatcher> matcher, LineMatcher::compile(pattern));
  std::vector<Hit> hits;
  std::string prefix(root);
  // Puts exactly one '/' between root and name: both "src" and "src/" give "src/a.txt", and an
  // empty root leaves the name alone.
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  WalkOptions options;
  options.confined = true;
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
      // Returning false at kMaxHits stops the scan; the outer callback returns the same test to
      // stop the walk.
      return hits.size() < kMaxHits;
    });
    return hits.size() < kMaxHits;
  }));
  return hits;
}

}  // namespace zirm::tools
