// The JSON record engine: records declared as rows of the shared field vocabulary
// (common/field_row.h) whose kinds are the codecs below, written as compact objects and read with
// the Reader's structure rules.
//
// Writing: one object, the rows' names as keys in row order (names are plain ASCII and are not
// escaped); a row is left out as its Writing says (an unset optional written Always becomes null).
// Reading: an object (members in any order) or an array of the values in row order, through
// Reader::read_struct; a row whose Absent is Required must be given, any other keeps the value
// the record was built with; an optional row reads null as unset. Nothing here holds state.
#ifndef ZIRM_JSON_RECORD_H_
#define ZIRM_JSON_RECORD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/field_row.h"
#include "json/json.h"
#include "json/reader.h"

namespace zirm::json {

// How one C++ type is written and read, and, where a record needs it, made a JSON value (the
// value its written text reads back as).
struct Codec;
using WriteFn = void (*)(const Codec& self, const void* value, std::string& out);
using ReadFn = JStatus (*)(const Codec& self, Reader& r, void* out);
using ValueFn = Value (*)(const Codec& self, const void* value);
struct Codec {
  WriteFn write;
  ReadFn read;
  const void* shape = nullptr;  // what write and read need besides
  ValueFn value = nullptr;
};

template <class T>
struct TypedCodec {
  using Value = T;
  Codec c;
};

using Field = fields::FieldRow<Codec>;

// --- Scalars. ---

void write_text_value(const Codec&, const void* v, std::string& out);
JStatus read_text_value(const Codec&, Reader& r, void* out);
void write_bool_value(const Codec&, const void* v, std::string& out);
JStatus read_bool_value(const Codec&, Reader& r, void* out);
void write_any_value(const Codec&, const void* v, std::string& out);
JStatus read_any_value(const Codec&, Reader& r, void* out);

Value text_value(const Codec&, const void* v);
Value bool_value(const Codec&, const void* v);
Value any_value(const Codec&, const void* v);

inline constexpr TypedCodec<std::string> kText{
    {write_text_value, read_text_value, nullptr, text_value}};
inline constexpr TypedCodec<bool> kBool{{write_bool_value, read_bool_value, nullptr, bool_value}};
// Any JSON value.
inline constexpr TypedCodec<Value> kAny{{write_any_value, read_any_value, nullptr, any_value}};

// An unsigned integer of at most `max`, named `expecting` in refusals. A negative integer, or one
// above `max`, is the right type with a wrong value; a float is the wrong type, except that with
// `big_is_integer` an integer beyond 64 bits (which reads as a float) is still named as the
// integer written, with a wrong value.
struct UnsignedShape {
  uint64_t max;
  std::string_view expecting;
  bool big_is_integer;
  uint8_t bytes;  // the width of the C++ value: 4 or 8
};
void write_unsigned(const Codec&, const void* v, std::string& out);
JStatus read_unsigned(const Codec&, Reader& r, void* out);
Value unsigned_value(const Codec&, const void* v);
JResult<uint64_t> read_unsigned(Reader& r, const UnsignedShape& shape);

template <class X, const UnsignedShape& kShape>
constexpr TypedCodec<X> unsigned_codec() {
  static_assert(std::is_unsigned_v<X> && sizeof(X) == kShape.bytes);
  return {{write_unsigned, read_unsigned, &kShape, unsigned_value}};
}
inline constexpr UnsignedShape kU64Shape{UINT64_MAX, "u64", false, 8};
inline constexpr UnsignedShape kU32Shape{UINT32_MAX, "u32", false, 4};
inline constexpr auto kU64 = unsigned_codec<uint64_t, kU64Shape>();
inline constexpr auto kU32 = unsigned_codec<uint32_t, kU32Shape>();

// --- Enumerations without data: the value's name as a string (or an object of one member whose
// value is null). With `refuse_as_type`, a value that is neither string nor object is refused as
// "invalid type: ..., expected variant identifier" rather than "expected value". ---

struct EnumShape {
  NameSet names;
  bool refuse_as_type;
  uint8_t (*get)(const void* value);
  void (*set)(void* value, size_t index);
};
void write_enum(const Codec&, const void* v, std::string& out);
JStatus read_enum(const Codec&, Reader& r, void* out);

template <class E, const auto& kNames, bool kRefuseAsType>
inline constexpr EnumShape kEnumShape{
    NameSet{kNames, std::size(kNames)}, kRefuseAsType,
    [](const void* v) -> uint8_t { return static_cast<uint8_t>(*static_cast<const E*>(v)); },
    [](void* v, size_t i) { *static_cast<E*>(v) = static_cast<E>(i); }};

// kNames[i] names the enumerator of value i.
template <class E, const auto& kNames, bool kRefuseAsType = false>
constexpr TypedCodec<E> enumeration() {
  static_assert(std::is_enum_v<E> && std::size(kNames) <= 256);
  return {{write_enum, read_enum, &kEnumShape<E, kNames, kRefuseAsType>}};
}

// --- Lists and sets: an array of their members, in order (a set ascending). ---

template <class C>
void write_members_of(const Codec& self, const void* v, std::string& out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  const auto& members = *static_cast<const C*>(v);
  out.push_back('[');
  bool first = true;
  for (const auto& m : members) {
    if (!first) out.push_back(',');
    first = false;
    elem.write(elem, &m, out);
  }
  out.push_back(']');
}

template <class X>
JStatus read_list_of(const Codec& self, Reader& r, void* out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  std::vector<X> list;
  ZIRM_TRY(
      r.read_seq("a sequence", [&](size_t) { return elem.read(elem, r, &list.emplace_back()); }));
  *static_cast<std::vector<X>*>(out) = std::move(list);
  return Unit{};
}

template <class X>
JStatus read_set_of(const Codec& self, Reader& r, void* out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  std::set<X> set;
  ZIRM_TRY(r.read_seq("a sequence", [&](size_t) -> JStatus {
    X member{};
    ZIRM_TRY(elem.read(elem, r, &member));
    set.insert(std::move(member));
    return Unit{};
  }));
  *static_cast<std::set<X>*>(out) = std::move(set);
  return Unit{};
}

template <class C>
Value members_value(const Codec& self, const void* v) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  Array array;
  for (const auto& m : *static_cast<const C*>(v)) array.push_back(elem.value(elem, &m));
  return Value(std::move(array));
}

