// The section reading kernel: every configuration record, enumeration, list, set and map is
// declared once, as data, and one engine reads it on both roads from that declaration, so that
// keys, aliases, types, defaults, required keys and messages always agree between the file road
// (a parsed document, with positions) and the value road (a merged value tree). The same engine
// writes a value back as a value tree from the same declarations (each field says when it is
// written), in canonical spellings only, so that what it writes reads back to the same value.
//
// A record is a C++ struct; its declaration is one line per field, in declaration order:
//
//   constexpr Field kCrewFields[] = {
//       field<&Crew::name>("name", kText).required(),
//       field<&Crew::size>("size", kU32),                       // absent: the struct's default
//       field<&Crew::timeout>("request_timeout_secs", kU64).alias("requestTimeoutSecs"),
//       optional<&Crew::label>("label", kText),                 // std::optional: absent is unset
//       field<&Crew::host>("host", kText).computed<&default_host>(),
//       field<&Crew::slots>("slots", kU32).check<&at_least_one>().writing(Writing::WhenNotDefault),
//   };
//   constexpr auto kCrew = record<Crew, kCrewFields, UnknownKeys::Reject>("struct Crew");
//
// and is read with read(kCrew, Node(document.root())) or read(kCrew, Node(value_tree)), and
// written with write(kCrew, crew).
//
// Reading rules, shared by every declaration:
//  - A record is read from a table (its keys in ascending byte order; the first failing key in
//    that order decides the error; absent keys take their defaults after the walk, a missing
//    required key fails with "missing field `k`", the first in declaration order) or from an
//    array of its values in declaration order ("invalid length {i}, expected struct X with {n}
//    elements" for the first required key past the end; surplus elements dropped on the file road,
//    "invalid length {n}, expected fewer elements in array" on the value road). A record that
//    ignores unknown keys still converts every number under them on the file road.
//  - A field's error gets the field's key (as written, alias or not) in front of its key path; a
//    map entry's error gets the entry's name; array positions add nothing. On the file road an
//    error without a position takes the position of the value being read.
//  - Found values are described as "string \"x\"", "integer `5`" (" as i128" / " as u128" beyond
//    64 bits, file road), "floating point `1.0`", "boolean `true`", "sequence" or "map".
//  - An enumeration is a string naming a value, or a table of one entry whose key names the value
//    and whose value is what the value carries (an empty table or array when it carries nothing).
//  - A date-time is a one-entry table {kDatetimeKey: its text} on the file road, and its text on
//    the value road, except that an enumeration refuses it as the road refuses any non-string.
//  - A plain data file (Node(item, FileRoad::Plain), an evaluation case) is read on the file road
//    with these differences: a found number or date-time is described by its literal as written
//    ("integer `0x10`", "floating point `1e3`", "datetime `1979-05-27`"), so describing never
//    fails; a date-time is a value of its own, never a table; a record is read from a table only;
//    keys a record does not know are not looked at; an integer beyond 64 bits is an invalid value
//    for an integer field and reads as its nearest double for a float field.
//
// Writing rules, shared by every declaration:
//  - A record becomes a table of the fields its declaration writes (Writing), in declaration
//    order; a list or set an array (a set in ascending order); a map a table; an enumeration the
//    canonical spelling of its value, or, for a value that carries data, a one-entry table holding
//    that data under the canonical spelling; an untagged value the form it holds, bare.
//  - What a reader would refuse is not written: a value that fails its field's check fails with
//    the check's message, an integer below its range's floor with the reader's "invalid value"
//    message. An unsigned 64-bit value above 2^63 - 1, which the value tree cannot hold, fails
//    with "u64 value was too large"; a path that is not UTF-8 with "path contains invalid UTF-8
//    characters". The first failure, in write order, ends the whole write.
//
// The declarations are constants and the engine keeps no state: reads and writes may run on any
// thread. Recursion follows the value, which the parser bounds at toml::kMaxDepth levels (a
// written value is as deep as its declarations nest).
#ifndef ZIRM_CONFIG_SECTION_READER_H_
#define ZIRM_CONFIG_SECTION_READER_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/field_row.h"
#include "common/function_ref.h"
#include "config/core_error.h"
#include "config/node.h"
#include "toml/value.h"

