#include "journal/record_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/cbor.h"
#include "codec/cbor_cursor.h"
#include "common/function_ref.h"
#include "common/text.h"

namespace zirm::journal {

using codec::CborCursor;

// The reader's state for one decode: the cursor, the wording of type errors, and the nesting
// levels left. Every map, array, union value and JSON item takes one level while it is read.
struct TableReader {
  CborCursor c;
  ReadStyle style;
  int depth;
};

struct Codec {
  using Encode = Status<std::string> (*)(const Codec& self, const void* value, std::string& out);
  using Decode = Status<std::string> (*)(const Codec& self, void* value, TableReader& r);
  Encode encode;
  Decode decode;
  const void* shape;           // StructShape, UnionShape, NameList or element Codec
  std::string_view expecting;  // what the Record style names in "invalid type" messages
  uint8_t major;               // the major type the Journal style names in "Mismatch"
  bool is_struct;              // written as a map of named fields
};

namespace {

using Fail = std::string;
using St = Status<Fail>;
template <class T>
using R = Result<T, Fail>;

// A codec that is known to describe the C++ type X; the table builders check members against it.
template <class X>
struct TypedCodec {
  Codec c;
};

// ---------------------------------------------------------------------------------------------
// Failure texts.

constexpr std::string_view kStructValueFailure = "Struct value cannot be serialized.";

Fail msg(std::string_view m) { return CborCursor::msg(m); }

Fail type_mismatch(std::string_view name, uint64_t byte) {
  std::string s = "TypeMismatch { name: ";
  append_debug_quoted(name, s);
  s += ", byte: ";
  append_u64(byte & 0xff, s);
  s += " }";
  return s;
}

Fail major_mismatch(uint8_t major, uint8_t byte) {
  return "Mismatch { expect_major: " + u64_text(major) + ", byte: " + u64_text(byte) + " }";
}

Fail names_message(std::string_view what, std::string_view name, size_t count,
                   FunctionRef<std::string_view(size_t)> name_at) {
  std::vector<std::string_view> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) names.push_back(name_at(i));
  std::string m = "unknown ";
  m.append(what);
  m += " `";
  m.append(name);
  m += "`, expected ";
  m += expected_names(names.data(), names.size());
  return msg(m);
}

Fail field_message(std::string_view what, std::string_view field) {
  std::string m(what);
  m += " field `";
  m.append(field);
  m += "`";
  return msg(m);
}

// ---------------------------------------------------------------------------------------------
// Reading primitives.

St enter(TableReader& r) {
  if (r.depth == 0) return err(Fail("DepthLimit"));
  --r.depth;
  return Unit{};
}
void leave(TableReader& r) { ++r.depth; }

// The item at `start` is not what `c` reads.
Fail wrong_type(TableReader& r, size_t start, std::string_view expecting, uint8_t major) {
  r.c.seek(start);
  if (r.style == ReadStyle::Journal) {
    int b = r.c.peek();
    if (b < 0) return "Eof";
    return major_mismatch(major, static_cast<uint8_t>(b));
  }
  return CborCursor::invalid_type(r.c.describe_and_skip(), expecting);
}

// The argument of a head of the expected major type (a count, a length or an integer).
R<CborCursor::Head> head_of(TableReader& r, std::string_view expecting, uint8_t major) {
  size_t start = r.c.position();
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
  if (h.major != major) return err(wrong_type(r, start, expecting, major));
  return h;
}

R<std::string_view> read_text(TableReader& r, std::string_view expecting = "a string") {
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, expecting, 3));
  return r.c.take(h.arg);
}

R<uint64_t> read_uint(TableReader& r, std::string_view width, uint64_t max) {
  size_t start = r.c.position();
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
  if (r.style == ReadStyle::Journal) {
    // A 32-bit field takes at most a four-byte argument, whatever the value.
    if (h.major != 0 || (max <= UINT32_MAX && (h.initial & 0x1f) == 27)) {
      return err(major_mismatch(0, h.initial));
    }
    return h.arg;
  }
  if (h.major == 0) {
    if (h.arg > max) {
      return err(msg("invalid value: integer `" + u64_text(h.arg) + "`, expected " +
                     std::string(width)));
    }
    return h.arg;
  }
  if (h.major == 1) {
    std::string v = h.arg == UINT64_MAX ? "18446744073709551616" : u64_text(h.arg + 1);
    return err(msg("invalid value: integer `-" + v + "`, expected " + std::string(width)));
  }
  return err(wrong_type(r, start, width, 0));
}

R<codec::ContentId> read_id(TableReader& r, bool raw) {
  if (r.style == ReadStyle::Journal) {
    // The tag header is examined before the tag: a header whose low six bits reach 28 (among
    // them null and every text) is a mismatch, any other non-tag item a tag mismatch.
    int b = r.c.peek();
    if (b < 0) return err(Fail("Eof"));
    if ((b & 0x3f) >= 28) return err(major_mismatch(6, static_cast<uint8_t>(b)));
    if ((b >> 5) != 6) return err(type_mismatch("CBOR tag", static_cast<uint64_t>(b & 0x3f)));
    size_t start = r.c.position();
    ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
    if (h.arg != 42) return err(type_mismatch("CBOR tag", h.arg));
    r.c.seek(start);
  }
  ZIRM_ASSIGN_OR_RETURN(codec::ContentId id, r.c.link());
  auto checked = raw ? codec::check_raw_cid(id) : codec::check_structured_cid(id);
  if (!checked.ok()) return err(msg(checked.error().display()));
  return id;
}

// The name of a union or enumeration value: a text (the bare name), or a one-entry map whose key
// is the name, in which case *map_form is set and the cursor stands at the entry's value.
R<size_t> read_name(TableReader& r, size_t count, FunctionRef<std::string_view(size_t)> name_at,
                    bool* map_form) {
  int b = r.c.peek();
  if (b < 0) return err(Fail("Eof"));
  *map_form = false;
  if (b == 0xa1) {
    (void)r.c.head();
    *map_form = true;
  } else if ((b >> 5) != 3) {
    return err(type_mismatch("enum", static_cast<uint64_t>(b)));
  }
  ZIRM_ASSIGN_OR_RETURN(std::string_view name, read_text(r));
  for (size_t i = 0; i < count; ++i) {
    if (name_at(i) == name) return i;
  }
  return err(names_message("variant", name, count, name_at));
}

// A variant that carries nothing is written as its bare name, never as a one-entry map. Reading
// the map's value as if it were a payload would leave the reader out of step with the writer, so
// the map form is refused where it is met.
St refuse_unit_map_form() { return err(msg("invalid type: map, expected unit variant")); }

