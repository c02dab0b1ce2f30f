/*
 * Answers each query on a Node from whichever source it holds: the value tree when value_ is set,
 * else the document item. On the item side, number literals are converted only when asked, an
 * overflow becoming a Number error carrying the item's span, and a date-time is shown as itself,
 * as a string (as_text_), or as a one-key table.
 */
#include "config/node.h"

namespace zirm::config {

using toml::ValueKind;

// as_text_ is tested first so a date-time from datetime_text reports String whatever the item's
// kind.
toml::ValueKind Node::kind() const {
  if (as_text_) return ValueKind::String;
  return value_ ? value_->kind() : item_->kind();
}

// Value-road nodes carry no position.
std::optional<toml::Span> Node::span() const {
  if (value_) return std::nullopt;
  return item_->span();
}

std::string_view Node::text() const {
  return value_ ? std::string_view(value_->text()) : item_->text();
}

bool Node::boolean() const { return value_ ? value_->boolean() : item_->boolean(); }

CoreResult<toml::Integer> Node::integer() const {
  if (value_) return toml::Integer::of_i64(value_->integer());
  auto n = toml::integer_value(item_->text());
  if (!n) {
    CoreError e = CoreError::of(CoreError::Kind::Number, "integer number overflowed");
    e.span = item_->span();
    return err(std::move(e));
  }
  return *n;
}

CoreResult<double> Node::floating() const {
  if (value_) return value_->floating();
  auto f = toml::float_value(item_->text());
  if (!f) {
    CoreError e = CoreError::of(CoreError::Kind::Number, "floating-point number overflowed");
    e.span = item_->span();
    return err(std::move(e));
  }
  return *f;
}

size_t Node::size() const {
  if (value_) {
    if (value_->kind() == ValueKind::Array) return value_->array().size();
    if (value_->kind() == ValueKind::Table) return value_->table().size();
    return 0;
  }
  // A file-road date-time counts as one member, kDatetimeKey; its text form has none.
  if (item_->kind() == ValueKind::Datetime) return as_text_ ? 0 : 1;
  return item_->size();
}

Node Node::element(size_t i) const {
  if (value_) return Node(value_->array()[i]);
  return Node(item_->element(i), road_);
}

CoreStatus Node::each_member(FunctionRef<CoreStatus(const Member&)> f) const {
  if (value_) {
    for (const auto& [key, v] : value_->table()) {
      const Node n(v);
      // Value-road members have no position: no table and no span.
      ZIRM_TRY(f(Member{key, n, std::nullopt, 0, std::nullopt}));
    }
    return Unit{};
  }
  // The one member's value is the date-time's text form, and its key position falls back to the
  // date-time's own span.
  if (item_->kind() == ValueKind::Datetime) {
    const Node n = datetime_text();
    return f(Member{kDatetimeKey, n, std::nullopt, 0, item_->span()});
  }
  // Each key and the start of its value are asked for one key ahead: a large document's tables
  // are read in the order of the configuration's fields, not of the text, and would otherwise
  // wait on memory at every key.
  const size_t n = item_->size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n) item_->prefetch_member(i + 1);
    const Node value(item_->member(i), road_);
    ZIRM_TRY(f(Member{item_->key(i), value, item_, i, std::nullopt}));
  }
  return Unit{};
}

}  // namespace zirm::config
