/*
 * Reads parsed TOML nodes into C++ objects through codecs, each of which carries a read function,
 * an expected-type text and a shape that the function casts to its own kind. read_value dispatches
 * to a codec, and on the file road it adds the node's span to an error that has none. Scalars
 * check the node kind and write through the out pointer. Lists and maps walk their nodes and hand
 * each one to a caller's callback, putting the key in front of any error. Records, enums and
 * untagged values use their shapes to map tables, arrays and strings onto fields and variants, and
 * each "road" the node reports changes which forms are accepted.
 */
#include "config/section_reader.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace zirm::config {

using toml::ValueKind;

namespace {

// Only an error that has no span yet takes this one, so a more precise span set deeper in the
// reading is kept.
CoreError at(CoreError e, std::optional<toml::Span> span) {
  if (!e.span) e.span = span;
  return e;
}

CoreError enum_form(std::string message) {
  return CoreError::of(CoreError::Kind::EnumForm, std::move(message));
}

std::string_view kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::String:
      return "string";
    case ValueKind::Integer:
      return "integer";
    case ValueKind::Float:
      return "float";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::Datetime:
      return "datetime";
    case ValueKind::Array:
      return "array";
    case ValueKind::Table:
      return "table";
  }
  // Reached only for a kind outside the listed enumerators.
  return "";
}

// A date-time read where a table is expected: the file road sees the one-entry table of its
// private key, the value road (and the plain road) a value of its own.
bool table_like(const Node& node) {
  return node.kind() == ValueKind::Table ||
         (node.kind() == ValueKind::Datetime && node.on_file_road() && !node.on_plain_road());
}

// An integer beyond 64 bits, which only the plain road reads as a number of a field's type.
bool beyond_64_bits(const Node& node, const toml::Integer& n) {
  return (n.width == toml::Integer::Width::I128 || n.width == toml::Integer::Width::U128) &&
         !node.on_plain_road();
}

// A number or date-time as the plain road describes it: by its literal.
std::string literal(std::string_view what, const Node& node) {
  // For example, literal("integer", node) on the text 42 gives integer `42`, with the text written
  // by append_for_message.
  std::string out(what);
  out += " `";
  append_for_message(node.text(), out);
  out += '`';
  return out;
}

// On the file road every number of a value a record ignores is still converted, so that a number
// no reader could take fails even there.
CoreStatus convert_member_numbers(const Member& m);

// Recurses through arrays and tables, and the first conversion that fails ends the walk; strings,
// booleans and date-times need no conversion.
CoreStatus convert_numbers(const Node& node) {
  switch (node.kind()) {
    case ValueKind::Integer: {
      ZIRM_TRY(node.integer());
      return Unit{};
    }
    case ValueKind::Float: {
      ZIRM_TRY(node.floating());
      return Unit{};
    }
    case ValueKind::Array:
      for (size_t i = 0; i < node.size(); ++i) ZIRM_TRY(convert_numbers(node.element(i)));
      return Unit{};
    case ValueKind::Table:
      return node.each_member([](const Member& m) { return convert_member_numbers(m); });
    default:
      return Unit{};
  }
}

// A member's failure names the member's key in its path.
CoreStatus convert_member_numbers(const Member& m) {
  auto s = convert_numbers(m.value);
  if (!s.ok()) {
    CoreError e = std::move(s).error();
    // Prefixing as the recursion unwinds builds the path from the inside out, so a failure at a.b
    // gets b and then a.
    e.prefix(m.key);
    return err(std::move(e));
  }
  return Unit{};
}

}  // namespace

CoreStatus read_value(const Codec& codec, const Node& node, void* out) {
  // The codec is passed to its own read function so that one function can serve many codecs,
  // reading shape and expecting from whichever one calls it.
  auto s = codec.read(codec, node, out);
  // Spans are added only on the file road, and never over a span set deeper.
  if (!s.ok() && !s.error().span && node.on_file_road()) s.error().span = node.span();
  return s;
}