// Keys compare as their encodings do: shorter first, then bytewise.
constexpr bool canonical_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// ---------------------------------------------------------------------------------------------
// Scalars.

template <class X>
constexpr TypedCodec<X> scalar(Codec::Encode e, Codec::Decode d, std::string_view expecting,
                               uint8_t major) {
  return TypedCodec<X>{Codec{e, d, nullptr, expecting, major, false}};
}

St encode_text(const Codec&, const void* v, std::string& out) {
  codec::put_text(out, *static_cast<const std::string*>(v));
  return Unit{};
}
St decode_text(const Codec&, void* v, TableReader& r) {
  ZIRM_ASSIGN_OR_RETURN(std::string_view t, read_text(r));
  static_cast<std::string*>(v)->assign(t);
  return Unit{};
}

St encode_u64(const Codec&, const void* v, std::string& out) {
  codec::put_u64(out, *static_cast<const uint64_t*>(v));
  return Unit{};
}
St decode_u64(const Codec&, void* v, TableReader& r) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<uint64_t*>(v), read_uint(r, "u64", UINT64_MAX));
  return Unit{};
}

St encode_u32(const Codec&, const void* v, std::string& out) {
  codec::put_u64(out, *static_cast<const uint32_t*>(v));
  return Unit{};
}
St decode_u32(const Codec&, void* v, TableReader& r) {
  ZIRM_ASSIGN_OR_RETURN(uint64_t n, read_uint(r, "u32", UINT32_MAX));
  *static_cast<uint32_t*>(v) = static_cast<uint32_t>(n);
  return Unit{};
}

St encode_bool(const Codec&, const void* v, std::string& out) {
  codec::put_bool(out, *static_cast<const bool*>(v));
  return Unit{};
}
St decode_bool(const Codec&, void* v, TableReader& r) {
  int b = r.c.peek();
  if (b == 0xf4 || b == 0xf5) {
    (void)r.c.head();
    *static_cast<bool*>(v) = b == 0xf5;
    return Unit{};
  }
  if (b < 0) return err(Fail("Eof"));
  if (r.style == ReadStyle::Journal) return err(type_mismatch("bool", static_cast<uint64_t>(b)));
  return err(CborCursor::invalid_type(r.c.describe_and_skip(), "a boolean"));
}

template <bool kRaw>
St encode_id(const Codec&, const void* v, std::string& out) {
  codec::put_link(out, *static_cast<const codec::ContentId*>(v));
  return Unit{};
}
template <bool kRaw>
St decode_id(const Codec&, void* v, TableReader& r) {
  ZIRM_ASSIGN_OR_RETURN(*static_cast<codec::ContentId*>(v), read_id(r, kRaw));
  return Unit{};
}

// An ordered set of structured identifiers: written ascending without repeats whatever the order
// held; read from an array into the set.
St encode_id_set(const Codec&, const void* v, std::string& out) {
  const auto& ids = *static_cast<const CidSet*>(v);
  auto ascending = [](const CidSet& s) {
    for (size_t i = 1; i < s.size(); ++i) {
      if (!(s[i - 1] < s[i])) return false;
    }
    return true;
  };
  const CidSet* set = &ids;
  CidSet sorted;
  if (!ascending(ids)) {
    sorted = frame::make_cid_set(ids);
    set = &sorted;
  }
  codec::put_array_head(out, set->size());
  for (const auto& id : *set) codec::put_link(out, id);
  return Unit{};
}
St decode_id_set(const Codec& self, void* v, TableReader& r) {
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 4));
  std::vector<codec::ContentId> ids;
  for (uint64_t k = 0; k < h.arg; ++k) {
    ZIRM_ASSIGN_OR_RETURN(codec::ContentId id, read_id(r, false));
    ids.push_back(id);
  }
  *static_cast<CidSet*>(v) = frame::make_cid_set(std::move(ids));
  leave(r);
  return Unit{};
}

// A set of texts: written in ascending byte order, read with repeats kept once.
St encode_text_set(const Codec&, const void* v, std::string& out) {
  const auto& set = *static_cast<const std::set<std::string>*>(v);
  codec::put_array_head(out, set.size());
  for (const auto& s : set) codec::put_text(out, s);
  return Unit{};
}
St decode_text_set(const Codec& self, void* v, TableReader& r) {
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 4));
  auto& set = *static_cast<std::set<std::string>*>(v);
  set.clear();
  for (uint64_t k = 0; k < h.arg; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view t, read_text(r));
    set.emplace(t);
  }
  leave(r);
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// JSON values, as their DAG-CBOR counterparts.

bool encode_json(const json::Value& v, std::string& out, int depth) {
  if (depth == 0) return false;
  switch (v.kind()) {
    case json::Value::Kind::Null: codec::put_null(out); return true;
    case json::Value::Kind::Bool: codec::put_bool(out, v.as_bool()); return true;
    case json::Value::Kind::U64: codec::put_u64(out, v.as_u64()); return true;
    case json::Value::Kind::I64: {
      // -1 - n for a negative n, which cannot overflow.
      codec::put_head(out, 1, static_cast<uint64_t>(-(v.as_i64() + 1)));
      return true;
    }
    case json::Value::Kind::F64:
      if (!std::isfinite(v.as_f64())) return false;
      codec::put_f64(out, v.as_f64());
      return true;
    case json::Value::Kind::String: codec::put_text(out, v.as_string()); return true;
    case json::Value::Kind::Array:
      codec::put_array_head(out, v.as_array().size());
      for (const auto& e : v.as_array()) {
        if (!encode_json(e, out, depth - 1)) return false;
      }
      return true;
    case json::Value::Kind::Object: {
      std::vector<const std::pair<const std::string, json::Value>*> entries;
      entries.reserve(v.as_object().size());
      for (const auto& e : v.as_object()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return canonical_less(a->first, b->first); });
      codec::put_map_head(out, entries.size());
      for (const auto* e : entries) {
        codec::put_text(out, e->first);
        if (!encode_json(e->second, out, depth - 1)) return false;
      }
      return true;
    }
  }
  return false;
}

constexpr std::string_view kAnyJson = "any valid JSON value";

