#include "data/internal/cell_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zirm::data {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

// The shape of a real text once its grammar has been checked.
struct RealShape {
  enum class Kind { Number, Infinity, NotANumber } kind = Kind::Number;
  bool negative = false;
  size_t number_start = 0;  // the first character after the sign
  // Decimal magnitude of the first non-zero digit with the exponent applied (10^magnitude is the
  // value's order); meaningful only when `nonzero`.
  int64_t magnitude = 0;
  bool nonzero = false;
};

std::optional<RealShape> real_shape(std::string_view s) {
  RealShape shape;
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    shape.negative = s[i] == '-';
    ++i;
  }
  shape.number_start = i;
  std::string_view word = s.substr(i);
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    shape.kind = RealShape::Kind::Infinity;
    return shape;
  }
  if (equals_ignoring_case(word, "nan")) {
    shape.kind = RealShape::Kind::NotANumber;
    return shape;
  }
  size_t int_digits = 0;
  int64_t first_nonzero = -1;  // index among all mantissa digits
  size_t digit_index = 0;
  for (; i < n && is_digit(s[i]); ++i, ++int_digits, ++digit_index) {
    if (first_nonzero < 0 && s[i] != '0') first_nonzero = static_cast<int64_t>(digit_index);
  }
  size_t frac_digits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    for (; i < n && is_digit(s[i]); ++i, ++frac_digits, ++digit_index) {
      if (first_nonzero < 0 && s[i] != '0') first_nonzero = static_cast<int64_t>(digit_index);
    }
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    size_t exp_digits = 0;
    for (; i < n && is_digit(s[i]); ++i, ++exp_digits) {
      // Saturates far beyond any double's range; the digits past that change nothing.
      if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  if (first_nonzero >= 0) {
    shape.nonzero = true;
    shape.magnitude = static_cast<int64_t>(int_digits) - first_nonzero + exponent;
  }
  return shape;
}

}  // namespace

std::optional<int64_t> parse_integer(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // The magnitude may reach 2^63 for a negative value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return static_cast<int64_t>(0 - v);  // two's complement: 2^63 becomes INT64_MIN
  return static_cast<int64_t>(v);
}

bool is_real_text(std::string_view s) { return real_shape(s).has_value(); }

std::optional<double> parse_real(std::string_view s) {
  std::optional<RealShape> shape = real_shape(s);
  if (!shape) return std::nullopt;
  const double sign = shape->negative ? -1.0 : 1.0;
  switch (shape->kind) {
    case RealShape::Kind::Infinity:
      return sign * std::numeric_limits<double>::infinity();
    case RealShape::Kind::NotANumber:
      return std::numeric_limits<double>::quiet_NaN();
    case RealShape::Kind::Number:
      break;
  }
  // from_chars takes a minus sign but no plus sign.
  const char* first = s.data() + (shape->negative ? shape->number_start - 1 : shape->number_start);
  const char* last = s.data() + s.size();
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range on one side or the other; which one the magnitude tells.
    if (shape->nonzero && shape->magnitude > 0)
      return sign * std::numeric_limits<double>::infinity();
    return sign * 0.0;
  }
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

}  // namespace zirm::data
