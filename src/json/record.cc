/*
 * Gives the record engine's codecs their bodies: each write, read and value function casts the
 * untyped pointer to the C++ type its codec stands for. A codec's shape carries whatever else the
 * function needs, such as an unsigned's width and bound, an enumeration's names or a record's
 * rows. A record calls each row's kind codec on the member that row reaches, so nested values
 * recurse through the same function pointers. Writing and value-making skip rows by the same
 * rules, and reading goes through Reader::read_struct.
 */
#include "json/record.h"

#include <cstring>

#include "common/text.h"

namespace zirm::json {

void write_text_value(const Codec&, const void* v, std::string& out) {
  write_escaped_str(*static_cast<const std::string*>(v), out);
}
JStatus read_text_value(const Codec&, Reader& r, void* out) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<std::string*>(out), r.read_string("a string"));
  return Unit{};
}

void write_bool_value(const Codec&, const void* v, std::string& out) {
  out += *static_cast<const bool*>(v) ? "true" : "false";
}
JStatus read_bool_value(const Codec&, Reader& r, void* out) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<bool*>(out), r.read_bool());
  return Unit{};
}

void write_any_value(const Codec&, const void* v, std::string& out) {
  write_value(*static_cast<const Value*>(v), out);
}
JStatus read_any_value(const Codec&, Reader& r, void* out) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<Value*>(out), r.read_value());
  return Unit{};
}

Value text_value(const Codec&, const void* v) { return Value(*static_cast<const std::string*>(v)); }
Value bool_value(const Codec&, const void* v) { return Value(*static_cast<const bool*>(v)); }
Value any_value(const Codec&, const void* v) { return *static_cast<const Value*>(v); }

// --- Unsigned integers. ---

void write_unsigned(const Codec& self, const void* v, std::string& out) {
  const auto& shape = *static_cast<const UnsignedShape*>(self.shape);
  // The width picks the C++ type behind v: 4 bytes means a uint32_t, anything else a uint64_t.
  append_u64(shape.bytes == 4 ? *static_cast<const uint32_t*>(v) : *static_cast<const uint64_t*>(v),
             out);
}

Value unsigned_value(const Codec& self, const void* v) {
  const auto& shape = *static_cast<const UnsignedShape*>(self.shape);
  return Value(shape.bytes == 4 ? uint64_t{*static_cast<const uint32_t*>(v)}
                                : *static_cast<const uint64_t*>(v));
}

JResult<uint64_t> read_unsigned(Reader& r, const UnsignedShape& shape) {
  const int c = r.skip_ws();
  if (c < 0) return err(r.peek_error("EOF while parsing a value"));
  // Anything but a sign or a digit is refused here as the wrong type, before read_value could read
  // a whole string or object.
  if (c != '-' && (c < '0' || c > '9')) return err(r.peek_invalid_type(shape.expecting));
  // Kept so that a number too large for 64 bits, which read_value returns as a float, can still be
  // quoted as written.
  const size_t start = r.index();
  ZIRM_ASSIGN_OR_RETURN(Value v, r.read_value());
  // The only success. For u32, 4294967296 reads as U64 but exceeds the max and falls through.
  if (v.kind() == Value::Kind::U64 && v.as_u64() <= shape.max) return v.as_u64();
  Error e;
  // A negative integer or an over-max U64 is the right type with a wrong value.
  if (v.kind() != Value::Kind::F64) {
    e = Reader::invalid_value(describe(v), shape.expecting);
  } else {
    // An integer beyond 64 bits reads as a float; it is still an integer as written.
    const std::string_view written = r.input().substr(start, r.index() - start);
    // With no '.', 'e' or 'E' in the text, the number was written as an integer and is named as
    // one.
    if (shape.big_is_integer && written.find_first_of(".eE") == std::string_view::npos) {
      e = Reader::invalid_value("integer `" + std::string(written) + "`", shape.expecting);
    } else {
      e = Reader::invalid_type(describe(v), shape.expecting);
    }
  }
  // These refusals carry no position; fix gives them the current one (column 29, the last digit,
  // in the test's u32 case).
  r.fix(e);
  return err(std::move(e));
}

JStatus read_unsigned(const Codec& self, Reader& r, void* out) {
  const auto& shape = *static_cast<const UnsignedShape*>(self.shape);
  ZIRM_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, shape));
  // The narrowing is lossless only because read_unsigned bounded v by the shape's max.
  if (shape.bytes == 4) {
    *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
  } else {
    *static_cast<uint64_t*>(out) = v;
  }
  return Unit{};
}