St decode_json_item(TableReader& r, json::Value& out) {
  ZIRM_TRY(enter(r));
  size_t start = r.c.position();
  int b = r.c.peek();
  if (b < 0) return err(Fail("Eof"));
  switch (b >> 5) {
    case 0: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
      out = json::Value(h.arg);
      break;
    }
    case 1: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
      if (h.arg > static_cast<uint64_t>(INT64_MAX)) return err(msg("JSON number out of range"));
      out = json::Value(-static_cast<int64_t>(h.arg) - 1);
      break;
    }
    case 2:
      return err(CborCursor::invalid_type(r.c.describe_and_skip(), kAnyJson));
    case 3: {
      ZIRM_ASSIGN_OR_RETURN(std::string_view t, read_text(r));
      out = json::Value(std::string(t));
      break;
    }
    case 4: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
      out = json::Value(json::Array{});
      auto& array = out.as_array();
      for (uint64_t k = 0; k < h.arg; ++k) {
        array.emplace_back();
        ZIRM_TRY(decode_json_item(r, array.back()));
      }
      break;
    }
    case 5: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
      out = json::Value(json::Object{});
      auto& object = out.as_object();
      for (uint64_t k = 0; k < h.arg; ++k) {
        ZIRM_ASSIGN_OR_RETURN(std::string_view key, read_text(r));
        json::Value member;
        ZIRM_TRY(decode_json_item(r, member));
        object.insert_or_assign(std::string(key), std::move(member));
      }
      break;
    }
    case 6: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
      if (h.arg != 42) return err(type_mismatch("CBOR tag", h.arg));
      r.c.seek(start);
      return err(CborCursor::invalid_type(r.c.describe_and_skip(), kAnyJson));
    }
    default:
      switch (b) {
        case 0xf4: case 0xf5: (void)r.c.head(); out = json::Value(b == 0xf5); break;
        case 0xf6: (void)r.c.head(); out = json::Value(); break;
        case 0xfa: case 0xfb: {
          ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, r.c.head());
          double d;
          if (b == 0xfa) {
            float f;
            uint32_t bits = static_cast<uint32_t>(h.arg);
            std::memcpy(&f, &bits, sizeof f);
            d = f;
          } else {
            std::memcpy(&d, &h.arg, sizeof d);
          }
          // The value model holds finite numbers only; canonical bytes never carry another.
          if (!std::isfinite(d)) {
            r.c.seek(start);
            return err(CborCursor::invalid_type(r.c.describe_and_skip(), kAnyJson));
          }
          out = json::Value(d);
          break;
        }
        default:
          return err("Unsupported { byte: " + u64_text(static_cast<uint64_t>(b)) + " }");
      }
  }
  leave(r);
  return Unit{};
}

St encode_json_codec(const Codec&, const void* v, std::string& out) {
  if (!encode_json(*static_cast<const json::Value*>(v), out, codec::kDepthBudget)) {
    return err(Fail(kStructValueFailure));
  }
  return Unit{};
}
St decode_json_codec(const Codec&, void* v, TableReader& r) {
  return decode_json_item(r, *static_cast<json::Value*>(v));
}

// ---------------------------------------------------------------------------------------------
// Enumerations without data: the value's name as text.

struct NameList {
  const std::string_view* names;
  size_t count;
  uint8_t (*get)(const void* value);
  void (*set)(void* value, uint8_t index);
};

St encode_enum(const Codec& self, const void* v, std::string& out) {
  const auto& n = *static_cast<const NameList*>(self.shape);
  codec::put_text(out, n.names[n.get(v)]);
  return Unit{};
}
St decode_enum(const Codec& self, void* v, TableReader& r) {
  const auto& n = *static_cast<const NameList*>(self.shape);
  ZIRM_TRY(enter(r));
  bool map_form = false;
  auto name_at = [&n](size_t k) { return n.names[k]; };
  ZIRM_ASSIGN_OR_RETURN(size_t i, read_name(r, n.count, name_at, &map_form));
  if (map_form) return refuse_unit_map_form();
  n.set(v, static_cast<uint8_t>(i));
  leave(r);
  return Unit{};
}

template <class E, size_t N>
constexpr NameList names_of(const std::string_view (&names)[N]) {
  static_assert(std::is_enum_v<E> && N <= 256);
  return NameList{names, N,
                  [](const void* v) -> uint8_t {
                    return static_cast<uint8_t>(*static_cast<const E*>(v));
                  },
                  [](void* v, uint8_t i) { *static_cast<E*>(v) = static_cast<E>(i); }};
}

template <class E, const NameList& kNames>
constexpr TypedCodec<E> enum_codec() {
  return TypedCodec<E>{Codec{encode_enum, decode_enum, &kNames, "enum", 3, false}};
}

// ---------------------------------------------------------------------------------------------
// A map keyed by an enumeration's names, each holding a structured identifier.

template <class E>
St encode_name_map(const Codec& self, const void* v, std::string& out) {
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
St decode_name_map(const Codec& self, void* v, TableReader& r) {
  const auto& n = *static_cast<const NameList*>(self.shape);
  auto& map = *static_cast<std::map<E, codec::ContentId>*>(v);
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 5));
  map.clear();
  for (uint64_t k = 0; k < h.arg; ++k) {
    // Each key names a value of the enumeration; a repeated key keeps its later identifier.
    int b = r.c.peek();
    if (b >= 0 && (b >> 5) != 3) return err(type_mismatch("enum", static_cast<uint64_t>(b)));
    bool map_form = false;
    auto name_at = [&n](size_t j) { return n.names[j]; };
    ZIRM_ASSIGN_OR_RETURN(size_t i, read_name(r, n.count, name_at, &map_form));
    ZIRM_ASSIGN_OR_RETURN(codec::ContentId id, read_id(r, false));
    map.insert_or_assign(static_cast<E>(i), id);
  }
  leave(r);
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Lists of values, in the order held.

template <class E>
St encode_list(const Codec& self, const void* v, std::string& out) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  const auto& list = *static_cast<const std::vector<E>*>(v);
  codec::put_array_head(out, list.size());
  for (const E& e : list) ZIRM_TRY(elem.encode(elem, &e, out));
  return Unit{};
}
template <class E>
St decode_list(const Codec& self, void* v, TableReader& r) {
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  auto& list = *static_cast<std::vector<E>*>(v);
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 4));
  list.clear();
  // Grown item by item: every item takes at least one byte, so a forged count cannot reserve
  // memory beyond the input.
  for (uint64_t k = 0; k < h.arg; ++k) {
    list.emplace_back();
    ZIRM_TRY(elem.decode(elem, &list.back(), r));
  }
  leave(r);
  return Unit{};
}

template <class E>
constexpr TypedCodec<std::vector<E>> list_of(const TypedCodec<E>& elem) {
  return TypedCodec<std::vector<E>>{
      Codec{encode_list<E>, decode_list<E>, &elem.c, "a sequence", 4, false}};
}

// ---------------------------------------------------------------------------------------------
// Records: maps of named fields, declared by a table.

enum class Presence : uint8_t { Required, Null, Omitted };

