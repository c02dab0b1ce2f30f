// Declaring tables for the engine of table.h: the codecs of scalars, and the builders of
// enumerations, lists, records (one line per field) and unions. A table is a constant; a record
// type gets its codec from one `record<...>` over its field table, checked at compile time against
// the type's members.
//
// Every builder here is constexpr and every codec a constant with static storage, so tables may
// refer to each other across files (the journal's records hold the frame's spans).
#ifndef ZIRM_CBOR_RECORD_DECLARE_H_
#define ZIRM_CBOR_RECORD_DECLARE_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cbor_record/table.h"
#include "codec/cbor.h"
#include "codec/cid.h"
#include "common/field_row.h"
#include "common/function_ref.h"
#include "json/json.h"

namespace zirm::cbor_record {

// Keys compare as their encodings do: shorter first, then bytewise.
constexpr bool canonical_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// ---------------------------------------------------------------------------------------------
// Scalars.

extern const TypedCodec<std::string> kText;
extern const TypedCodec<uint64_t> kU64;
extern const TypedCodec<uint32_t> kU32;
extern const TypedCodec<bool> kBool;
// A structured identifier (codec dag-cbor), and a raw one (codec raw); each passes its profile
// check on reading.
extern const TypedCodec<codec::ContentId> kId;
extern const TypedCodec<codec::ContentId> kRawId;
// Structured identifiers in the order held, repeats kept.
extern const TypedCodec<std::vector<codec::ContentId>> kIdList;
// An ordered set of structured identifiers, read from an array into the set (sorted, repeats
// dropped). kIdSet writes it ascending without repeats whatever the order held; kIdSetAsHeld
// writes the identifiers as held, for values that keep their sets ascending by construction and
// are named by exactly the bytes of what they hold.
extern const TypedCodec<codec::CidSet> kIdSet;
extern const TypedCodec<codec::CidSet> kIdSetAsHeld;
// A set of texts: written in ascending byte order, read with repeats kept once.
extern const TypedCodec<std::set<std::string>> kTextSet;
// Any JSON value, as its DAG-CBOR counterpart (objects as maps in canonical key order).
extern const TypedCodec<json::Value> kJson;

// ---------------------------------------------------------------------------------------------
// Enumerations without data: the value's name as text.

struct NameList {
  const std::string_view* names;
  size_t count;
  uint8_t (*get)(const void* value);
  void (*set)(void* value, uint8_t index);
};

Status<std::string> encode_enum(const Codec& self, const void* v, std::string& out);
Status<std::string> decode_enum(const Codec& self, void* v, TableReader& r);

// The names of E's values, in the order of its enumerators.
template <class E, size_t N>
constexpr NameList names_of(const std::string_view (&names)[N]) {
  static_assert(std::is_enum_v<E> && N <= 256);
  return NameList{
      names, N,
      [](const void* v) -> uint8_t { return static_cast<uint8_t>(*static_cast<const E*>(v)); },
      [](void* v, uint8_t i) { *static_cast<E*>(v) = static_cast<E>(i); }};
}

template <class E, const NameList& kNames>
constexpr TypedCodec<E> enum_codec() {
  return TypedCodec<E>{Codec{encode_enum, decode_enum, &kNames, "enum", 3, false}};
}

// ---------------------------------------------------------------------------------------------
// A map keyed by an enumeration's names, each holding a structured identifier.

// Reads the entries of such a map, handing each to `put` as (name index, identifier).
Status<std::string> decode_name_entries(const Codec& self, TableReader& r,
                                        FunctionRef<void(size_t, const codec::ContentId&)> put);

template <class E>
Status<std::string> encode_name_map(const Codec& self, const void* v, std::string& out) {
  const auto& n = *static_cast<const NameList*>(self.shape);
  const auto& map = *static_cast<const std::map<E, codec::ContentId>*>(v);
  std::vector<std::pair<std::string_view, const codec::ContentId*>> entries;
  for (const auto& [k, id] : map) entries.emplace_back(n.names[static_cast<size_t>(k)], &id);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return canonical_less(a.first, b.first); });
  codec::put_map_head(out, entries.size());
  for (const auto& [name, id] : entries) {
    codec::put_text(out, name);
    codec::put_link(out, *id);
  }
  return Unit{};
}
template <class E>
Status<std::string> decode_name_map(const Codec& self, void* v, TableReader& r) {
  auto& map = *static_cast<std::map<E, codec::ContentId>*>(v);
  map.clear();
  // A repeated key keeps its later identifier.
  return decode_name_entries(self, r, [&map](size_t i, const codec::ContentId& id) {
    map.insert_or_assign(static_cast<E>(i), id);
  });
}

template <class E, const NameList& kNames>
constexpr TypedCodec<std::map<E, codec::ContentId>> name_map() {
  return TypedCodec<std::map<E, codec::ContentId>>{
      Codec{encode_name_map<E>, decode_name_map<E>, &kNames, "a map", 5, false}};
}

