// The system's one JSON module: a value model, a strict reader whose messages and positions follow
// the wording the rest of the system quotes ("EOF while parsing a value", "trailing characters",
// "missing field `x`", ...), and a compact writer.
#ifndef ZIRM_JSON_JSON_H_
#define ZIRM_JSON_JSON_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace zirm::json {

// Arrays and objects nest at most this deep, counting the outermost value.
inline constexpr int kMaxDepth = 127;

struct Error {
  enum class Kind : uint8_t {
    Invalid,  // the text is not JSON, or not of the shape its reader asked for: the message says
              // which
    OverCap,  // the text holds a string longer than the cap its reader was given
              // (Reader::cap_strings)
  };
  std::string message;
  uint64_t line = 0;  // 0: no position
  uint64_t column = 0;
  Kind kind = Kind::Invalid;

  // "{message} at line {line} column {column}", or the message alone when there is no position.
  std::string display() const;
};

template <class T>
using JResult = Result<T, Error>;
using JStatus = Status<Error>;

class Value;
using Array = std::vector<Value>;
// Members in ascending byte order of their keys; a repeated key keeps its last value.
using Object = std::map<std::string, Value, std::less<>>;

// A JSON value. A non-negative integer that fits 64 bits is U64, a negative one that fits I64,
// every other number a finite F64.
class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() = default;
  explicit Value(bool b) : v_(b) {}
  explicit Value(uint64_t u) : v_(u) {}
  explicit Value(int64_t i) {
    if (i >= 0)
      v_ = static_cast<uint64_t>(i);
    else
      v_ = i;
  }
  explicit Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// One whole JSON text: one value with only white space around it.
JResult<Value> parse_text(std::string_view text);
// The same, refusing a text whose value holds a string (key or value) longer than `max_string`
// bytes once decoded, without keeping that string: the error is of kind OverCap. A text that does
// not read as JSON fails with its own error first.
JResult<Value> parse_text(std::string_view text, size_t max_string);
// The same from bytes that may not be UTF-8: strings must hold valid UTF-8.
JResult<Value> parse_bytes(std::string_view bytes);

// Compact writers; none can fail.
void write_escaped_str(std::string_view s, std::string& out);

// The string form of `s` written by write_escaped_str, quotes included: its length in bytes, and
// whether `s` is pure ASCII (so that the form is too).
struct EscapedSize {
  size_t bytes;
  bool ascii;
};
EscapedSize escaped_size(std::string_view s);
// Writes the string form of `s` at `out` and returns the end of what it wrote. `out` must have
// room for escaped_size(s).bytes plus kEscapeOverrun bytes, which may be overwritten.
inline constexpr size_t kEscapeOverrun = 8;
char* write_escaped_to(std::string_view s, char* out);
// Writes the string form of `s` at `out`, which must have room for exactly `form_bytes` =
// escaped_size(s).bytes: unlike write_escaped_to, nothing past that is written, so the form can
// go straight into an object sized for it.
void write_escaped_exact(std::string_view s, size_t form_bytes, char* out);
// A byte string as the JSON array of its byte values, e.g. [104,105] ("[]" when empty): its length
// in bytes, and its writer, which writes it at `out` and returns the end of what it wrote. `out`
// must have room for byte_array_size(bytes) plus kByteArrayOverrun bytes, which may be overwritten.
inline constexpr size_t kByteArrayOverrun = 2;
size_t byte_array_size(std::string_view bytes);
// `read_ahead` is memory the caller will read next, at most as long as `bytes`: the writer brings
// it toward the cache a line at a time as it goes, so that its fetch from memory overlaps this
// loop, which is bound by the processor, instead of stalling the read that follows.
char* write_byte_array_to(std::string_view bytes, char* out, std::string_view read_ahead = {});
// How an exponent is written: "1e16" and "1e-7", or with its sign always shown, "1e+16".
enum class ExponentSign : uint8_t { AsNeeded, Always };
// Shortest decimal that reads back to the same float; an integral float keeps ".0" or an exponent.
// The caller guarantees the value is finite.
void write_f64(double v, std::string& out, ExponentSign sign = ExponentSign::AsNeeded);
void write_value(const Value& v, std::string& out);
std::string to_text(const Value& v);
// A list of values written as one array.
std::string values_to_text(const std::vector<Value>& values);

// How a found value is named in "invalid type" and "invalid value" messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace zirm::json

#endif  // ZIRM_JSON_JSON_H_