template <class S>
inline constexpr char kOwnerTag = 0;

struct Field {
  std::string_view name;
  const Codec* codec;
  Presence presence;
  const void* owner;                       // identifies the record type the field belongs to
  const void* (*get)(const void* record);  // the value, or nullptr for an absent optional
  void* (*put)(void* record);              // where a value read goes (an optional is emplaced)
  void (*clear)(void* record);             // makes an optional absent; unused when required
};

constexpr size_t kMaxFields = 64;

struct StructShape {
  const Field* fields;
  size_t count;
  bool skip_unknown;          // merkle nodes: an unknown key is skipped with its value
  bool absent_keeps_default;  // a missing field keeps the value the record was built with
  std::array<uint8_t, kMaxFields> order;  // the fields in canonical key order
};

// The canonical order of a table's keys, found once when the table is compiled rather than on
// every write.
template <size_t N>
constexpr std::array<uint8_t, kMaxFields> canonical_order(const Field (&fields)[N]) {
  std::array<uint8_t, kMaxFields> order{};
  for (size_t i = 0; i < N; ++i) order[i] = static_cast<uint8_t>(i);
  for (size_t i = 1; i < N; ++i) {
    for (size_t j = i; j > 0 && canonical_less(fields[order[j]].name, fields[order[j - 1]].name); --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

template <class M>
struct MemberOf;
template <class S, class X>
struct MemberOf<X S::*> {
  using Record = S;
  using Type = X;
};

// A required field: the member's type must be the codec's.
template <auto M, class X>
constexpr Field req(std::string_view name, const TypedCodec<X>& c) {
  using S = typename MemberOf<decltype(M)>::Record;
  static_assert(std::is_same_v<typename MemberOf<decltype(M)>::Type, X>,
                "the codec does not describe the member's type");
  return Field{name, &c.c, Presence::Required, &kOwnerTag<S>,
               [](const void* r) -> const void* { return &(static_cast<const S*>(r)->*M); },
               [](void* r) -> void* { return &(static_cast<S*>(r)->*M); },
               [](void*) {}};
}

// An optional field, std::optional of the codec's type.
template <auto M, class X>
constexpr Field optional_field(std::string_view name, const TypedCodec<X>& c, Presence p) {
  using S = typename MemberOf<decltype(M)>::Record;
  static_assert(std::is_same_v<typename MemberOf<decltype(M)>::Type, std::optional<X>>,
                "an optional field is a std::optional of the codec's type");
  return Field{name, &c.c, p, &kOwnerTag<S>,
               [](const void* r) -> const void* {
                 const auto& o = static_cast<const S*>(r)->*M;
                 return o.has_value() ? &*o : nullptr;
               },
               [](void* r) -> void* { return &(static_cast<S*>(r)->*M).emplace(); },
               [](void* r) { (static_cast<S*>(r)->*M).reset(); }};
}
// Absent: the key is written with null.
template <auto M, class X>
constexpr Field nullable(std::string_view name, const TypedCodec<X>& c) {
  return optional_field<M>(name, c, Presence::Null);
}
// Absent: the key is left out and the map holds one entry fewer.
template <auto M, class X>
constexpr Field omittable(std::string_view name, const TypedCodec<X>& c) {
  return optional_field<M>(name, c, Presence::Omitted);
}

St encode_struct(const Codec& self, const void* v, std::string& out) {
  const auto& s = *static_cast<const StructShape*>(self.shape);
  const void* values[kMaxFields];
  uint8_t order[kMaxFields];
  size_t n = 0;
  // Entries in canonical order; keys are distinct, so ordering the keys orders the entries.
  for (size_t k = 0; k < s.count; ++k) {
    const size_t i = s.order[k];
    values[i] = s.fields[i].get(v);
    if (values[i] == nullptr && s.fields[i].presence == Presence::Omitted) continue;
    order[n++] = static_cast<uint8_t>(i);
  }
  codec::put_map_head(out, n);
  for (size_t k = 0; k < n; ++k) {
    const Field& f = s.fields[order[k]];
    codec::put_text(out, f.name);
    if (values[order[k]] == nullptr) {
      codec::put_null(out);
    } else if (!f.codec->encode(*f.codec, values[order[k]], out).ok()) {
      // Whatever failed below a field is reported as the field's value.
      return err(Fail(kStructValueFailure));
    }
  }
  return Unit{};
}

St decode_struct(const Codec& self, void* v, TableReader& r) {
  const auto& s = *static_cast<const StructShape*>(self.shape);
  auto name_at = [&s](size_t i) { return s.fields[i].name; };
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 5));
  uint64_t seen = 0;
  for (uint64_t k = 0; k < h.arg; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view key, read_text(r, "field identifier"));
    size_t i = 0;
    while (i < s.count && s.fields[i].name != key) ++i;
    if (i == s.count) {
      if (s.skip_unknown) {
        ZIRM_TRY(r.c.skip());
        continue;
      }
      return err(names_message("field", key, s.count, name_at));
    }
    if (seen >> i & 1) return err(field_message("duplicate", key));
    seen |= uint64_t{1} << i;
    const Field& f = s.fields[i];
    if (f.presence != Presence::Required && r.c.peek() == 0xf6) {
      (void)r.c.head();
      f.clear(v);
      continue;
    }
    ZIRM_TRY(f.codec->decode(*f.codec, f.put(v), r));
  }
  if (!s.absent_keeps_default) {
    for (size_t i = 0; i < s.count; ++i) {
      if (!(seen >> i & 1) && s.fields[i].presence == Presence::Required) {
        return err(field_message("missing", s.fields[i].name));
      }
    }
  }
  leave(r);
  return Unit{};
}

template <class S, size_t N>
constexpr bool fields_belong_to(const Field (&fields)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].owner != &kOwnerTag<S>) return false;
  }
  return N <= kMaxFields;
}

enum : uint8_t { kPlain = 0, kSkipUnknown = 1, kDefaults = 2 };

template <class S, const auto& kFields, uint8_t kFlags>
inline constexpr StructShape kShape{kFields, std::size(kFields), (kFlags & kSkipUnknown) != 0,
                                    (kFlags & kDefaults) != 0, canonical_order(kFields)};

// The codec of a record declared by the field table kFields.
template <class S, const auto& kFields, uint8_t kFlags = kPlain>
constexpr TypedCodec<S> record(std::string_view expecting) {
  static_assert(fields_belong_to<S>(kFields), "every field of the table must be a member of S");
  return TypedCodec<S>{Codec{encode_struct, decode_struct, &kShape<S, kFields, kFlags>, expecting,
                             5, true}};
}