// ---------------------------------------------------------------------------------------------
// Lists of values, in the order held.

// Reads the items of a list, each into the element `append` adds at its end.
Status<std::string> decode_items(const Codec& self, TableReader& r, FunctionRef<void*()> append);

template <class E>
Status<std::string> encode_list(const Codec& self, const void* v, std::string& out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  const auto& list = *static_cast<const std::vector<E>*>(v);
  codec::put_array_head(out, list.size());
  for (const E& e : list) ZIRM_TRY(elem.encode(elem, &e, out));
  return Unit{};
}
template <class E>
Status<std::string> decode_list(const Codec& self, void* v, TableReader& r) {
  auto& list = *static_cast<std::vector<E>*>(v);
  list.clear();
  // Grown item by item: every item takes at least one byte, so a forged count cannot reserve
  // memory beyond the input.
  return decode_items(self, r, [&list]() -> void* { return &list.emplace_back(); });
}

template <class E>
constexpr TypedCodec<std::vector<E>> list_of(const TypedCodec<E>& elem) {
  return TypedCodec<std::vector<E>>{
      Codec{encode_list<E>, decode_list<E>, &elem.c, "a sequence", 4, false}};
}

// ---------------------------------------------------------------------------------------------
// Records: maps of named fields, declared by a table.

// A record's fields are rows of the shared field vocabulary (common/field_row.h), their kinds
// this engine's codecs: a required field must be present (unless the record keeps defaults); an
// optional one reads null as unset and, unset, is written as null (Writing::Always) or left out
// (Writing::WhenSet).
using Field = fields::FieldRow<Codec>;
using fields::MemberOf;

inline constexpr size_t kMaxFields = 64;

struct StructShape {
  const Field* fields;
  size_t count;
  bool skip_unknown;          // merkle nodes: an unknown key is skipped with its value
  bool absent_keeps_default;  // a missing field keeps the value the record was built with
  std::array<uint8_t, kMaxFields> order;  // the fields in canonical key order
};

Status<std::string> encode_struct(const Codec& self, const void* v, std::string& out);
Status<std::string> decode_struct(const Codec& self, void* v, TableReader& r);