CoreResult<std::string> describe(const Node& node) {
  std::string out;
  // The plain road names numbers and date-times by their literal text; its other kinds fall
  // through to the general switch below.
  if (node.on_plain_road()) {
    switch (node.kind()) {
      case ValueKind::Integer:
        return literal("integer", node);
      case ValueKind::Float:
        return literal("floating point", node);
      case ValueKind::Datetime:
        return literal("datetime", node);
      default:
        break;
    }
  }
  switch (node.kind()) {
    case ValueKind::String:
      out = "string ";
      append_debug_quoted_capped(node.text(), out);
      return out;
    case ValueKind::Datetime:
      // On the file road a date-time is the one-entry table of its private key, so it is described
      // as a map; elsewhere it is a string.
      if (node.on_file_road()) return std::string("map");
      out = "string ";
      append_debug_quoted_capped(node.text(), out);
      return out;
    case ValueKind::Integer: {
      // A failed conversion is returned in place of a description; 128-bit widths add " as i128"
      // or " as u128".
      ZIRM_ASSIGN_OR_RETURN(toml::Integer n, node.integer());
      out = "integer `" + n.decimal() + "`";
      if (n.width == toml::Integer::Width::I128) out += " as i128";
      if (n.width == toml::Integer::Width::U128) out += " as u128";
      return out;
    }
    case ValueKind::Float: {
      ZIRM_ASSIGN_OR_RETURN(double v, node.floating());
      out = "floating point `";
      toml::append_float_text(v, out);
      out += "`";
      return out;
    }
    case ValueKind::Boolean:
      return std::string(node.boolean() ? "boolean `true`" : "boolean `false`");
    case ValueKind::Array:
      return std::string("sequence");
    case ValueKind::Table:
      return std::string("map");
  }
  return out;
}

CoreError invalid_type(const Node& node, std::string_view expected) {
  auto found = describe(node);
  // When the node cannot be described because a number fails to convert, that error replaces the
  // type error.
  if (!found.ok()) return std::move(found).error();
  return CoreError::invalid_type(found.value(), expected);
}

// --- Scalars. ---

CoreStatus read_text(const Codec& self, const Node& node, void* out) {
  const ValueKind k = node.kind();
  // Off the file road a date-time is read as its text; on the file road it is a table and is
  // rejected.
  if (k == ValueKind::String || (k == ValueKind::Datetime && !node.on_file_road())) {
    static_cast<std::string*>(out)->assign(node.text());
    return Unit{};
  }
  return err(invalid_type(node, self.expecting));
}

CoreStatus read_bool(const Codec& self, const Node& node, void* out) {
  if (node.kind() != ValueKind::Boolean) return err(invalid_type(node, self.expecting));
  *static_cast<bool*>(out) = node.boolean();
  return Unit{};
}

CoreStatus read_integer(const Codec& self, const Node& node, void* out) {
  // This codec's shape must be an IntegerRange.
  const auto& range = *static_cast<const IntegerRange*>(self.shape);
  if (node.kind() != ValueKind::Integer) return err(invalid_type(node, self.expecting));
  ZIRM_ASSIGN_OR_RETURN(toml::Integer n, node.integer());
  // Off the plain road a 128-bit integer is reported as the wrong type, not as out of range.
  if (beyond_64_bits(node, n)) return err(invalid_type(node, self.expecting));
  // A negative value needs a signed range and a magnitude no greater than -(min+1)+1, which avoids
  // negating min itself; for int16 that is 32767+1 = 32768. For an unsigned range, min is a lower
  // bound that the magnitude must reach, so min 1 rejects 0.
  const bool fits =
      n.negative
          ? range.is_signed && n.magnitude <= static_cast<toml::Uint128>(-(range.min + 1)) + 1
          : n.magnitude <= range.max &&
                (range.is_signed || n.magnitude >= static_cast<uint64_t>(range.min));
  // A value of the right type that is out of range is an invalid value, quoted in decimal.
  if (!fits) return err(CoreError::invalid_value("integer `" + n.decimal() + "`", self.expecting));
  // Two's complement of the value, cut to the field's width.
  const uint64_t bits =
      n.negative ? 0 - static_cast<uint64_t>(n.magnitude) : static_cast<uint64_t>(n.magnitude);
  // For example, -1 is all ones in 64 bits and is stored as 0xFFFF in a 2-byte field. Sizes other
  // than 2 and 4 write all 8 bytes, so out must have room for them.
  switch (range.bytes) {
    case 2:
      *static_cast<uint16_t*>(out) = static_cast<uint16_t>(bits);
      break;
    case 4:
      *static_cast<uint32_t*>(out) = static_cast<uint32_t>(bits);
      break;
    default:
      std::memcpy(out, &bits, sizeof bits);
      break;
  }
  return Unit{};
}

