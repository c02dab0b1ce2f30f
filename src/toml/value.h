// The TOML value tree: the values of a document without positions or spelling, as configuration
// layers are merged. Integers are signed 64-bit numbers, floats doubles; a date-time keeps its
// text as written in the document. Tables hold each key once and give their keys in ascending
// byte order.
#ifndef ZIRM_TOML_VALUE_H_
#define ZIRM_TOML_VALUE_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "toml/document.h"
#include "toml/syntax.h"
#include "toml/toml_error.h"

namespace zirm::toml {

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() : Value(Table{}) {}
  static Value string(std::string s) { return Value(ValueKind::String, std::move(s)); }
  static Value datetime(std::string text) { return Value(ValueKind::Datetime, std::move(text)); }
  explicit Value(int64_t v) : kind_(ValueKind::Integer), v_(v) {}
  explicit Value(double v) : kind_(ValueKind::Float), v_(v) {}
  explicit Value(bool v) : kind_(ValueKind::Boolean), v_(v) {}
  explicit Value(Array a) : kind_(ValueKind::Array), v_(std::move(a)) {}
  explicit Value(Table t) : kind_(ValueKind::Table), v_(std::move(t)) {}

  ValueKind kind() const { return kind_; }
  // String: the text. Datetime: the date-time as written.
  const std::string& text() const { return std::get<std::string>(v_); }
  int64_t integer() const { return std::get<int64_t>(v_); }
  double floating() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const Table& table() const { return std::get<Table>(v_); }
  Table& table() { return std::get<Table>(v_); }

  // Floats compare by bits, so that NaN equals NaN and -0.0 differs from 0.0.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Value(ValueKind kind, std::string s) : kind_(kind), v_(std::move(s)) {}
  ValueKind kind_;
  std::variant<std::string, int64_t, double, bool, Array, Table> v_;
};

// The value tree of a document, or the first number that does not fit it (in key order): an
// integer beyond the signed 64-bit range or a float beyond the double range.
TomlResult<Value> to_value(const Document& doc);
// The same for one item of the document.
TomlResult<Value> to_value(const Item& item);

}  // namespace zirm::toml

#endif  // ZIRM_TOML_VALUE_H_