namespace zirm::config {

// ---------------------------------------------------------------------------------------------
// Codecs: how one C++ type is read.

struct Codec;
using ReadFn = CoreStatus (*)(const Codec& self, const Node& node, void* out);
// The failure of a write: Number for an unsigned value over the value tree's range, InvalidValue
// for one under the codec's own, Check for a field's check, Unwritable for a path that is not
// UTF-8.
using WriteStatus = CoreStatus;
using WriteFn = WriteStatus (*)(const Codec& self, const void* value, toml::Value& out);

struct Codec {
  ReadFn read;
  WriteFn write;
  const void* shape;  // what `read` and `write` need besides: a record, an enumeration, an element
  std::string_view expecting;  // what "invalid type" messages say was expected
};

// A codec known to read the C++ type T.
template <class T>
struct TypedCodec {
  using Value = T;
  Codec c;
};

// Reads `node` into `out` (of the codec's type). On the file road an error without a position
// takes the node's.
CoreStatus read_value(const Codec& codec, const Node& node, void* out);

// The value `node` holds, read by `codec`; T is default-constructed first.
template <class T>
CoreResult<T> read(const TypedCodec<T>& codec, const Node& node) {
  T value{};
  ZIRM_TRY(read_value(codec.c, node, &value));
  return value;
}

// Writes `value` (of the codec's type) into `out`.
WriteStatus write_value(const Codec& codec, const void* value, toml::Value& out);

// `value` as a value tree, or the error of the first part that cannot be written.
template <class T>
CoreResult<toml::Value> write(const TypedCodec<T>& codec, const T& value) {
  toml::Value out;
  ZIRM_TRY(write_value(codec.c, &value, out));
  return out;
}

// Parses `text` and reads its top-level table with `codec`: the reader of a file that holds one
// record (a drop-in file). A text that is not TOML fails with the parser's message at its span;
// display the error against `text`.
template <class T>
CoreResult<T> read_document(const TypedCodec<T>& codec, std::string text) {
  auto doc = toml::Document::parse(std::move(text));
  if (!doc.ok()) return err(CoreError::syntax(doc.error()));
  return read(codec, Node(doc->root()));
}

// How a found value is described in "invalid type" and "invalid value" messages. Fails only where
// a number literal does not convert.
CoreResult<std::string> describe(const Node& node);
// "invalid type: {describe(node)}, expected {expected}", or the conversion's failure.
CoreError invalid_type(const Node& node, std::string_view expected);

// --- Scalars. ---

CoreStatus read_text(const Codec&, const Node&, void*);
CoreStatus read_bool(const Codec&, const Node&, void*);
CoreStatus read_integer(const Codec&, const Node&, void*);
CoreStatus read_f64(const Codec&, const Node&, void*);
WriteStatus write_text(const Codec&, const void*, toml::Value&);
WriteStatus write_path(const Codec&, const void*, toml::Value&);
WriteStatus write_bool(const Codec&, const void*, toml::Value&);
WriteStatus write_integer(const Codec&, const void*, toml::Value&);
WriteStatus write_f64(const Codec&, const void*, toml::Value&);

// The range of an integer field and how it is stored. An unsigned range may start above 0.
struct IntegerRange {
  bool is_signed;
  int64_t min;
  uint64_t max;
  uint8_t bytes;
};
inline constexpr IntegerRange kU16Range{false, 0, UINT16_MAX, 2};
inline constexpr IntegerRange kU32Range{false, 0, UINT32_MAX, 4};
inline constexpr IntegerRange kU64Range{false, 0, UINT64_MAX, 8};
inline constexpr IntegerRange kI64Range{true, INT64_MIN, INT64_MAX, 8};

inline constexpr TypedCodec<std::string> kText{Codec{read_text, write_text, nullptr, "a string"}};
// A file-system path, held as its text.
inline constexpr TypedCodec<std::string> kPath{
    Codec{read_text, write_path, nullptr, "path string"}};
inline constexpr TypedCodec<bool> kBool{Codec{read_bool, write_bool, nullptr, "a boolean"}};
inline constexpr TypedCodec<uint16_t> kU16{Codec{read_integer, write_integer, &kU16Range, "u16"}};
inline constexpr TypedCodec<uint32_t> kU32{Codec{read_integer, write_integer, &kU32Range, "u32"}};
inline constexpr TypedCodec<uint64_t> kU64{Codec{read_integer, write_integer, &kU64Range, "u64"}};
// An unsigned size: as wide as the platform's sizes.
static_assert(sizeof(size_t) == sizeof(uint64_t));
inline constexpr TypedCodec<size_t> kUsize{Codec{read_integer, write_integer, &kU64Range, "usize"}};
inline constexpr TypedCodec<int64_t> kI64{Codec{read_integer, write_integer, &kI64Range, "i64"}};
// A float; an integer within 64 bits reads as its nearest double.
inline constexpr TypedCodec<double> kF64{Codec{read_f64, write_f64, nullptr, "f64"}};

// --- Lists, sets and maps. ---

// Reads each element of an array with `element`, in order; any other kind is "invalid type".
CoreStatus read_sequence(const Codec& self, const Node& node,
                         FunctionRef<CoreStatus(const Node&)> element);
// Reads each key of a table, in ascending byte order; an entry's error gets its name in front of
// its key path. Any other kind is "invalid type".
CoreStatus read_entries(const Codec& self, const Node& node,
                        FunctionRef<CoreStatus(std::string_view name, const Node&)> entry);

template <class X>
CoreStatus read_list_of(const Codec& self, const Node& node, void* out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  auto& list = *static_cast<std::vector<X>*>(out);
  list.clear();
  return read_sequence(self, node, [&](const Node& e) -> CoreStatus {
    list.emplace_back();
    return read_value(elem, e, &list.back());
  });
}

template <class X>
CoreStatus read_set_of(const Codec& self, const Node& node, void* out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  auto& set = *static_cast<std::set<X>*>(out);
  set.clear();
  return read_sequence(self, node, [&](const Node& e) -> CoreStatus {
    X member{};
    ZIRM_TRY(read_value(elem, e, &member));
    set.insert(std::move(member));
    return Unit{};
  });
}

template <class X>
CoreStatus read_map_of(const Codec& self, const Node& node, void* out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  auto& map = *static_cast<std::map<std::string, X>*>(out);
  map.clear();
  return read_entries(self, node, [&](std::string_view name, const Node& e) -> CoreStatus {
    auto it = map.emplace_hint(map.end(), std::string(name), X{});
    return read_value(elem, e, &it->second);
  });
}

// Writes each member of a list or set, in its order.
template <class C>
WriteStatus write_members_of(const Codec& self, const void* value, toml::Value& out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  const auto& members = *static_cast<const C*>(value);
  toml::Array array;
  array.reserve(members.size());
  for (const auto& m : members) {
    array.emplace_back();
    ZIRM_TRY(write_value(elem, &m, array.back()));
  }
  out = toml::Value(std::move(array));
  return Unit{};
}

template <class X>
WriteStatus write_map_of(const Codec& self, const void* value, toml::Value& out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  const auto& map = *static_cast<const std::map<std::string, X>*>(value);
  toml::Table table;
  for (const auto& [name, entry] : map) {
    auto it = table.emplace_hint(table.end(), name, toml::Value());
    ZIRM_TRY(write_value(elem, &entry, it->second));
  }
  out = toml::Value(std::move(table));
  return Unit{};
}

// A list in the order given.
template <class X>
constexpr TypedCodec<std::vector<X>> list_of(const TypedCodec<X>& element) {
  return {Codec{read_list_of<X>, write_members_of<std::vector<X>>, &element.c, "a sequence"}};
}
// A set: each member once, in ascending order (byte order for texts), whatever the order given.
template <class X>
constexpr TypedCodec<std::set<X>> set_of(const TypedCodec<X>& element) {
  return {Codec{read_set_of<X>, write_members_of<std::set<X>>, &element.c, "a sequence"}};
}
// Named entries, kept in ascending byte order of the names.
template <class X>
constexpr TypedCodec<std::map<std::string, X>> map_of(const TypedCodec<X>& entry) {
  return {Codec{read_map_of<X>, write_map_of<X>, &entry.c, "a map"}};
}

// ---------------------------------------------------------------------------------------------
// Records.

// A record's fields are rows of the shared field vocabulary (common/field_row.h), their kinds
// this engine's codecs. A kind's Value is the C++ type it reads.
using fields::Absent;
using fields::field;
using fields::optional;
using fields::Writing;
using Field = fields::FieldRow<Codec>;

// What a record does with a key outside its list.
enum class UnknownKeys : uint8_t { Ignore, Reject };

// The record's own check after every key is read: may adjust the record, or refuse it with a
// Check error (which then stands at the record's value).
using RecordCheck = CoreStatus (*)(void* record);
// The value a record is read over, when its defaults are not the struct's own but computed when
// it is read: called on the default-built struct before any key is read, it may refuse with a
// Check error (which then stands at the record's value).
using RecordStart = CoreStatus (*)(void* record);

inline constexpr size_t kMaxFields = 128;

struct RecordShape {
  const Field* fields;
  size_t count;
  UnknownKeys unknown;
  RecordCheck finish;
  RecordStart start;
  void (*reset)(void* record);  // back to the struct's defaults
};

CoreStatus read_record(const Codec& self, const Node& node, void* out);
WriteStatus write_record(const Codec& self, const void* value, toml::Value& out);

template <class S, const auto& kFields, UnknownKeys kUnknown, RecordCheck kFinish,
          RecordStart kStart>
inline constexpr RecordShape kRecordShape{
    std::data(kFields), std::size(kFields), kUnknown, kFinish, kStart, [](void* r) {
      *static_cast<S*>(r) = S{};
    }};

// The codec of a record declared by kFields; `expecting` is "struct " and the type's name.
template <class S, const auto& kFields, UnknownKeys kUnknown = UnknownKeys::Ignore,
          RecordCheck kFinish = nullptr, RecordStart kStart = nullptr>
constexpr TypedCodec<S> record(std::string_view expecting) {
  static_assert(fields::rows_belong_to<S>(kFields, kMaxFields),
                "every field must be a member of the record");
  static_assert(fields::names_distinct(kFields), "two fields answer to the same key");
  return {Codec{read_record, write_record, &kRecordShape<S, kFields, kUnknown, kFinish, kStart>,
                expecting}};
}

// ---------------------------------------------------------------------------------------------
// Enumerations.

// A text that names a value (its index in declaration order). An enumeration lists every text it
// accepts, aliases included, in the order its unknown-variant message gives them.
struct Spelling {
  std::string_view text;
  uint8_t value;
};

struct EnumShape {
  const Spelling* spellings;  // nullptr: the canonical spellings alone, value i named by the i-th
  size_t spelling_count;
  const std::string_view* canonical;  // the writer's spelling of each value
  size_t value_count;
  const Codec* const* payloads;  // per value: what it carries, nullptr for nothing; or no array
  uint8_t (*get)(const void* value);
  void* (*set)(void* value, uint8_t index);  // where the value's payload goes, if it carries one
  const void* (*peek)(const void* value);    // the payload held, if the value carries one
  bool string_only;                          // a keyword: only the string form names a value
};

CoreStatus read_enum(const Codec& self, const Node& node, void* out);
WriteStatus write_enum(const Codec& self, const void* value, toml::Value& out);

template <size_t NS, size_t NV>
constexpr bool spellings_agree(const Spelling (&spellings)[NS],
                               const std::string_view (&canonical)[NV]) {
  for (size_t i = 0; i < NS; ++i) {
    if (spellings[i].value >= NV) return false;
  }
  for (size_t v = 0; v < NV; ++v) {
    bool found = false;
    for (size_t i = 0; i < NS; ++i)
      found = found || (spellings[i].value == v && spellings[i].text == canonical[v]);
    if (!found) return false;
  }
  for (size_t i = 0; i < NS; ++i) {
    for (size_t j = i + 1; j < NS; ++j) {
      if (spellings[i].text == spellings[j].text) return false;
    }
  }
  return NV <= 256;
}

template <class E, const auto& kSpellings, const auto& kCanonical, bool kStringOnly>
inline constexpr EnumShape kEnumShape{
    kSpellings,
    std::size(kSpellings),
    kCanonical,
    std::size(kCanonical),
    nullptr,
    [](const void* v) -> uint8_t { return static_cast<uint8_t>(*static_cast<const E*>(v)); },
    [](void* v, uint8_t i) -> void* {
      *static_cast<E*>(v) = static_cast<E>(i);
      return nullptr;
    },
    [](const void*) -> const void* { return nullptr; },
    kStringOnly};

// A C++ enum whose values carry nothing, numbered from 0 in declaration order; kCanonical gives
// each value's spelling for the writer, which kSpellings must hold.
template <class E, const auto& kSpellings, const auto& kCanonical>
constexpr TypedCodec<E> enumeration() {
  static_assert(std::is_enum_v<E>);
  static_assert(spellings_agree(kSpellings, kCanonical),
                "every spelling names a value, each value's spelling is among them, none twice");
  return {Codec{read_enum, write_enum, &kEnumShape<E, kSpellings, kCanonical, false>, "enum"}};
}

template <class E, const auto& kCanonical>
inline constexpr EnumShape kPlainEnumShape{
    nullptr,
    std::size(kCanonical),
    kCanonical,
    std::size(kCanonical),
    nullptr,
    [](const void* v) -> uint8_t { return static_cast<uint8_t>(*static_cast<const E*>(v)); },
    [](void* v, uint8_t i) -> void* {
      *static_cast<E*>(v) = static_cast<E>(i);
      return nullptr;
    },
    [](const void*) -> const void* { return nullptr; },
    false};

template <size_t N>
constexpr bool names_distinct(const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return N <= 256;
}

// A C++ enum whose values each have exactly one spelling, kNames[i] naming value i.
template <class E, const auto& kNames>
constexpr TypedCodec<E> plain_enumeration() {
  static_assert(std::is_enum_v<E>);
  static_assert(names_distinct(kNames), "no name twice");
  return {Codec{read_enum, write_enum, &kPlainEnumShape<E, kNames>, "enum"}};
}

// A keyword: an enumeration named by a string only. Any other value, a one-entry table included,
// is "invalid type: {found}, expected variant identifier".
template <class E, const auto& kSpellings, const auto& kCanonical>
constexpr TypedCodec<E> keyword() {
  static_assert(std::is_enum_v<E>);
  static_assert(spellings_agree(kSpellings, kCanonical),
                "every spelling names a value, each value's spelling is among them, none twice");
  return {Codec{read_enum, write_enum, &kEnumShape<E, kSpellings, kCanonical, true>,
                "variant identifier"}};
}

template <class V, size_t... I>
void* select_alternative(void* v, size_t index, std::index_sequence<I...>) {
  using Select = void* (*)(V&);
  static constexpr Select kSelect[] = {+[](V& x) -> void* { return &x.template emplace<I>(); }...};
  return kSelect[index](*static_cast<V*>(v));
}

template <class V>
const void* held_alternative(const void* v) {
  return std::visit([](const auto& x) -> const void* { return &x; }, *static_cast<const V*>(v));
}

template <class V, const auto& kSpellings, const auto& kCanonical, const auto& kPayloads>
inline constexpr EnumShape kVariantShape{
    kSpellings,
    std::size(kSpellings),
    kCanonical,
    std::size(kCanonical),
    kPayloads,
    [](const void* v) -> uint8_t {
      return static_cast<uint8_t>(static_cast<const V*>(v)->index());
    },
    [](void* v, uint8_t i) -> void* {
      return select_alternative<V>(v, i, std::make_index_sequence<std::variant_size_v<V>>{});
    },
    held_alternative<V>,
    false};

// An enumeration whose values may carry data: a std::variant with one alternative per value, an
// empty struct for a value that carries nothing; kPayloads gives each value's codec (nullptr for
// nothing).
template <class V, const auto& kSpellings, const auto& kCanonical, const auto& kPayloads>
constexpr TypedCodec<V> variant_enumeration() {
  static_assert(std::size(kCanonical) == std::variant_size_v<V> &&
                std::size(kPayloads) == std::variant_size_v<V>);
  static_assert(spellings_agree(kSpellings, kCanonical),
                "every spelling names a value, each value's spelling is among them, none twice");
  return {
      Codec{read_enum, write_enum, &kVariantShape<V, kSpellings, kCanonical, kPayloads>, "enum"}};
}

// ---------------------------------------------------------------------------------------------
// Untagged values: one of several forms, told apart by trying each in turn.

struct UntaggedShape {
  std::string_view name;  // named in "data did not match any variant of untagged enum {name}"
  const Codec* const* forms;
  size_t count;
  void* (*select)(void* value, size_t index);
  size_t (*index)(const void* value);
  const void* (*peek)(const void* value);
};

CoreStatus read_untagged(const Codec& self, const Node& node, void* out);
WriteStatus write_untagged(const Codec& self, const void* value, toml::Value& out);

template <class V, const auto& kForms, const std::string_view& kName>
inline constexpr UntaggedShape kUntaggedShape{
    kName,
    kForms,
    std::size(kForms),
    [](void* v, size_t i) -> void* {
      return select_alternative<V>(v, i, std::make_index_sequence<std::variant_size_v<V>>{});
    },
    [](const void* v) -> size_t { return static_cast<const V*>(v)->index(); },
    held_alternative<V>};

// A std::variant read as the first of its forms (one codec per alternative, in order) that reads
// the value. The value is taken whole first, as a value tree, and each form is tried on it, so
// inside an untagged value both roads read as the value road does; only the failure of all forms
// carries a position. It is written as the form it holds.
template <class V, const auto& kForms, const std::string_view& kName>
constexpr TypedCodec<V> untagged() {
  static_assert(std::size(kForms) == std::variant_size_v<V>);
  return {Codec{read_untagged, write_untagged, &kUntaggedShape<V, kForms, kName>, kName}};
}

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_SECTION_READER_H_
