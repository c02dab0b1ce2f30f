// The values of TOML number literals, found when a reader converts them rather than when the text
// is parsed: an integer literal is taken, in its own radix, as a signed 64-bit number, else as an
// unsigned 64-bit one, else as a signed 128-bit one, else as an unsigned 128-bit one; beyond that
// it does not convert. A float literal beyond the double range (and not written as an infinity)
// does not convert either. The literals given here are ones the parser accepted.
#ifndef ZIRM_TOML_NUMBER_H_
#define ZIRM_TOML_NUMBER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirm::toml {

__extension__ typedef unsigned __int128 Uint128;

struct Integer {
  // The first form that holds the value, in the order of conversion.
  enum class Width : uint8_t { I64, U64, I128, U128 };
  Width width = Width::I64;
  bool negative = false;
  Uint128 magnitude = 0;

  static Integer of_i64(int64_t v);
  // Width I64 only.
  int64_t i64() const;
  // The decimal text of the value: "-5", "18446744073709551616".
  std::string decimal() const;
};

// nullopt: the value needs more than 128 bits ("integer number overflowed").
std::optional<Integer> integer_value(std::string_view literal);
// nullopt: the value is beyond the double range ("floating-point number overflowed"). A value too
// small for a double reads as zero of its sign.
std::optional<double> float_value(std::string_view literal);

// A float as messages show it: the shortest digits that read back to the same double, laid out
// without an exponent and always with a decimal point ("2.0", "0.001", "1e300" as 1 and 300
// zeros then ".0"); "inf", "-inf" and "NaN" for the others.
void append_float_text(double v, std::string& out);

}  // namespace zirm::toml

#endif  // ZIRM_TOML_NUMBER_H_
