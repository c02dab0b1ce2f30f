/*
 * Converts a parsed document into the position-free value tree, and compares such values. to_value
 * walks an item recursively: strings and date-times copy their text, integers and floats are
 * converted from their literal, and arrays and tables convert each child in order. The first
 * number that does not fit stops the whole walk with an Error whose span is that number's literal.
 */
#include "toml/value.h"

#include <cstring>

#include "toml/number.h"

namespace zirm::toml {

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == ValueKind::Float) {
    const double x = a.floating(), y = b.floating();
    // The bit comparison makes -0.0 differ from 0.0; the second test makes any two NaNs equal even
    // when their bit patterns differ.
    return std::memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y);
  }
  // Arrays and tables compare through vector and map equality, which calls this operator on each
  // child, so the float rule holds at every depth.
  return a.v_ == b.v_;
}

// Recursion is bounded by the depth cap the parser enforces.
TomlResult<Value> to_value(const Item& item) {
  switch (item.kind()) {
    case ValueKind::String:
      return Value::string(std::string(item.text()));
    case ValueKind::Datetime:
      return Value::datetime(std::string(item.text()));
    case ValueKind::Boolean:
      return Value(item.boolean());
    case ValueKind::Integer: {
      auto n = integer_value(item.text());
      if (!n) return err(Error{Error::Kind::Number, "integer number overflowed", item.span()});
      // A parsed integer of any width other than I64 is refused, for example 9223372036854775808,
      // one past the largest int64.
      if (n->width != Integer::Width::I64) {
        return err(Error{Error::Kind::Number,
                         "integer `" + n->decimal() + "` is beyond the signed 64-bit range",
                         item.span()});
      }
      return Value(n->i64());
    }
    case ValueKind::Float: {
      auto f = float_value(item.text());
      if (!f)
        return err(Error{Error::Kind::Number, "floating-point number overflowed", item.span()});
      return Value(*f);
    }
    case ValueKind::Array: {
      Array a;
      a.reserve(item.size());
      for (size_t i = 0; i < item.size(); ++i) {
        // An error from any element is returned at once, discarding the elements converted so far.
        ZIRM_ASSIGN_OR_RETURN(Value v, to_value(item.element(i)));
        a.push_back(std::move(v));
      }
      return Value(std::move(a));
    }
    case ValueKind::Table: {
      Table t;
      for (size_t i = 0; i < item.size(); ++i) {
        ZIRM_ASSIGN_OR_RETURN(Value v, to_value(item.member(i)));
        // Keys arrive in ascending order, so each goes at the end.
        t.emplace_hint(t.end(), std::string(item.key(i)), std::move(v));
      }
      return Value(std::move(t));
    }
  }
  return Value();
}

TomlResult<Value> to_value(const Document& doc) { return to_value(doc.root()); }

}  // namespace zirm::toml