// --- Enumerations. ---

void write_enum(const Codec& self, const void* v, std::string& out) {
  const auto& shape = *static_cast<const EnumShape*>(self.shape);
  // get yields the enumerator's value, used as an index into names, so names[i] must name value i.
  write_escaped_str(shape.names.names[shape.get(v)], out);
}

JStatus read_enum(const Codec& self, Reader& r, void* out) {
  const auto& shape = *static_cast<const EnumShape*>(self.shape);
  // Makes a number, array, boolean or null a type error; skip_ws leaves the byte unread, so
  // read_unit_enum starts at the same place.
  if (shape.refuse_as_type) {
    const int c = r.skip_ws();
    if (c != '"' && c != '{') {
      if (c < 0) return err(r.peek_error("EOF while parsing a value"));
      return err(r.peek_invalid_type("variant identifier"));
    }
  }
  ZIRM_ASSIGN_OR_RETURN(size_t i, r.read_unit_enum(shape.names));
  shape.set(out, i);
  return Unit{};
}

// --- Records. ---

void write_record(const Codec& self, const void* v, std::string& out) {
  const auto& shape = *static_cast<const RecordShape*>(self.shape);
  // The first key written carries '{' and every later key carries ','. If no key is written, the
  // brace is pushed after the loop.
  char separator = '{';
  for (size_t i = 0; i < shape.count; ++i) {
    const Field& f = shape.fields[i];
    const void* value = f.get(v);
    // An unset optional is left out unless its row is written Always, in which case it is written
    // as null.
    if (value == nullptr && f.write_when != fields::Writing::Always) continue;
    if (f.write_when == fields::Writing::WhenNotDefault && f.is_default(v)) continue;
    // The separator and the key in one append: a record's keys are much of what it writes.
    char key[kMaxKeyBytes + 4];
    // The buffer holds the separator, the two quotes, the name and the colon. For example, a
    // second key "size" is appended as the 8 bytes ,"size":. Names are not escaped.
    const size_t n = f.name.size();  // at most kMaxKeyBytes (record() checks)
    key[0] = separator;
    key[1] = '"';
    std::memcpy(key + 2, f.name.data(), n);
    key[n + 2] = '"';
    key[n + 3] = ':';
    out.append(key, n + 4);
    separator = ',';
    if (value == nullptr) {
      out += "null";
    } else {
      f.kind->write(*f.kind, value, out);
    }
  }
  // An object without members is still opened.
  if (separator == '{') out.push_back('{');
  out.push_back('}');
}

Value record_value(const Codec& self, const void* v) {
  const auto& shape = *static_cast<const RecordShape*>(self.shape);
  Object object;
  for (size_t i = 0; i < shape.count; ++i) {
    const Field& f = shape.fields[i];
    const void* value = f.get(v);
    if (value == nullptr && f.write_when != fields::Writing::Always) continue;
    if (f.write_when == fields::Writing::WhenNotDefault && f.is_default(v)) continue;
    // Uses the same skips as write_record, so the object matches what the written text parses back
    // as.
    object.emplace(std::string(f.name), value == nullptr ? Value() : f.kind->value(*f.kind, value));
  }
  return Value(std::move(object));
}

JStatus read_record(const Codec& self, Reader& r, void* out) {
  const auto& shape = *static_cast<const RecordShape*>(self.shape);
  const StructShape s{
      shape.expecting,    shape.length_text.view(), NameSet{shape.names.data(), shape.count},
      shape.skip_unknown, shape.optional_mask,      shape.skip_any_depth};
  auto seen = r.read_struct(s, [&](size_t i) -> JStatus {
    const Field& f = shape.fields[i];
    // For an optional row, a null clears the member, and read_unit then consumes the null or
    // reports its syntax error.
    if (f.clear != nullptr && r.skip_ws() == 'n') {
      f.clear(out);
      return r.read_unit();
    }
    // A field that is absent is never visited, so its member keeps whatever out held before.
    return f.kind->read(*f.kind, r, f.put(out));
  });
  // The mask is not needed here, because read_struct has already refused any missing required
  // field.
  if (!seen.ok()) return err(std::move(seen).error());
  return Unit{};
}

}  // namespace zirm::json
