// Normalisation of a command's output before it is compared with the expected text: the steps a
// case names in `output_match.normalize` ("trim", "collapse_whitespace", "trailing_newline",
// "regex_extract", "numeric_tolerance") are applied in order to both texts alike, then the texts
// are compared byte for byte, or as numbers when "numeric_tolerance" is among the steps. A name
// that is not known, or a step that cannot be built, is left out with a warning. Pure: reads no
// file and keeps no state.
#ifndef ZIRM_EVAL_INTERNAL_NORMALIZE_H_
#define ZIRM_EVAL_INTERNAL_NORMALIZE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eval/test_case.h"

namespace zirm::eval {

inline constexpr double kDefaultEpsilon = 1e-9;

struct Normalized {
  std::vector<std::string> warnings;  // in the order they arose
  bool matched = false;
};

Normalized normalize_output(std::string_view actual, std::string_view expected,
                            const OutputMatch& settings);

// `text` read as a 64-bit float under a strict grammar: an optional sign, then decimal digits
// with an optional point (digits on at least one side) and an optional exponent ("e" or "E", an
// optional sign, digits), or one of the words inf, infinity and nan in any case. Nothing else:
// no surrounding or inner space, no hexadecimal, no "nan(...)", no digit separators. Correctly
// rounded; a value beyond the range is an infinity, one below it zero.
std::optional<double> parse_number(std::string_view text);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_NORMALIZE_H_
