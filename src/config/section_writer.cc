// The writing half of the section kernel: a value back to a value tree, walking the same
// declarations its reader reads by (section_reader.h states the rules).
#include <cstring>

#include "common/text.h"
#include "common/utf8.h"
#include "config/section_reader.h"

namespace zirm::config {

namespace {

// The value tree holds signed 64-bit integers.
constexpr uint64_t kMaxTreeInteger = static_cast<uint64_t>(INT64_MAX);

// Only strings, arrays and tables can be empty; numbers, booleans and other kinds always count as
// non-empty, so Writing::WhenNotEmpty never drops a zero or false.
bool written_empty(const toml::Value& v) {
  switch (v.kind()) {
    case toml::ValueKind::String:
      return v.text().empty();
    case toml::ValueKind::Array:
      return v.array().empty();
    case toml::ValueKind::Table:
      return v.table().empty();
    default:
      return false;
  }
}

}  // namespace

// Dispatches through the codec's own write function and passes the codec itself, so
// shape-dependent writers can reach self.shape and self.expecting.
WriteStatus write_value(const Codec& codec, const void* value, toml::Value& out) {
  return codec.write(codec, value, out);
}

WriteStatus write_text(const Codec&, const void* value, toml::Value& out) {
  out = toml::Value::string(*static_cast<const std::string*>(value));
  return Unit{};
}

WriteStatus write_path(const Codec&, const void* value, toml::Value& out) {
  const auto& path = *static_cast<const std::string*>(value);
  // A path that is not valid UTF-8 cannot be held as tree text, so it is refused as Unwritable and
  // out is left as it was.
  if (!is_utf8(path)) {
    return err(
        CoreError::of(CoreError::Kind::Unwritable, "path contains invalid UTF-8 characters"));
  }
  out = toml::Value::string(path);
  return Unit{};
}

WriteStatus write_bool(const Codec&, const void* value, toml::Value& out) {
  out = toml::Value(*static_cast<const bool*>(value));
  return Unit{};
}

WriteStatus write_integer(const Codec& self, const void* value, toml::Value& out) {
  const auto& range = *static_cast<const IntegerRange*>(self.shape);
  uint64_t bits = 0;
  // The declared width picks the load: 2 and 4 bytes are zero-extended into bits, and any other
  // width copies a full 8 bytes.
  switch (range.bytes) {
    case 2:
      bits = *static_cast<const uint16_t*>(value);
      break;
    case 4:
      bits = *static_cast<const uint32_t*>(value);
      break;
    default:
      std::memcpy(&bits, value, sizeof bits);
      break;
  }
  if (range.is_signed) {
    int64_t v;
    std::memcpy(&v, &bits, sizeof v);
    out = toml::Value(v);
    return Unit{};
  }
  // Unsigned values are checked against the declared minimum and then against the tree's signed
  // limit; for example, 2^63 passes the first test and fails the second with a Number error.
  if (bits < static_cast<uint64_t>(range.min)) {
    return err(CoreError::invalid_value("integer `" + u64_text(bits) + "`", self.expecting));
  }
  if (bits > kMaxTreeInteger) {
    return err(CoreError::of(CoreError::Kind::Number, "u64 value was too large"));
  }
  out = toml::Value(static_cast<int64_t>(bits));
  return Unit{};
}

WriteStatus write_f64(const Codec&, const void* value, toml::Value& out) {
  out = toml::Value(*static_cast<const double*>(value));
  return Unit{};
}

// Builds a table in field declaration order and assigns out only when every field has written; the
// first failing check or field codec aborts the whole record.
WriteStatus write_record(const Codec& self, const void* value, toml::Value& out) {
  const auto& r = *static_cast<const RecordShape*>(self.shape);
  toml::Table table;
  for (size_t i = 0; i < r.count; ++i) {
    const Field& f = r.fields[i];
    const void* v = f.get(value);
    if (v == nullptr) continue;  // an unset optional
    // is_default is given the whole record, not the field value.
    if (f.write_when == Writing::WhenNotDefault && f.is_default && f.is_default(value)) continue;
    if (f.value_check) {
      auto c = f.value_check(v);
      if (!c.ok()) return err(CoreError::of(CoreError::Kind::Check, std::move(c).error()));
    }
    toml::Value written;
    ZIRM_TRY(write_value(*f.kind, v, written));
    // Emptiness is judged on the written tree value, so the field codec runs before this skip.
    if (f.write_when == Writing::WhenNotEmpty && written_empty(written)) continue;
    table.emplace(std::string(f.name), std::move(written));
  }
  out = toml::Value(std::move(table));
  return Unit{};
}

WriteStatus write_enum(const Codec& self, const void* value, toml::Value& out) {
  const auto& e = *static_cast<const EnumShape*>(self.shape);
  // The same index picks both the canonical name and the optional payload codec. A variant without
  // a payload writes as a bare string, and one with a payload as a one-key table {name = payload}.
  const uint8_t index = e.get(value);
  const std::string name(e.canonical[index]);
  const Codec* payload = e.payloads ? e.payloads[index] : nullptr;
  if (payload == nullptr) {
    out = toml::Value::string(name);
    return Unit{};
  }
  toml::Value carried;
  ZIRM_TRY(write_value(*payload, e.peek(value), carried));
  toml::Table table;
  table.emplace(name, std::move(carried));
  out = toml::Value(std::move(table));
  return Unit{};
}

WriteStatus write_untagged(const Codec& self, const void* value, toml::Value& out) {
  const auto& u = *static_cast<const UntaggedShape*>(self.shape);
  // No tag is written: the form chosen by index writes the peeked payload directly in place of the
  // untagged value.
  const Codec& form = *u.forms[u.index(value)];
  return write_value(form, u.peek(value), out);
}

}  // namespace zirm::config
