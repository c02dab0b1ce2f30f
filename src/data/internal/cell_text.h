// The two number forms a CSV cell can take, read exactly: no trimming, no locale. Type inference
// asks whether every non-empty cell of a column has a form; binding reads the value.
#ifndef ZIRM_DATA_INTERNAL_CELL_TEXT_H_
#define ZIRM_DATA_INTERNAL_CELL_TEXT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace zirm::data {

// An optional sign (+ or -) and one or more ASCII digits, nothing else, within the signed 64-bit
// range. Leading zeros are allowed ("007" is 7).
std::optional<int64_t> parse_integer(std::string_view s);
inline bool is_integer_text(std::string_view s) { return parse_integer(s).has_value(); }

// An optional sign, then digits with an optional fraction (`1.`, `1.5`) or a point and digits
// (`.5`), either with an optional exponent (e or E, optional sign, digits); or the words inf,
// infinity and nan in any letter case. Every integer text is also a real text.
bool is_real_text(std::string_view s);
// Its value, the nearest double: a magnitude too large is infinity, one too small zero.
std::optional<double> parse_real(std::string_view s);

}  // namespace zirm::data

#endif  // ZIRM_DATA_INTERNAL_CELL_TEXT_H_