template <class X>
constexpr TypedCodec<std::vector<X>> list_of(const TypedCodec<X>& elem) {
  return {
      {write_members_of<std::vector<X>>, read_list_of<X>, &elem.c, members_value<std::vector<X>>}};
}
template <class X>
constexpr TypedCodec<std::set<X>> set_of(const TypedCodec<X>& elem) {
  return {{write_members_of<std::set<X>>, read_set_of<X>, &elem.c, members_value<std::set<X>>}};
}

// --- Records. ---

inline constexpr size_t kMaxFields = 64;
// The longest name a field may have.
inline constexpr size_t kMaxKeyBytes = 60;

// A text made at compile time.
struct FixedText {
  char data[120] = {};
  size_t size = 0;
  constexpr void append(std::string_view s) {
    for (char c : s) data[size++] = c;
  }
  constexpr std::string_view view() const { return {data, size}; }
};

// "{expecting} with {count} elements" ("element" for one): how a short array form is refused.
constexpr FixedText length_text_of(std::string_view expecting, size_t count) {
  FixedText t;
  t.append(expecting);
  t.append(" with ");
  const bool one = count == 1;
  char digits[20] = {};
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  while (n > 0) t.data[t.size++] = digits[--n];
  t.append(one ? " element" : " elements");
  return t;
}

struct RecordShape {
  const Field* fields;
  size_t count;
  std::array<std::string_view, kMaxFields> names;
  uint64_t optional_mask;
  std::string_view expecting;  // "struct TaskReply"
  FixedText length_text;
  bool skip_unknown;
  bool skip_any_depth;
};

void write_record(const Codec& self, const void* v, std::string& out);
JStatus read_record(const Codec& self, Reader& r, void* out);
// The object of the fields the writer writes; needs a value function of every kind written.
Value record_value(const Codec& self, const void* v);

// kSkipUnknown: an unknown key is skipped with its value. kSkipAnyDepth: and skipped however
// deeply it nests (a wire form that passes over whatever a newer writer adds).
enum : uint8_t { kPlain = 0, kSkipUnknown = 1, kSkipAnyDepth = 3 };

template <class Rows>
constexpr std::array<std::string_view, kMaxFields> names_of(const Rows& fields) {
  std::array<std::string_view, kMaxFields> names{};
  for (size_t i = 0; i < std::size(fields); ++i) names[i] = fields[i].name;
  return names;
}
template <class Rows>
constexpr bool names_fit(const Rows& fields) {
  for (const auto& f : fields) {
    if (f.name.size() > kMaxKeyBytes) return false;
  }
  return true;
}
template <class Rows>
constexpr uint64_t optional_mask_of(const Rows& fields) {
  uint64_t mask = 0;
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (fields[i].absent != fields::Absent::Required) mask |= uint64_t{1} << i;
  }
  return mask;
}

template <const auto& kFields, const std::string_view& kExpecting, uint8_t kFlags>
inline constexpr RecordShape kRecordShape{std::data(kFields),
                                          std::size(kFields),
                                          names_of(kFields),
                                          optional_mask_of(kFields),
                                          kExpecting,
                                          length_text_of(kExpecting, std::size(kFields)),
                                          (kFlags & kSkipUnknown) != 0,
                                          kFlags == kSkipAnyDepth};

// The codec of the record S declared by kFields; kExpecting is "struct " and its name.
template <class S, const auto& kFields, const std::string_view& kExpecting, uint8_t kFlags = kPlain>
constexpr TypedCodec<S> record() {
  static_assert(fields::rows_belong_to<S>(kFields, kMaxFields),
                "every field must be a member of the record");
  static_assert(fields::names_distinct(kFields), "two fields answer to the same name");
  static_assert(names_fit(kFields), "a field's name is longer than kMaxKeyBytes");
  static_assert(kExpecting.size() + 40 <= sizeof(FixedText{}.data));
  return {{write_record, read_record, &kRecordShape<kFields, kExpecting, kFlags>, record_value}};
}

// `value` written by `codec`.
template <class T>
void write(const TypedCodec<T>& codec, const T& value, std::string& out) {
  codec.c.write(codec.c, &value, out);
}
// `value` as the JSON value its written text reads back as.
template <class T>
Value to_value(const TypedCodec<T>& codec, const T& value) {
  return codec.c.value(codec.c, &value);
}
// Reads a value of the codec's type into `out` (a record keeps what a missing optional field
// leaves alone).
template <class T>
JStatus read_into(const TypedCodec<T>& codec, Reader& r, T& out) {
  return codec.c.read(codec.c, r, &out);
}
// One whole text holding a value of the codec's type, T built by default first.
template <class T>
JResult<T> read_text(const TypedCodec<T>& codec, std::string_view text, Utf8 utf8 = Utf8::Check) {
  return read_whole<T>(
      text,
      [&codec](Reader& r) -> JResult<T> {
        T value{};
        ZIRM_TRY(read_into(codec, r, value));
        return value;
      },
      SIZE_MAX, utf8);
}

}  // namespace zirm::json

#endif  // ZIRM_JSON_RECORD_H_
