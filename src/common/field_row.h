// The one way to declare a field of a record, whichever format reads and writes it: the member it
// lives in, the name it goes by, the kind of its value, what an absent value means, when it is
// written, and a check of the value. A record is a table of rows, one per field:
//
//   constexpr Field kCrewFields[] = {
//       field<&Crew::name>("name", kText).required(),
//       field<&Crew::size>("size", kU32),                     // absent: the struct's default
//       optional<&Crew::label>("label", kText),               // std::optional: absent is unset
//       field<&Crew::slots>("slots", kU32).check<&at_least_one>(),
//   };
//
// The kind is a codec of the format's engine (a CBOR record codec, a TOML section codec, a JSON
// codec), so each engine reads the same rows: FieldRow<its Codec>. A kind is any constant with a
// member `c` (the engine's codec) and a type `Value` (the C++ type it reads and writes); the
// builders check at compile time that the kind's Value is the member's type (or what the
// member's std::optional holds).
//
// Rows are constants built at compile time; nothing here holds state.
#ifndef ZIRM_COMMON_FIELD_ROW_H_
#define ZIRM_COMMON_FIELD_ROW_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/result.h"

namespace zirm::fields {

template <class M>
struct MemberOf;
template <class S, class X>
struct MemberOf<X S::*> {
  using Record = S;
  using Type = X;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

// The type a kind reads for a member: the member's own, or what its std::optional holds.
template <class T>
struct OptionalOf {
  using Type = T;
  static constexpr bool kOptional = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using Type = T;
  static constexpr bool kOptional = true;
};

// Identifies the record type a row belongs to.
template <class S>
inline constexpr char kOwnerTag = 0;

// What an absent value gives when a record is read.
enum class Absent : uint8_t {
  Default,   // the value the record is built with: a constant, an empty container, unset
  Required,  // reading fails with the format's "missing field" message
  Computed,  // a function of the declaration computes it
};

// When a writer writes the field: always (an unset optional as the format's null, where it has
// one); when its optional value is set; when what it writes is not an empty text, array or table;
// when its value differs from the record's default.
enum class Writing : uint8_t { Always, WhenSet, WhenNotEmpty, WhenNotDefault };

template <class Codec>
struct FieldRow {
  std::string_view name;
  // Other names that read as this one. (No "{}" initializer: GCC 12 then refuses to read a
  // declaration in a constant expression; string_view starts empty anyway.)
  std::string_view aliases[2];
  const Codec* kind = nullptr;
  Absent absent = Absent::Default;
  Writing write_when = Writing::Always;
  const void* owner = nullptr;           // the record type, as kOwnerTag<S>
  void* (*put)(void* record) = nullptr;  // where a value read goes (an optional is emplaced)
  const void* (*get)(const void* record) = nullptr;  // the value held, or nullptr when unset
  void (*clear)(void* record) = nullptr;  // makes an optional unset; nullptr when not optional
  void (*fill)(void* record) = nullptr;   // Computed: gives the absent value
  Status<std::string> (*value_check)(const void* value) =
      nullptr;                                       // a check of the value read or written
  bool (*is_default)(const void* record) = nullptr;  // WhenNotDefault: the field holds its default
};

// The row of the field held in member M; its methods give the field's other traits.
template <auto M, class Codec>
struct FieldOf : FieldRow<Codec> {
  using Record = RecordOf<M>;
  using Member = typename MemberOf<decltype(M)>::Type;
  using Value = typename OptionalOf<Member>::Type;