CoreStatus read_f64(const Codec& self, const Node& node, void* out) {
  if (node.kind() == ValueKind::Float) {
    // The converted double goes straight into out, or its conversion error is returned.
    ZIRM_ASSIGN_OR_RETURN(*static_cast<double*>(out), node.floating());
    return Unit{};
  }
  if (node.kind() == ValueKind::Integer) {
    ZIRM_ASSIGN_OR_RETURN(toml::Integer n, node.integer());
    // A float takes an integer of the 64-bit forms only, as it takes no other number beyond them
    // (but on the plain road, which takes any integer as its nearest double).
    if (beyond_64_bits(node, n)) return err(invalid_type(node, self.expecting));
    // The magnitude is converted before the sign is applied; magnitudes above 2^53 round to the
    // nearest double.
    const double m = static_cast<double>(n.magnitude);
    *static_cast<double*>(out) = n.negative ? -m : m;
    return Unit{};
  }
  return err(invalid_type(node, self.expecting));
}

// --- Lists and maps. ---

CoreStatus read_sequence(const Codec& self, const Node& node,
                         FunctionRef<CoreStatus(const Node&)> element) {
  // The callback decides how each element is stored, and the first failure stops the walk with its
  // error unchanged.
  if (node.kind() != ValueKind::Array) return err(invalid_type(node, self.expecting));
  for (size_t i = 0; i < node.size(); ++i) ZIRM_TRY(element(node.element(i)));
  return Unit{};
}

CoreStatus read_entries(const Codec& self, const Node& node,
                        FunctionRef<CoreStatus(std::string_view, const Node&)> entry) {
  // Accepts tables and, through table_like, file-road date-times; each entry's error gets its key
  // in front.
  if (!table_like(node)) return err(invalid_type(node, self.expecting));
  return node.each_member([&](const Member& m) -> CoreStatus {
    auto s = entry(m.key, m.value);
    if (!s.ok()) {
      CoreError e = std::move(s).error();
      e.prefix(m.key);
      return err(std::move(e));
    }
    return Unit{};
  });
}

// --- Records. ---

