/*
 * Converts TOML number literals that the parser has already accepted into values, and formats
 * doubles for messages. integer_value accumulates the magnitude in an unsigned 128-bit integer,
 * keeping the sign apart, and rejects overflow digit by digit. It then picks the first of four
 * widths that holds the value; decimal and i64 read that sign-and-magnitude form back. float_value
 * handles infinities and NaN by name and passes everything else, without underscores, to
 * from_chars. When from_chars reports the value out of range, it uses the decimal position of the
 * leading digit to tell overflow from underflow. append_float_text takes the shortest digits from
 * to_chars and lays them out without an exponent.
 */
#include "toml/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zirm::toml {

namespace {

constexpr Uint128 kU128Max = ~Uint128{0};
// The largest signed 128-bit magnitude. A negative value may reach one more than this.
constexpr Uint128 kI128Max = kU128Max >> 1;

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // OR-ing with 0x20 folds an ASCII letter to lower case, so 'A'..'F' and 'a'..'f' both give
  // 10..15. This relies on the literal holding only digits of its radix, as the parser accepts.
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

Integer Integer::of_i64(int64_t v) {
  Integer n;
  n.negative = v < 0;
  // Negating INT64_MIN in int64 would overflow. -(v + 1) fits, and adding 1 in 128 bits gives the
  // magnitude 2^63.
  n.magnitude = n.negative ? Uint128(-(v + 1)) + 1 : Uint128(v);
  return n;
}

int64_t Integer::i64() const {
  // Negation in uint64 wraps, so a magnitude of 2^63 yields the bit pattern of INT64_MIN. The
  // result is meaningful only for width I64.
  if (negative) return static_cast<int64_t>(-static_cast<uint64_t>(magnitude));
  return static_cast<int64_t>(magnitude);
}

std::string Integer::decimal() const {
  // The largest magnitude, 2^128 - 1, has 39 decimal digits; with a sign that fits in 44 bytes.
  // Digits are written backwards from the end of the buffer.
  char buf[44];
  char* p = buf + sizeof buf;
  Uint128 m = magnitude;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  // A zero magnitude never gets a minus, so a negative zero prints as "0".
  if (negative && magnitude != 0) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

std::optional<Integer> integer_value(std::string_view s) {
  Integer n;
  unsigned radix = 10;
  size_t i = 0;
  // Prefixed literals carry no sign. A size over 2 guarantees at least one digit after the prefix.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    i = 2;
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    n.negative = s[0] == '-';
    i = 1;
  }
  Uint128 m = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    const unsigned d = static_cast<unsigned>(digit_value(s[i]));
    // m * radix + d fits exactly when m <= (max - d) / radix with floor division. This refuses a
    // value needing more than 128 bits, such as 2^128, before the multiplication could wrap.
    if (m > (kU128Max - d) / radix) return std::nullopt;
    m = m * radix + d;
  }
  n.magnitude = m;
  // "-0" is made non-negative, so it takes width I64 and prints "0".
  if (n.negative && m == 0) n.negative = false;
  if (n.negative) {
    // A negative magnitude up to 2^63 fits int64, as INT64_MIN. Up to kI128Max + 1 it fits int128.
    // Beyond that no signed form holds it.
    if (m <= (Uint128{1} << 63)) {
      n.width = Integer::Width::I64;
    } else if (m <= kI128Max + 1) {
      n.width = Integer::Width::I128;
    } else {
      return std::nullopt;
    }
  } else if (m <= static_cast<Uint128>(std::numeric_limits<int64_t>::max())) {
    n.width = Integer::Width::I64;
  } else if (m <= std::numeric_limits<uint64_t>::max()) {
    n.width = Integer::Width::U64;
  } else if (m <= kI128Max) {
    n.width = Integer::Width::I128;
  } else {
    n.width = Integer::Width::U128;
  }
  return n;
}

std::optional<double> float_value(std::string_view s) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  const std::string_view body = s.substr(i);
  if (body == "inf") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (body == "nan") {
    // "-nan" gives a NaN with the sign bit set.
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // The digits without underscores; from_chars reads the form without a sign or a plus.
  std::string digits;
  digits.reserve(body.size());
  for (char c : body) {
    if (c != '_') digits.push_back(c);
  }
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars reports out of range both for too large and for too small. The text is scanned
  // again to tell which.
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range one way or the other: the value is large when its leading digit stands at a
    // non-negative power of ten.
    long point = 0;  // digits before the decimal point, leading zeros dropped
    long leading_zeros_after_point = 0;
    size_t k = 0;
    bool seen_nonzero = false;
    // Counts the integer-part digits from the first nonzero one on. For "0012.5" this gives 2.
    while (k < digits.size() && digits[k] != '.' && digits[k] != 'e' && digits[k] != 'E') {
      if (digits[k] != '0' || seen_nonzero) {
        seen_nonzero = true;
        ++point;
      }
      ++k;
    }
    // The zeros after the point count only while no nonzero digit has been seen. For "0.0001"
    // there are 3.
    if (k < digits.size() && digits[k] == '.') {
      ++k;
      while (k < digits.size() && digits[k] != 'e' && digits[k] != 'E') {
        if (!seen_nonzero) {
          if (digits[k] == '0') {
            ++leading_zeros_after_point;
          } else {
            seen_nonzero = true;
          }
        }
        ++k;
      }
    }
    long exponent = 0;
    if (k < digits.size()) {
      ++k;
      bool exp_negative = false;
      if (k < digits.size() && (digits[k] == '+' || digits[k] == '-')) {
        exp_negative = digits[k] == '-';
        ++k;
      }
      for (; k < digits.size(); ++k) {
        // The cap keeps a very long exponent from overflowing long. Any exponent that large is
        // already far beyond the double range either way.
        if (exponent < 1000000000L) exponent = exponent * 10 + (digits[k] - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    // This is the power of ten of the leading nonzero digit. "1234.5e306" gives 4 - 1 + 306 = 309,
    // which is overflow. "0.000001e-400" gives -400 - 5 - 1 = -406, which reads as zero. "1e-999"
    // gives -999.
    const long magnitude =
        point > 0 ? point - 1 + exponent : exponent - leading_zeros_after_point - 1;
    if (magnitude >= 0) return std::nullopt;
    // Underflow becomes a zero with the literal's sign, so "-1e-999" is -0.0.
    return negative ? -0.0 : 0.0;
  }
  return negative ? -v : v;
}

void append_float_text(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // signbit, not v < 0, so that -0.0 prints "-0.0".
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back to the same double;
  // 0.001 becomes "1e-03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char digits[24];
  int length = 0;
  const char* p = buf;
  // Copies the mantissa digits without the point: "1.23456789e+05" gives "123456789", length 9. A
  // double's shortest form needs at most 17 digits, which fit in 24.
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int e10 = 0;
  // Skips the 'e' and any '+', which from_chars does not accept.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e10);
  // For 123456.789, e10 is 5 and point is 6, so the last branch gives "123456.789".
  const int point = e10 + 1;  // the decimal point stands after this many digits
  // For 0.001, e10 is -3 and point is -2: "0." then two zeros then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, length);
  } else if (point >= length) {
    out.append(digits, length);
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, length - point);
  }
}

}  // namespace zirm::toml