// ---------------------------------------------------------------------------------------------
// Unions over std::variant: a variant that carries nothing is its name as text; one that carries
// a payload is a one-entry map from its name to the payload.

struct Variant {
  std::string_view name;
  const Codec* payload;  // nullptr: the variant carries nothing
  size_t index;          // its alternative in the std::variant
};

struct UnionShape {
  const Variant* variants;
  size_t count;
  size_t (*index)(const void* value);
  const void* (*get)(const void* value);       // the current alternative
  void* (*select)(void* value, size_t index);  // makes alternative `index` current, default-built
};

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

St encode_union(const Codec& self, const void* v, std::string& out) {
  const auto& u = *static_cast<const UnionShape*>(self.shape);
  const Variant& var = u.variants[u.index(v)];
  if (var.payload == nullptr) {
    codec::put_text(out, var.name);
    return Unit{};
  }
  codec::put_map_head(out, 1);
  codec::put_text(out, var.name);
  return var.payload->encode(*var.payload, u.get(v), out);
}

St decode_union(const Codec& self, void* v, TableReader& r) {
  const auto& u = *static_cast<const UnionShape*>(self.shape);
  ZIRM_TRY(enter(r));
  bool map_form = false;
  auto name_at = [&u](size_t k) { return u.variants[k].name; };
  ZIRM_ASSIGN_OR_RETURN(size_t i, read_name(r, u.count, name_at, &map_form));
  const Variant& var = u.variants[i];
  void* payload = u.select(v, var.index);
  if (var.payload == nullptr) {
    if (map_form) return refuse_unit_map_form();
  } else if (!map_form && r.style == ReadStyle::Record) {
    return err(msg(std::string("invalid type: unit variant, expected ") +
                   (var.payload->is_struct ? "struct variant" : "newtype variant")));
  } else {
    // The journal reader takes the payload from the item after a bare name as well; in a
    // well-formed node that item is never a payload, so the bare form always fails there.
    ZIRM_TRY(var.payload->decode(*var.payload, payload, r));
  }
  leave(r);
  return Unit{};
}

template <class V, size_t N>
constexpr bool in_alternative_order(const Variant (&variants)[N]) {
  if (N != std::variant_size_v<V>) return false;
  for (size_t i = 0; i < N; ++i) {
    if (variants[i].index != i) return false;
  }
  return true;
}

// The published name lists and the tables agree.
template <size_t N>
constexpr bool same_names(const Variant (&variants)[N], const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (variants[i].name != names[i]) return false;
  }
  return true;
}

template <class V, const auto& kVariants>
constexpr TypedCodec<V> union_codec(std::string_view expecting) {
  static_assert(in_alternative_order<V>(kVariants),
                "the table lists every alternative of the union, in the union's order");
  return TypedCodec<V>{Codec{encode_union, decode_union, &kUnionShape<V, kVariants>, expecting, 5,
                             false}};
}

// =============================================================================================
// The tables.

constexpr auto kText = scalar<std::string>(encode_text, decode_text, "a string", 3);
constexpr auto kU64 = scalar<uint64_t>(encode_u64, decode_u64, "u64", 0);
constexpr auto kU32 = scalar<uint32_t>(encode_u32, decode_u32, "u32", 0);
constexpr auto kBool = scalar<bool>(encode_bool, decode_bool, "a boolean", 7);
constexpr auto kId = scalar<codec::ContentId>(encode_id<false>, decode_id<false>, "a CID", 6);
constexpr auto kRawId = scalar<codec::ContentId>(encode_id<true>, decode_id<true>, "a CID", 6);
constexpr auto kIdList = list_of(kId);
constexpr auto kIdSet = scalar<CidSet>(encode_id_set, decode_id_set, "a sequence", 4);
constexpr auto kTextSet =
    scalar<std::set<std::string>>(encode_text_set, decode_text_set, "a sequence", 4);
constexpr auto kJson = scalar<json::Value>(encode_json_codec, decode_json_codec, kAnyJson, 0);

constexpr NameList kVerdictNameList = names_of<Verdict>(frame::kVerdictNames);
constexpr auto kVerdict = enum_codec<Verdict, kVerdictNameList>();
constexpr NameList kRootKindNameList = names_of<frame::RootKind>(frame::kRootKindNames);
constexpr auto kRootKind = enum_codec<frame::RootKind, kRootKindNameList>();
constexpr NameList kReturnKindNameList = names_of<ToolReturnKind>(kToolReturnKindNames);
constexpr auto kReturnKind = enum_codec<ToolReturnKind, kReturnKindNameList>();
constexpr NameList kExecutionNameList = names_of<ExecutionClass>(kExecutionClassNames);
constexpr auto kExecution = enum_codec<ExecutionClass, kExecutionNameList>();
constexpr NameList kControlNameList = names_of<ControlOutcome>(kControlOutcomeNames);
constexpr auto kControl = enum_codec<ControlOutcome, kControlNameList>();
constexpr NameList kActionNameList = names_of<ChangeAction>(kChangeActionNames);
constexpr auto kAction = enum_codec<ChangeAction, kActionNameList>();
constexpr NameList kRefusalNameList = names_of<RefusalReason>(kRefusalReasonNames);
constexpr auto kRefusal = enum_codec<RefusalReason, kRefusalNameList>();
constexpr NameList kPinRoleNameList = names_of<PinRole>(kPinRoleNames);
constexpr TypedCodec<std::map<PinRole, codec::ContentId>> kPinMap{
    Codec{encode_name_map<PinRole>, decode_name_map<PinRole>, &kPinRoleNameList, "a map", 5,
          false}};

// --- Frame values read back from the store.

constexpr Field kSpanFields[] = {
    req<&Span::start>("start", kU64),
    req<&Span::end>("end", kU64),
};
constexpr auto kSpan = record<Span, kSpanFields>("struct Span");

constexpr Field kRootFields[] = {
    req<&frame::RootEvent::kind>("kind", kRootKind),
    req<&frame::RootEvent::content>("content", kRawId),
    req<&frame::RootEvent::seq>("seq", kU64),
};
constexpr auto kRoot = record<frame::RootEvent, kRootFields>("struct RootEvent");

constexpr NameList kUnitOpNameList = names_of<frame::UnitOp>(frame::kUnitOpNames);
constexpr auto kUnitOp = enum_codec<frame::UnitOp, kUnitOpNameList>();
constexpr Field kDerivationFields[] = {
    req<&frame::RawUnit::op>("op", kUnitOp),
    req<&frame::RawUnit::source>("source", kRawId),
    req<&frame::RawUnit::span>("span", kSpan),
    req<&frame::RawUnit::elided>("elided", kRawId),
    req<&frame::RawUnit::root>("root", kId),
};
constexpr auto kDerivation = record<frame::RawUnit, kDerivationFields>("struct Derivation");

