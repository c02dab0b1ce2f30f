// A literal that every match of a regular expression contains, found from the pattern's text, so
// that a search can skip to the places where it occurs instead of running the expression over
// every byte (what grep does with its "must" strings).
#ifndef ZIRM_TOOLS_INTERNAL_REGEX_LITERAL_H_
#define ZIRM_TOOLS_INTERNAL_REGEX_LITERAL_H_

#include <string>
#include <string_view>

namespace zirm::tools {

// The longest run of bytes that every match of `pattern` (RE2 syntax, case-sensitive) contains,
// or "" when none is known. It errs towards "": any construct it does not fully understand (a
// top-level alternation, a case-insensitive flag, an escape that is not plain punctuation or a
// control letter, an unusual repetition) gives up rather than guess. `pattern` must be one RE2
// accepts.
std::string required_literal(std::string_view pattern);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_INTERNAL_REGEX_LITERAL_H_
