// `search`: a regular expression matched line by line against every text file below a root.
#ifndef ZIRM_TOOLS_SEARCH_H_
#define ZIRM_TOOLS_SEARCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "tools/tools_error.h"

namespace zirm::tools {

// The most hits one search returns; reaching it ends the search silently.
inline constexpr size_t kMaxHits = 1000;

struct Hit {
  std::string path;      // the root as given joined with the names walked, as text
  uint64_t line_number;  // from 1
  std::string line;      // without its ending
};

// Names never searched, at any depth below the root: those beginning with "." and
// "node_modules" and "target".
bool skipped_by_search(std::string_view name);

// Compiles `pattern` (RE2 syntax, case-sensitive, no multi-line mode; "invalid regex: {why}" when
// it does not compile) and walks `root` with walk_files, confined: symbolic links are followed
// while they stay below `root` (a link leading out is skipped, so nothing outside is read), each
// directory once. It skips the names above, files that are not UTF-8 and files larger than
// kMaxReadBytes. Each file is split
// by the line rule; a line is a hit when the expression matches anywhere in it, so "^" and "$"
// match at its ends. Hits come in walk order, then line order, at most kMaxHits of them.
TResult<std::vector<Hit>> search_tree(Os& os, std::string_view pattern, std::string_view root);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_SEARCH_H_