// --- Settings.

constexpr Field kSettingsFields[] = {
    req<&SessionConfig::authority>("authority", kText),
    nullable<&SessionConfig::authority_context>("authority_context", kJson),
    req<&SessionConfig::max_catalog_entries>("max_catalog_entries", kU64),
    req<&SessionConfig::max_fetched_bytes>("max_fetched_bytes", kU64),
    req<&SessionConfig::max_dereferences>("max_dereferences", kU64),
    req<&SessionConfig::max_navigation_calls>("max_navigation_calls", kU64),
    req<&SessionConfig::max_retries>("max_retries", kU64),
    req<&SessionConfig::max_elapsed_ms>("max_elapsed_ms", kU64),
    req<&SessionConfig::max_history_nodes>("max_history_nodes", kU64),
    req<&SessionConfig::max_record_bytes>("max_record_bytes", kU64),
    req<&SessionConfig::max_slice_bytes>("max_slice_bytes", kU64),
    req<&SessionConfig::auxiliary>("auxiliary", kJson),
    req<&SessionConfig::hermetic>("hermetic", kBool),
    req<&SessionConfig::admitted_inputs>("admitted_inputs", kTextSet),
};
// A recorded settings map that lacks a setting reads it at its default; the writer always writes
// all fourteen, so the round trip refuses such a map all the same.
constexpr auto kSettings =
    record<SessionConfig, kSettingsFields, kDefaults>("struct SessionConfig");

// --- Projection, entry, pins and request records.

constexpr Field kEntryFields[] = {
    req<&Entry::event>("event", kId),
    req<&Entry::source>("source", kRawId),
    req<&Entry::role>("role", kText),
    req<&Entry::span>("span", kSpan),
};
constexpr auto kEntry = record<Entry, kEntryFields>("struct Entry");
constexpr auto kEntries = list_of(kEntry);

constexpr Field kProjectionFields[] = {
    req<&Projection::schema>("schema", kU32),
    req<&Projection::renderer>("renderer", kText),
    req<&Projection::field>("field", kText),
    req<&Projection::template_id>("template", kRawId),
    req<&Projection::entries>("entries", kEntries),
};
constexpr auto kProjection = record<Projection, kProjectionFields>("struct Projection");

constexpr Field kPinsFields[] = {
    req<&Pins::objective>("objective", kText),
    req<&Pins::entries>("entries", kPinMap),
};
constexpr auto kPins = record<Pins, kPinsFields>("struct Pins");

constexpr Field kRequestFields[] = {
    omittable<&RequestRecord::composition>("composition", kId),
    req<&RequestRecord::projection>("projection", kId),
    req<&RequestRecord::commitment>("commitment", kRawId),
    req<&RequestRecord::format>("format", kText),
};
constexpr auto kRequest = record<RequestRecord, kRequestFields>("struct RequestRecord");

// --- Catalog records.

constexpr Field kCatalogFields[] = {
    omittable<&Catalog::offered>("offered", kId),
    req<&Catalog::run>("run", kId),
    req<&Catalog::root>("root", kId),
    req<&Catalog::request>("request", kId),
    nullable<&Catalog::expected_head>("expected_head", kId),
    req<&Catalog::before>("before", kId),
    req<&Catalog::universe>("universe", kId),
    req<&Catalog::policy>("policy", kId),
    nullable<&Catalog::context_revision>("context_revision", kId),
    nullable<&Catalog::pin_revision>("pin_revision", kId),
    nullable<&Catalog::pins>("pins", kId),
    req<&Catalog::entries>("entries", kEntries),
};
constexpr auto kCatalog = record<Catalog, kCatalogFields>("struct Catalog");

constexpr Field kCardFields[] = {
    req<&Card::cid>("cid", kText),
    req<&Card::parked>("parked", kBool),
    req<&Card::required>("required", kBool),
    req<&Card::bytes>("bytes", kU64),
    req<&Card::preview>("preview", kText),
};
constexpr auto kCard = record<Card, kCardFields>("struct Card");
constexpr auto kCards = list_of(kCard);

constexpr Field kPageFields[] = {
    req<&Page::catalog>("catalog", kId),
    nullable<&Page::expected_head>("expected_head", kId),
    req<&Page::offset>("offset", kU64),
    nullable<&Page::next_offset>("next_offset", kU64),
    req<&Page::cards>("cards", kCards),
};
constexpr auto kPage = record<Page, kPageFields>("struct Page");

constexpr Field kActorFields[] = {
    req<&Actor::model>("model", kText),
    req<&Actor::harness>("harness", kText),
};
constexpr auto kActor = record<Actor, kActorFields>("struct Actor");

constexpr Field kPolicyFields[] = {
    req<&CatalogPolicy::max_bytes>("max_bytes", kU64),
};
constexpr auto kPolicy = record<CatalogPolicy, kPolicyFields>("struct CatalogPolicy");

// --- Proposal and decision records.

constexpr Field kChangeFields[] = {
    req<&Change::occurrence>("occurrence", kId),
    req<&Change::action>("action", kAction),
    req<&Change::reason>("reason", kText),
};
constexpr auto kChange = record<Change, kChangeFields>("struct Change");
constexpr auto kChanges = list_of(kChange);

constexpr Field kProposalFields[] = {
    nullable<&Proposal::expected_head>("expected_head", kId),
    req<&Proposal::changes>("changes", kChanges),
    nullable<&Proposal::inverse>("inverse", kId),
};
constexpr auto kProposal = record<Proposal, kProposalFields>("struct Proposal");

constexpr Field kQueuedFields[] = {
    req<&Queued::catalog>("catalog", kId),
    req<&Queued::actor>("actor", kActor),
    req<&Queued::proposal>("proposal", kProposal),
};
constexpr auto kQueued = record<Queued, kQueuedFields>("struct Queued");

constexpr Field kElisionFields[] = {
    req<&Elision::occurrence>("occurrence", kId),
    req<&Elision::unit>("unit", kId),
};
constexpr auto kElision = record<Elision, kElisionFields>("struct Elision");
constexpr auto kElisions = list_of(kElision);

constexpr Variant kOutcomeVariants[] = {
    bare<DecisionOutcome, Accepted>("Accepted"),
    alt<DecisionOutcome>("Refused", kRefusal),
};
constexpr auto kOutcome = union_codec<DecisionOutcome, kOutcomeVariants>("enum DecisionOutcome");