  constexpr FieldOf alias(std::string_view other) const {
    FieldOf f = *this;
    (f.aliases[0].empty() ? f.aliases[0] : f.aliases[1]) = other;
    return f;
  }
  constexpr FieldOf required() const {
    FieldOf f = *this;
    f.absent = Absent::Required;
    return f;
  }
  constexpr FieldOf writing(Writing w) const {
    FieldOf f = *this;
    f.write_when = w;
    if constexpr (std::equality_comparable<Member>) {
      if (w == Writing::WhenNotDefault) {
        f.is_default = [](const void* r) {
          return static_cast<const Record*>(r)->*M == Record{}.*M;
        };
      }
    }
    return f;
  }
  // F(): the value of an absent field.
  template <auto F>
  constexpr FieldOf computed() const {
    FieldOf f = *this;
    f.absent = Absent::Computed;
    f.fill = [](void* r) { static_cast<Record*>(r)->*M = F(); };
    return f;
  }
  // F(value) -> Status<std::string>: its failure text becomes the error, at the value.
  template <auto F>
  constexpr FieldOf check() const {
    FieldOf f = *this;
    f.value_check = [](const void* v) -> Status<std::string> {
      return F(*static_cast<const Value*>(v));
    };
    return f;
  }
};

// A field whose member holds the kind's type.
template <auto M, class Kind>
constexpr FieldOf<M, decltype(Kind::c)> field(std::string_view name, const Kind& kind) {
  using F = FieldOf<M, decltype(Kind::c)>;
  using S = typename F::Record;
  static_assert(std::is_same_v<typename F::Member, typename Kind::Value>,
                "the kind does not describe the member's type");
  F f;
  f.name = name;
  f.kind = &kind.c;
  f.owner = &kOwnerTag<S>;
  f.put = [](void* r) -> void* { return &(static_cast<S*>(r)->*M); };
  f.get = [](const void* r) -> const void* { return &(static_cast<const S*>(r)->*M); };
  return f;
}

// An optional field: the member is std::optional of the kind's type, unset when the field is
// absent and written only when set.
template <auto M, class Kind>
constexpr FieldOf<M, decltype(Kind::c)> optional(std::string_view name, const Kind& kind) {
  using F = FieldOf<M, decltype(Kind::c)>;
  using S = typename F::Record;
  static_assert(std::is_same_v<typename F::Member, std::optional<typename Kind::Value>>,
                "an optional field is a std::optional of the kind's type");
  F f;
  f.name = name;
  f.kind = &kind.c;
  f.write_when = Writing::WhenSet;
  f.owner = &kOwnerTag<S>;
  f.put = [](void* r) -> void* { return &(static_cast<S*>(r)->*M).emplace(); };
  f.get = [](const void* r) -> const void* {
    const auto& o = static_cast<const S*>(r)->*M;
    return o.has_value() ? &*o : nullptr;
  };
  f.clear = [](void* r) { (static_cast<S*>(r)->*M).reset(); };
  return f;
}

// A kind in several formats at once, one codec of each engine: the rows of a record that more than
// one engine reads are declared once over such kinds, and each engine reads its projection.
template <class T, class... Codecs>
struct Kinds {
  using Value = T;
  std::tuple<const Codecs*...> c;
};

// The rows as the engine of `Codec` reads them: the same rows, each kind that engine's codec.
template <class Codec, class... Codecs, size_t N>
constexpr std::array<FieldRow<Codec>, N> project(
    const FieldRow<std::tuple<const Codecs*...>> (&rows)[N]) {
  std::array<FieldRow<Codec>, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const auto& r = rows[i];
    out[i] = FieldRow<Codec>{r.name,
                             {r.aliases[0], r.aliases[1]},
                             std::get<const Codec*>(*r.kind),
                             r.absent,
                             r.write_when,
                             r.owner,
                             r.put,
                             r.get,
                             r.clear,
                             r.fill,
                             r.value_check,
                             r.is_default};
  }
  return out;
}

// The first K rows of a table.
template <size_t K, class Row, size_t N>
constexpr std::array<Row, K> first_rows(const std::array<Row, N>& rows) {
  static_assert(K <= N);
  std::array<Row, K> out{};
  for (size_t i = 0; i < K; ++i) out[i] = rows[i];
  return out;
}

// The rows of `head` followed by those of `tail`: a record whose fields include a group declared
// as a table of its own, which others list too.
template <class Row, size_t N, size_t K>
constexpr std::array<Row, N + K> joined_rows(const Row (&head)[N], const Row (&tail)[K]) {
  std::array<Row, N + K> out{};
  for (size_t i = 0; i < N; ++i) out[i] = head[i];
  for (size_t i = 0; i < K; ++i) out[N + i] = tail[i];
  return out;
}

// Every row of the table (an array of rows) belongs to the record S.
template <class S, class Rows>
constexpr bool rows_belong_to(const Rows& rows, size_t max_rows) {
  size_t n = 0;
  for (const auto& row : rows) {
    if (row.owner != &kOwnerTag<S>) return false;
    ++n;
  }
  return n <= max_rows;
}

// Name k of a row: 0 its name, 1 and 2 its aliases (empty when it has fewer).
template <class Codec>
constexpr std::string_view name_of(const FieldRow<Codec>& f, size_t k) {
  return k == 0 ? f.name : f.aliases[k - 1];
}

// No two rows answer to the same name.
template <class Rows>
constexpr bool names_distinct(const Rows& rows) {
  const size_t N = std::size(rows);
  for (size_t i = 0; i < N * 3; ++i) {
    const std::string_view a = name_of(rows[i / 3], i % 3);
    if (a.empty()) continue;
    for (size_t j = i + 1; j < N * 3; ++j) {
      if (a == name_of(rows[j / 3], j % 3)) return false;
    }
  }
  return true;
}

}  // namespace zirm::fields

#endif  // ZIRM_COMMON_FIELD_ROW_H_