namespace {

// The field answering to `key`, or -1.
int find_field(const RecordShape& r, std::string_view key) {
  // Fields are checked in declaration order and the first whose name or alias matches wins. Alias
  // slots that are empty are skipped rather than compared.
  for (size_t i = 0; i < r.count; ++i) {
    const Field& f = r.fields[i];
    if (f.name == key || (!f.aliases[0].empty() && f.aliases[0] == key) ||
        (!f.aliases[1].empty() && f.aliases[1] == key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Reads field `f` of `out` from `value`, then runs its check.
CoreStatus read_field(const Field& f, const Node& value, void* out) {
  // f.put gives the field's place inside out. The check runs on f.get only after a read succeeds,
  // and a failing check becomes a Check error at the value's span.
  ZIRM_TRY(read_value(*f.kind, value, f.put(out)));
  if (f.value_check) {
    auto c = f.value_check(f.get(out));
    if (!c.ok())
      return err(at(CoreError::of(CoreError::Kind::Check, std::move(c).error()), value.span()));
  }
  return Unit{};
}

// For example, ("struct Point", 3) gives "struct Point with 3 elements".
std::string with_elements(std::string_view expecting, size_t count) {
  std::string s(expecting);
  s += " with ";
  append_u64(count, s);
  s += " elements";
  return s;
}

CoreStatus finish_record(const RecordShape& r, void* out) {
  if (r.finish) ZIRM_TRY(r.finish(out));
  return Unit{};
}

CoreStatus record_table_form(const RecordShape& r, const Node& node, void* out) {
  // One flag per field, sized kMaxFields, so r.count must not be above it.
  bool seen[kMaxFields] = {};
  ZIRM_TRY(node.each_member([&](const Member& m) -> CoreStatus {
    const int i = find_field(r, m.key);
    if (i < 0) {
      // A Reject record fails at the key's span and lists every field name.
      if (r.unknown == UnknownKeys::Reject) {
        std::string_view names[kMaxFields];
        for (size_t k = 0; k < r.count; ++k) names[k] = r.fields[k].name;
        CoreError e = CoreError::unknown_field(m.key, names, r.count);
        e.span = m.key_span();
        return err(std::move(e));
      }
      // Otherwise an unknown member is skipped, but on the file road, off the plain road, its
      // numbers are still converted.
      if (node.on_file_road() && !node.on_plain_road()) {
        ZIRM_TRY(convert_member_numbers(m));
      }
      return Unit{};
    }
    const Field& f = r.fields[i];
    // Two keys reaching the same field, such as its name and an alias, make a duplicate.
    if (seen[i]) return err(CoreError::duplicate_field(f.name));
    seen[i] = true;
    auto s = read_field(f, m.value, out);
    if (!s.ok()) {
      CoreError e = std::move(s).error();
      e.prefix(m.key);
      return err(std::move(e));
    }
    return Unit{};
  }));
  // Required fields are checked only after all members are read, so the first missing one in
  // declaration order is reported. Computed fills run only once none is missing, and before
  // finish.
  for (size_t i = 0; i < r.count; ++i) {
    if (!seen[i] && r.fields[i].absent == Absent::Required) {
      return err(CoreError::missing_field(r.fields[i].name));
    }
  }
  for (size_t i = 0; i < r.count; ++i) {
    if (!seen[i] && r.fields[i].absent == Absent::Computed) r.fields[i].fill(out);
  }
  return finish_record(r, out);
}

CoreStatus record_array_form(const Codec& self, const RecordShape& r, const Node& node, void* out) {
  const size_t n = node.size();
  for (size_t i = 0; i < r.count; ++i) {
    const Field& f = r.fields[i];
    // Element i fills field i. For example, 2 elements for 3 required fields fail with
    // invalid_length(2, "… with 3 elements").
    if (i < n) {
      ZIRM_TRY(read_field(f, node.element(i), out));
    } else if (f.absent == Absent::Required) {
      return err(CoreError::invalid_length(i, with_elements(self.expecting, r.count)));
    } else if (f.absent == Absent::Computed) {
      f.fill(out);
    }
  }
  // Extra elements fail off the file road and are ignored on it.
  if (n > r.count && !node.on_file_road()) {
    return err(CoreError::invalid_length(n, "fewer elements in array"));
  }
  return finish_record(r, out);
}

// The record back to its defaults: the struct's own, then those its start computes.
CoreStatus start_record(const RecordShape& r, void* out) {
  // reset restores the struct's own defaults before start computes its own, and a failing start
  // ends the read.
  r.reset(out);
  if (r.start) ZIRM_TRY(r.start(out));
  return Unit{};
}

}  // namespace

CoreStatus read_record(const Codec& self, const Node& node, void* out) {
  const auto& r = *static_cast<const RecordShape*>(self.shape);
  // The table form is tried first; the array form is accepted only off the plain road.
  if (table_like(node)) {
    ZIRM_TRY(start_record(r, out));
    return record_table_form(r, node, out);
  }
  if (node.kind() == ValueKind::Array && !node.on_plain_road()) {
    ZIRM_TRY(start_record(r, out));
    return record_array_form(self, r, node, out);
  }
  return err(invalid_type(node, self.expecting));
}

// --- Enumerations. ---

namespace {

// The value a spelling names, or the unknown-variant error listing every spelling.
CoreResult<uint8_t> lookup(const EnumShape& e, std::string_view name) {
  // With no spellings, a variant's value is its index in canonical. With spellings, each text maps
  // to a value, and several texts may share one.
  if (e.spellings == nullptr) {
    for (size_t i = 0; i < e.value_count; ++i) {
      if (e.canonical[i] == name) return static_cast<uint8_t>(i);
    }
    return err(CoreError::unknown_variant(name, e.canonical, e.value_count));
  }
  for (size_t i = 0; i < e.spelling_count; ++i) {
    if (e.spellings[i].text == name) return e.spellings[i].value;
  }
  // The list of spellings shown in the error is cut to 256.
  std::string_view names[256];
  const size_t count = std::min<size_t>(e.spelling_count, 256);
  for (size_t i = 0; i < count; ++i) names[i] = e.spellings[i].text;
  return err(CoreError::unknown_variant(name, names, count));
}

const Codec* payload_of(const EnumShape& e, uint8_t value) {
  // A null payloads array means no variant carries a payload.
  return e.payloads ? e.payloads[value] : nullptr;
}

// A one-entry table's value for a value that carries nothing: an empty table or array.
CoreStatus empty_entry_value(const Node& v) {
  const ValueKind k = v.kind();
  if (k == ValueKind::Table) {
    // For example, {} or [] both stand for "no payload", while [1] fails.
    if (v.size() == 0) return Unit{};
    return err(at(enum_form("expected empty table"), v.span()));
  }
  if (k == ValueKind::Array) {
    if (v.size() == 0) return Unit{};
    return err(at(enum_form("expected empty array"), v.span()));
  }
  return err(at(enum_form("expected table, found " + std::string(kind_name(k))), v.span()));
}

}  // namespace

CoreStatus read_enum(const Codec& self, const Node& node, void* out) {
  const auto& e = *static_cast<const EnumShape*>(self.shape);
  const ValueKind k = node.kind();
  // A string_only enum rejects every kind except strings.
  if (e.string_only && k != ValueKind::String) return err(invalid_type(node, self.expecting));
  if (k == ValueKind::String) {
    ZIRM_ASSIGN_OR_RETURN(uint8_t value, lookup(e, node.text()));
    // A bare string names a unit variant, so a variant with a payload is the wrong type; a record
    // payload is named a struct variant, and any other a newtype variant.
    if (const Codec* payload = payload_of(e, value)) {
      return err(CoreError::invalid_type(
          "unit variant", payload->read == read_record ? "struct variant" : "newtype variant"));
    }
    // The pointer that set returns is needed only for payloads.
    e.set(out, value);
    return Unit{};
  }
  if (k == ValueKind::Table) {
    // A table must have exactly one entry, whose key names the variant and whose value is the
    // payload.
    if (node.size() == 0) return err(enum_form("wanted exactly 1 element, found 0 elements"));
    if (node.size() > 1) return err(enum_form("wanted exactly 1 element, more than 1 element"));
    return node.each_member([&](const Member& m) -> CoreStatus {
      auto value = lookup(e, m.key);
      if (!value.ok()) return err(at(std::move(value).error(), m.key_span()));
      const Codec* payload = payload_of(e, value.value());
      // set runs before the payload is read, so the payload is written into the storage that set
      // selects.
      void* where = e.set(out, value.value());
      if (payload == nullptr) return empty_entry_value(m.value);
      return read_value(*payload, m.value, where);
    });
  }
  // Neither string nor table: the error text depends on whether the node is on the file road.
  if (node.on_file_road()) return err(enum_form("wanted string or table"));
  return err(CoreError::invalid_type("unit variant", "string only"));
}

// --- Untagged values. ---

namespace {

// The value taken whole, as the value road would hold it; on the file road a date-time is the
// one-entry table of its private key. A number no form could hold ends the reading.
CoreResult<toml::Value> take_whole(const Node& node, std::string_view name) {
  // Copies the node recursively into an owned Value, and the first element or member that fails
  // ends the copy.
  switch (node.kind()) {
    case ValueKind::String:
      return toml::Value::string(std::string(node.text()));
    case ValueKind::Boolean:
      return toml::Value(node.boolean());
    case ValueKind::Datetime: {
      if (!node.on_file_road()) return toml::Value::datetime(std::string(node.text()));
      toml::Table t;
      t.emplace(std::string(kDatetimeKey), toml::Value::string(std::string(node.text())));
      return toml::Value(std::move(t));
    }
    case ValueKind::Integer: {
      ZIRM_ASSIGN_OR_RETURN(toml::Integer n, node.integer());
      // Only the I64 width is kept; any other width makes the untagged error at once.
      if (n.width != toml::Integer::Width::I64) {
        return err(
            CoreError::of(CoreError::Kind::Untagged,
                          "data did not match any variant of untagged enum " + std::string(name)));
      }
      return toml::Value(n.i64());
    }
    case ValueKind::Float: {
      ZIRM_ASSIGN_OR_RETURN(double v, node.floating());
      return toml::Value(v);
    }
    case ValueKind::Array: {
      toml::Array a;
      for (size_t i = 0; i < node.size(); ++i) {
        ZIRM_ASSIGN_OR_RETURN(toml::Value v, take_whole(node.element(i), name));
        a.push_back(std::move(v));
      }
      return toml::Value(std::move(a));
    }
    case ValueKind::Table: {
      toml::Table t;
      ZIRM_TRY(node.each_member([&](const Member& m) -> CoreStatus {
        ZIRM_ASSIGN_OR_RETURN(toml::Value v, take_whole(m.value, name));
        t.emplace_hint(t.end(), std::string(m.key), std::move(v));
        return Unit{};
      }));
      return toml::Value(std::move(t));
    }
  }
  // Reached only for a kind outside the listed enumerators.
  return toml::Value();
}

}  // namespace

CoreStatus read_untagged(const Codec& self, const Node& node, void* out) {
  const auto& u = *static_cast<const UntaggedShape*>(self.shape);
  std::optional<toml::Value> whole;
  std::optional<Node> tree;
  // On the file road the node is copied whole and a new Node views the copy, with whole outliving
  // tree as both are locals; elsewhere the node is used as it is.
  if (node.on_file_road()) {
    ZIRM_ASSIGN_OR_RETURN(whole, take_whole(node, u.name));
    tree.emplace(*whole);
  } else {
    tree.emplace(node);
  }
  // Forms are tried in order and the first to read without error wins; the errors of the forms are
  // dropped in favour of one generic message.
  for (size_t i = 0; i < u.count; ++i) {
    if (read_value(*u.forms[i], *tree, u.select(out, i)).ok()) return Unit{};
  }
  return err(
      CoreError::of(CoreError::Kind::Untagged,
                    "data did not match any variant of untagged enum " + std::string(u.name)));
}

}  // namespace zirm::config