constexpr Field kDecisionFields[] = {
    omittable<&Decision::queued>("queued", kId),
    req<&Decision::version>("version", kU32),
    req<&Decision::run>("run", kId),
    req<&Decision::root>("root", kId),
    nullable<&Decision::expected_head>("expected_head", kId),
    req<&Decision::catalog>("catalog", kId),
    req<&Decision::proposal>("proposal", kId),
    req<&Decision::actor>("actor", kId),
    nullable<&Decision::objective_ref>("objective_ref", kText),
    nullable<&Decision::context_revision>("context_revision", kId),
    nullable<&Decision::pin_revision>("pin_revision", kId),
    nullable<&Decision::pins>("pins", kId),
    req<&Decision::policy>("policy", kId),
    req<&Decision::before>("before", kId),
    nullable<&Decision::after>("after", kId),
    req<&Decision::outcome>("outcome", kOutcome),
    req<&Decision::elisions>("elisions", kElisions),
    req<&Decision::bytes>("bytes", kU64),
};
constexpr auto kDecision = record<Decision, kDecisionFields>("struct Decision");

constexpr Field kSubmissionFields[] = {
    omittable<&Submission::queued>("queued", kId),
    req<&Submission::catalog>("catalog", kId),
    req<&Submission::actor>("actor", kId),
    req<&Submission::proposal>("proposal", kProposal),
};
constexpr auto kSubmission = record<Submission, kSubmissionFields>("struct Submission");

// --- Retrieval receipts.

constexpr Field kRetrievalPartFields[] = {
    req<&RetrievalPart::source>("source", kId),
    req<&RetrievalPart::span>("span", kSpan),
    req<&RetrievalPart::event>("event", kId),
};
constexpr auto kRetrievalPart = record<RetrievalPart, kRetrievalPartFields>("struct RetrievalPart");
constexpr auto kRetrievalParts = list_of(kRetrievalPart);

constexpr Field kRetrievalBodyFields[] = {
    req<&RetrievalBody::pointer>("pointer", kId),
    req<&RetrievalBody::span>("span", kSpan),
    req<&RetrievalBody::total>("total", kU64),
    req<&RetrievalBody::payload>("payload", kRawId),
    req<&RetrievalBody::parts>("parts", kRetrievalParts),
};
constexpr auto kRetrievalBody = record<RetrievalBody, kRetrievalBodyFields>("struct RetrievalBody");

constexpr Field kRetrievalNodeFields[] = {
    req<&RetrievalNode::payload>("payload", kRetrievalBody),
    req<&RetrievalNode::parents>("parents", kIdSet),
};
constexpr auto kRetrievalNode =
    record<RetrievalNode, kRetrievalNodeFields, kSkipUnknown>("struct MerkleNode");

// --- The tool-call change.

using change::Closed;
using change::Delivered;
using change::Resolved;
using change::Returned;
using change::Sources;
using change::Started;

constexpr Field kReturnedFields[] = {
    req<&Returned::event>("event", kId),
    req<&Returned::sources>("sources", kIdList),
    req<&Returned::kind>("kind", kReturnKind),
    omittable<&Returned::execution>("execution", kExecution),
};
constexpr Field kSourcesFields[] = {req<&Sources::sources>("sources", kIdList)};
constexpr Field kDeliveredFields[] = {req<&Delivered::event>("event", kId)};
constexpr Field kResolvedFields[] = {req<&Resolved::event>("event", kId)};
constexpr Field kClosedFields[] = {
    req<&Closed::event>("event", kId),
    req<&Closed::reason>("reason", kText),
};

constexpr auto kReturned = record<Returned, kReturnedFields>("struct variant returned");
constexpr auto kSourcesChange = record<Sources, kSourcesFields>("struct variant sources");
constexpr auto kDelivered = record<Delivered, kDeliveredFields>("struct variant delivered");
constexpr auto kResolved = record<Resolved, kResolvedFields>("struct variant resolved");
constexpr auto kClosed = record<Closed, kClosedFields>("struct variant closed");

constexpr Variant kChangeVariants[] = {
    bare<ToolCallChange, Started>("started"),
    alt<ToolCallChange>("returned", kReturned),
    alt<ToolCallChange>("sources", kSourcesChange),
    alt<ToolCallChange>("delivered", kDelivered),
    alt<ToolCallChange>("resolved", kResolved),
    alt<ToolCallChange>("closed", kClosed),
};
constexpr auto kToolCallChange =
    union_codec<ToolCallChange, kChangeVariants>("enum ToolCallChange");
static_assert(same_names(kChangeVariants, kToolCallChangeNames));

// --- The journal record kinds: one table per kind, then the union of all twenty-five.

namespace k = kinds;

constexpr Field kCompositionQueuedFields[] = {req<&k::CompositionQueued::queued>("queued", kId)};
constexpr Field kCompositionPageFields[] = {req<&k::CompositionPage::page>("page", kId)};
constexpr Field kCompositionCatalogFields[] = {
    req<&k::CompositionCatalog::catalog>("catalog", kId)};
constexpr Field kCompositionProposedFields[] = {req<&k::CompositionProposed::event>("event", kId)};
constexpr Field kCompositionFields[] = {req<&k::Composition::decision>("decision", kId)};
constexpr Field kSemanticPinsFields[] = {req<&k::SemanticPins::pins>("pins", kPins)};
constexpr Field kRunFields[] = {
    req<&k::Run::schema>("schema", kU32),
    req<&k::Run::config>("config", kSettings),
    req<&k::Run::root>("root", kId),
};
constexpr Field kObservationFields[] = {req<&k::Observation::event>("event", kId)};
constexpr Field kToolOutputFields[] = {
    req<&k::ToolOutput::event>("event", kId),
    req<&k::ToolOutput::name>("name", kText),
};
constexpr Field kToolBatchFields[] = {
    req<&k::ToolBatch::reply>("reply", kId),
    req<&k::ToolBatch::invocations>("invocations", kIdList),
    req<&k::ToolBatch::entries>("entries", kIdList),
};
constexpr Field kToolCallFields[] = {
    req<&k::ToolCall::invocation>("invocation", kId),
    req<&k::ToolCall::change>("change", kToolCallChange),
};
constexpr Field kReplyFields[] = {
    req<&k::Reply::event>("event", kId),
    req<&k::Reply::request>("request", kId),
};
constexpr Field kModelMessageFields[] = {
    req<&k::ModelMessage::event>("event", kId),
    req<&k::ModelMessage::reply>("reply", kId),
};
constexpr Field kVerdictFields[] = {
    req<&k::VerdictRecord::event>("event", kId),
    req<&k::VerdictRecord::reply>("reply", kId),
    req<&k::VerdictRecord::verdict>("verdict", kVerdict),
};
constexpr Field kFailureFields[] = {
    req<&k::Failure::event>("event", kId),
    req<&k::Failure::reply>("reply", kId),
};
constexpr Field kInterventionFields[] = {req<&k::Intervention::event>("event", kId)};
constexpr Field kRequestInterventionFields[] = {
    req<&k::RequestIntervention::request>("request", kId),
    req<&k::RequestIntervention::event>("event", kId),
};
constexpr Field kUnitFields[] = {req<&k::UnitMinted::unit>("unit", kId)};
constexpr Field kPacketFields[] = {
    req<&k::Packet::packet>("packet", kId),
    req<&k::Packet::events>("events", kIdList),
};
constexpr Field kProjectionRecordedFields[] = {
    req<&k::ProjectionRecorded::projection>("projection", kId)};