// The canonical order of a table's keys, found once when the table is compiled rather than on
// every write.
template <class Rows>
constexpr std::array<uint8_t, kMaxFields> canonical_order(const Rows& fields) {
  const size_t N = std::size(fields);
  std::array<uint8_t, kMaxFields> order{};
  for (size_t i = 0; i < N; ++i) order[i] = static_cast<uint8_t>(i);
  for (size_t i = 1; i < N; ++i) {
    for (size_t j = i; j > 0 && canonical_less(fields[order[j]].name, fields[order[j - 1]].name);
         --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

// A required field: the member's type must be the codec's.
template <auto M, class X>
constexpr Field req(std::string_view name, const TypedCodec<X>& c) {
  return fields::field<M>(name, c).required();
}
// An optional field, std::optional of the codec's type. Absent: the key is written with null.
template <auto M, class X>
constexpr Field nullable(std::string_view name, const TypedCodec<X>& c) {
  return fields::optional<M>(name, c).writing(fields::Writing::Always);
}
// Absent: the key is left out and the map holds one entry fewer.
template <auto M, class X>
constexpr Field omittable(std::string_view name, const TypedCodec<X>& c) {
  return fields::optional<M>(name, c);
}

// kSkipUnknown: an unknown key is skipped with its value (merkle nodes). kDefaults: a missing
// field keeps the value the record was built with.
enum : uint8_t { kPlain = 0, kSkipUnknown = 1, kDefaults = 2 };

template <class S, const auto& kFields, uint8_t kFlags>
inline constexpr StructShape kShape{std::data(kFields), std::size(kFields),
                                    (kFlags & kSkipUnknown) != 0, (kFlags & kDefaults) != 0,
                                    canonical_order(kFields)};

// The codec of a record declared by the field table kFields. `expecting` is what the Record style
// names in "invalid type" messages ("struct Span").
template <class S, const auto& kFields, uint8_t kFlags = kPlain>
constexpr TypedCodec<S> record(std::string_view expecting) {
  static_assert(fields::rows_belong_to<S>(kFields, kMaxFields),
                "every field of the table must be a member of S");
  return TypedCodec<S>{
      Codec{encode_struct, decode_struct, &kShape<S, kFields, kFlags>, expecting, 5, true}};
}

// ---------------------------------------------------------------------------------------------
// Unions: a variant that carries nothing is its name as text; one that carries a payload is a
// one-entry map from its name to the payload. Declared over a std::variant (each alternative a
// variant), or over a struct whose tag member says which variant it holds (each payload then a
// record of the struct's own members).

struct Variant {
  std::string_view name;
  const Codec* payload;  // nullptr: the variant carries nothing
  size_t index;          // its alternative in the std::variant, or its tag's value
};

struct UnionShape {
  const Variant* variants;
  size_t count;
  size_t (*index)(const void* value);
  const void* (*get)(const void* value);       // the current payload
  void* (*select)(void* value, size_t index);  // makes variant `index` current, default-built
};

Status<std::string> encode_union(const Codec& self, const void* v, std::string& out);
Status<std::string> decode_union(const Codec& self, void* v, TableReader& r);

template <class V, class T, size_t I = 0>
constexpr size_t alternative_index() {
  static_assert(I < std::variant_size_v<V>, "not an alternative of the union");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
    return I;
  } else {
    return alternative_index<V, T, I + 1>();
  }
}

// A variant whose payload is the alternative T, written by `payload`.
template <class V, class T>
constexpr Variant alt(std::string_view name, const TypedCodec<T>& payload) {
  return Variant{name, &payload.c, alternative_index<V, T>()};
}
// A variant that carries nothing: the alternative T is an empty struct.
template <class V, class T>
constexpr Variant bare(std::string_view name) {
  static_assert(std::is_empty_v<T>);
  return Variant{name, nullptr, alternative_index<V, T>()};
}

template <class V, size_t... I>
void* select_alternative(void* v, size_t index, std::index_sequence<I...>) {
  using Select = void* (*)(V&);
  static constexpr Select kSelect[] = {+[](V& x) -> void* { return &x.template emplace<I>(); }...};
  return kSelect[index](*static_cast<V*>(v));
}

template <class V, const auto& kVariants>
inline constexpr UnionShape kUnionShape{
    kVariants, std::size(kVariants),
    [](const void* v) -> size_t { return static_cast<const V*>(v)->index(); },
    [](const void* v) -> const void* {
      return std::visit([](const auto& a) -> const void* { return &a; }, *static_cast<const V*>(v));
    },
    [](void* v, size_t i) -> void* {
      return select_alternative<V>(v, i, std::make_index_sequence<std::variant_size_v<V>>{});
    }};

// The published name lists and the tables agree.
template <size_t N>
constexpr bool same_names(const Variant (&variants)[N], const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (variants[i].name != names[i]) return false;
  }
  return true;
}

template <size_t N>
constexpr bool in_index_order(const Variant (&variants)[N], size_t count) {
  if (N != count) return false;
  for (size_t i = 0; i < N; ++i) {
    if (variants[i].index != i) return false;
  }
  return true;
}

template <class V, const auto& kVariants>
constexpr TypedCodec<V> union_codec(std::string_view expecting) {
  static_assert(in_index_order(kVariants, std::variant_size_v<V>),
                "the table lists every alternative of the union, in the union's order");
  return TypedCodec<V>{
      Codec{encode_union, decode_union, &kUnionShape<V, kVariants>, expecting, 5, false}};
}

// A variant of a tagged struct that carries nothing, selected by the tag value `tag`.
template <class E>
constexpr Variant bare_tag(std::string_view name, E tag) {
  static_assert(std::is_enum_v<E>);
  return Variant{name, nullptr, static_cast<size_t>(tag)};
}
// A variant of a tagged struct S, selected by the tag value `tag`, whose payload is a record of
// S's own members.
template <class S, class E>
constexpr Variant tag_alt(std::string_view name, E tag, const TypedCodec<S>& payload) {
  static_assert(std::is_enum_v<E>);
  return Variant{name, &payload.c, static_cast<size_t>(tag)};
}

template <class S, auto kTag, const auto& kVariants>
inline constexpr UnionShape kTaggedShape{
    kVariants, std::size(kVariants),
    [](const void* v) -> size_t { return static_cast<size_t>(static_cast<const S*>(v)->*kTag); },
    [](const void* v) -> const void* { return v; },
    [](void* v, size_t i) -> void* {
      auto& s = *static_cast<S*>(v);
      s = S{};
      s.*kTag = static_cast<typename MemberOf<decltype(kTag)>::Type>(i);
      return v;
    }};

// The codec of a struct S whose member kTag (an enumeration numbered from 0) selects the variant;
// kVariants lists the tag values from 0, in order (same_names checks it against the published
// names).
template <class S, auto kTag, const auto& kVariants>
constexpr TypedCodec<S> tagged_union(std::string_view expecting) {
  static_assert(std::is_same_v<typename MemberOf<decltype(kTag)>::Record, S>);
  static_assert(in_index_order(kVariants, std::size(kVariants)),
                "the table lists the tag values in order");
  return TypedCodec<S>{
      Codec{encode_union, decode_union, &kTaggedShape<S, kTag, kVariants>, expecting, 5, false}};
}

}  // namespace zirm::cbor_record

#endif  // ZIRM_CBOR_RECORD_DECLARE_H_