constexpr Field kRequestRecordedFields[] = {req<&k::RequestRecorded::request>("request", kId)};
constexpr Field kResumeFields[] = {
    req<&k::Resume::starting>("starting", kId),
    req<&k::Resume::authority>("authority", kText),
};
constexpr Field kTranscriptFields[] = {req<&k::Transcript::entries>("entries", kIdList)};
constexpr Field kOutcomeFields[] = {
    req<&k::Outcome::event>("event", kId),
    req<&k::Outcome::reply>("reply", kId),
    req<&k::Outcome::control>("control", kControl),
};
constexpr Field kRetrievalFields[] = {req<&k::RetrievalReceipt::receipt>("receipt", kId)};

// The body codec of a journal record kind.
template <class S, const auto& kFields>
inline constexpr TypedCodec<S> kBody = record<S, kFields>("struct body");

constexpr Variant kJournalVariants[] = {
    alt<JournalRecord>("composition_queued", kBody<k::CompositionQueued, kCompositionQueuedFields>),
    alt<JournalRecord>("composition_page", kBody<k::CompositionPage, kCompositionPageFields>),
    alt<JournalRecord>("composition_catalog",
                       kBody<k::CompositionCatalog, kCompositionCatalogFields>),
    alt<JournalRecord>("composition_proposed",
                       kBody<k::CompositionProposed, kCompositionProposedFields>),
    alt<JournalRecord>("composition", kBody<k::Composition, kCompositionFields>),
    alt<JournalRecord>("semantic_pins", kBody<k::SemanticPins, kSemanticPinsFields>),
    alt<JournalRecord>("run", kBody<k::Run, kRunFields>),
    alt<JournalRecord>("observation", kBody<k::Observation, kObservationFields>),
    alt<JournalRecord>("tool_output", kBody<k::ToolOutput, kToolOutputFields>),
    alt<JournalRecord>("tool_batch", kBody<k::ToolBatch, kToolBatchFields>),
    alt<JournalRecord>("tool_call", kBody<k::ToolCall, kToolCallFields>),
    alt<JournalRecord>("reply", kBody<k::Reply, kReplyFields>),
    alt<JournalRecord>("model_message", kBody<k::ModelMessage, kModelMessageFields>),
    alt<JournalRecord>("verdict", kBody<k::VerdictRecord, kVerdictFields>),
    alt<JournalRecord>("failure", kBody<k::Failure, kFailureFields>),
    alt<JournalRecord>("intervention", kBody<k::Intervention, kInterventionFields>),
    alt<JournalRecord>("request_intervention",
                       kBody<k::RequestIntervention, kRequestInterventionFields>),
    alt<JournalRecord>("unit", kBody<k::UnitMinted, kUnitFields>),
    alt<JournalRecord>("packet", kBody<k::Packet, kPacketFields>),
    alt<JournalRecord>("projection", kBody<k::ProjectionRecorded, kProjectionRecordedFields>),
    alt<JournalRecord>("request", kBody<k::RequestRecorded, kRequestRecordedFields>),
    alt<JournalRecord>("resume", kBody<k::Resume, kResumeFields>),
    alt<JournalRecord>("transcript", kBody<k::Transcript, kTranscriptFields>),
    alt<JournalRecord>("outcome", kBody<k::Outcome, kOutcomeFields>),
    alt<JournalRecord>("retrieval", kBody<k::RetrievalReceipt, kRetrievalFields>),
};
constexpr auto kJournalRecord = union_codec<JournalRecord, kJournalVariants>("enum JournalRecord");

static_assert(same_names(kJournalVariants, kJournalKindNames));

constexpr Field kJournalNodeFields[] = {
    req<&JournalNode::payload>("payload", kJournalRecord),
    req<&JournalNode::parents>("parents", kIdSet),
};
constexpr auto kJournalNode =
    record<JournalNode, kJournalNodeFields, kSkipUnknown>("struct MerkleNode");

}  // namespace

// ---------------------------------------------------------------------------------------------

const Codec& codec_of(Of<JournalNode>) { return kJournalNode.c; }
const Codec& codec_of(Of<RetrievalNode>) { return kRetrievalNode.c; }
const Codec& codec_of(Of<frame::RootEvent>) { return kRoot.c; }
const Codec& codec_of(Of<frame::RawUnit>) { return kDerivation.c; }
const Codec& codec_of(Of<Projection>) { return kProjection.c; }
const Codec& codec_of(Of<Pins>) { return kPins.c; }
const Codec& codec_of(Of<RequestRecord>) { return kRequest.c; }
const Codec& codec_of(Of<Catalog>) { return kCatalog.c; }
const Codec& codec_of(Of<Page>) { return kPage.c; }
const Codec& codec_of(Of<Actor>) { return kActor.c; }
const Codec& codec_of(Of<CatalogPolicy>) { return kPolicy.c; }
const Codec& codec_of(Of<Queued>) { return kQueued.c; }
const Codec& codec_of(Of<Decision>) { return kDecision.c; }
const Codec& codec_of(Of<Submission>) { return kSubmission.c; }
const Codec& codec_of(Of<Proposal>) { return kProposal.c; }
const Codec& codec_of(Of<SessionConfig>) { return kSettings.c; }

Status<std::string> encode_erased(const Codec& c, const void* value, std::string& out) {
  auto s = c.encode(c, value, out);
  if (!s.ok()) return err(msg(s.error()));
  return Unit{};
}

Status<std::string> decode_erased(const Codec& c, void* value, std::string_view bytes,
                                  ReadStyle style, size_t* consumed) {
  TableReader r{CborCursor(bytes), style, codec::kDepthBudget};
  ZIRM_TRY(c.decode(c, value, r));
  *consumed = r.c.position();
  return Unit{};
}

}  // namespace zirm::journal
