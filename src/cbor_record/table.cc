/*
 * Implements the codecs that declare.h builds tables for: the scalar codecs, and the readers and
 * writers of enumerations, name maps, lists, records and unions. Writers append DAG-CBOR to a
 * string through the codec::put_* helpers and recurse into nested codecs reached through
 * `self.shape` (a NameList, an element Codec, a StructShape or a UnionShape). Readers share one
 * TableReader per decode, created by decode_erased with a fresh depth budget, and consume exactly
 * one item from its cursor. Failures travel as plain text, worded by the reader's ReadStyle, and
 * every nesting level is taken with enter and given back with leave only on success.
 */
#include "cbor_record/table.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "cbor_record/declare.h"
#include "codec/cbor.h"
#include "codec/cbor_cursor.h"
#include "common/function_ref.h"
#include "common/text.h"

namespace zirm::cbor_record {

using codec::CborCursor;

// The reader's state for one decode: the cursor, the wording of type errors, and the nesting
// levels left. Every map, array, union value and JSON item takes one level while it is read.
struct TableReader {
  // The read position in the input; readers rewind it with seek to the start of an item when they
  // need to report on that item's first byte.
  CborCursor c;
  // Picks the wording of failures: Journal yields Mismatch/TypeMismatch texts from the raw initial
  // byte, the others the "invalid type" wording; Frame alone also accepts null as the value of a
  // unit variant's one-entry map.
  ReadStyle style;
  // Levels left, starting at codec::kDepthBudget; enter fails with DepthLimit once it reaches
  // zero.
  int depth;
};

namespace {

using Fail = std::string;
using St = Status<Fail>;
// Results of the reading primitives: a value or the failure text.
template <class T>
using R = Result<T, Fail>;

// ---------------------------------------------------------------------------------------------
// Failure texts.

constexpr std::string_view kStructValueFailure = "Struct value cannot be serialized.";

// Every plain-language failure passes through the cursor's message form so engine and cursor texts
// share it.
Fail msg(std::string_view m) { return CborCursor::msg(m); }

// Only the low byte of the value is shown: a tag number of 300 reports as "byte: 44" (300 & 0xff).
Fail type_mismatch(std::string_view name, uint64_t byte) {
  std::string s = "TypeMismatch { name: ";
  append_debug_quoted(name, s);
  s += ", byte: ";
  append_u64(byte & 0xff, s);
  s += " }";
  return s;
}

// Both numbers appear in decimal, e.g. a text head 0x63 met where an unsigned was expected gives
// "Mismatch { expect_major: 0, byte: 99 }".
Fail major_mismatch(uint8_t major, uint8_t byte) {
  return "Mismatch { expect_major: " + u64_text(major) + ", byte: " + u64_text(byte) + " }";
}

// Gathers every candidate name through `name_at`, giving e.g. "unknown variant `x`, expected ..."
// with the list formatted by expected_names.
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

// Gives e.g. "missing field `id`" or "duplicate field `id`".
Fail field_message(std::string_view what, std::string_view field) {
  std::string m(what);
  m += " field `";
  m.append(field);
  m += "`";
  return msg(m);
}

// ---------------------------------------------------------------------------------------------
// Reading primitives.

// The engine carries its failures as decode texts until decode_typed makes the one Decode error
// of them, so the cursor's Decode errors join them as their text.
template <class T>
R<T> text_of(codec::CodecResult<T> r) {
  // Only the detail text of the cursor's error is kept.
  if (!r.ok()) return err(std::move(r).error().detail);
  return std::move(r).value();
}

// Taken before an item is read, so input nested deeper than the budget fails before recursing
// further; failing paths skip leave because the whole decode is abandoned.
St enter(TableReader& r) {
  if (r.depth == 0) return err(Fail("DepthLimit"));
  --r.depth;
  return Unit{};
}
void leave(TableReader& r) { ++r.depth; }

// The item at `start` is not what `c` reads.
Fail wrong_type(TableReader& r, size_t start, std::string_view expecting, uint8_t major) {
  // Rewinds so Journal can peek the item's initial byte and the other styles can describe and skip
  // the whole item.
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
  // Remembered before the head is consumed so a mismatch can be reported from the item's first
  // byte.
  size_t start = r.c.position();
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
  if (h.major != major) return err(wrong_type(r, start, expecting, major));
  return h;
}

// The view points into the input bytes; callers that keep the text copy it.
R<std::string_view> read_text(TableReader& r, std::string_view expecting = "a string") {
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, expecting, 3));
  return text_of(r.c.take(h.arg));
}

// `max` bounds the value only outside the Journal style; Journal checks the form alone.
R<uint64_t> read_uint(TableReader& r, std::string_view width, uint64_t max) {
  size_t start = r.c.position();
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
  if (r.style == ReadStyle::Journal) {
    // A 32-bit field takes at most a four-byte argument, whatever the value.
    if (h.major != 0 || (max <= UINT32_MAX && (h.initial & 0x1f) == 27)) {
      return err(major_mismatch(0, h.initial));
    }
    return h.arg;
  }
  if (h.major == 0) {
    if (h.arg > max) {
      return err(
          msg("invalid value: integer `" + u64_text(h.arg) + "`, expected " + std::string(width)));
    }
    return h.arg;
  }
  if (h.major == 1) {
    // A negative integer holds -1-arg, so arg 4 prints "-5"; arg UINT64_MAX would overflow the +1,
    // hence the literal for 2^64.
    std::string v = h.arg == UINT64_MAX ? "18446744073709551616" : u64_text(h.arg + 1);
    return err(msg("invalid value: integer `-" + v + "`, expected " + std::string(width)));
  }
  // Any other major type is reported against the expected width.
  return err(wrong_type(r, start, width, 0));
}

// `raw` chooses which profile check the identifier must pass: raw or structured.
R<codec::ContentId> read_id(TableReader& r, bool raw) {
  if (r.style == ReadStyle::Journal) {
    // The tag header is examined before the tag: a header whose low six bits reach 28 (among
    // them null and every text) is a mismatch, any other non-tag item a tag mismatch.
    int b = r.c.peek();
    if (b < 0) return err(Fail("Eof"));
    // Examples: null 0xf6 has low bits 54 and any text 0x60..0x7f at least 32, so both land here
    // rather than as tag mismatches.
    if ((b & 0x3f) >= 28) return err(major_mismatch(6, static_cast<uint8_t>(b)));
    // Here the reported byte is the low six bits, not the whole initial byte.
    if ((b >> 5) != 6) return err(type_mismatch("CBOR tag", static_cast<uint64_t>(b & 0x3f)));
    size_t start = r.c.position();
    ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
    // Only tag 42 marks a link; any other tag number is a tag mismatch.
    if (h.arg != 42) return err(type_mismatch("CBOR tag", h.arg));
    // Rewinds so link() reads the tag header again along with the identifier.
    r.c.seek(start);
  }
  ZIRM_ASSIGN_OR_RETURN(codec::ContentId id, text_of(r.c.link()));
  auto checked = raw ? codec::check_raw_cid(id) : codec::check_structured_cid(id);
  if (!checked.ok()) return err(msg(checked.error().display()));
  return id;
}

// read_id into *out. A link of the plain form passes every header test of read_id as it stands,
// so only its profile is left to check; it is read in place.
St read_id_into(TableReader& r, bool raw, codec::ContentId* out) {
  // Fast path: plain_link decodes the identifier straight into *out when the link has the plain
  // form.
  if (r.c.plain_link(out)) {
    // A BLAKE3 hash with the expected codec already satisfies the profile, so nothing more is
    // checked.
    if (out->hash_code == codec::kHashBlake3 &&
        out->codec == (raw ? codec::kCodecRaw : codec::kCodecDagCbor)) {
      return Unit{};
    }
    // Any other hash or codec is handed to the profile check to obtain its failure text.
    auto checked = raw ? codec::check_raw_cid(*out) : codec::check_structured_cid(*out);
    return err(msg(checked.error().display()));
  }
  // Links not in the plain form take the full read_id path, including the Journal header tests.
  ZIRM_ASSIGN_OR_RETURN(*out, read_id(r, raw));
  return Unit{};
}

// The name of a union or enumeration value: a text (the bare name), or a one-entry map whose key
// is the name, in which case *map_form is set and the cursor stands at the entry's value.
R<size_t> read_name(TableReader& r, size_t count, FunctionRef<std::string_view(size_t)> name_at,
                    bool* map_form) {
  // A negative peek means the input has ended.
  int b = r.c.peek();
  if (b < 0) return err(Fail("Eof"));
  *map_form = false;
  // 0xa1 is a map head of exactly one entry; it is consumed so the cursor stands at the key.
  if (b == 0xa1) {
    (void)r.c.head();
    *map_form = true;
  } else if ((b >> 5) != 3) {
    // Maps of any other size land here too, e.g. 0xa2 gives "TypeMismatch { name: \"enum\", byte:
    // 162 }".
    return err(type_mismatch("enum", static_cast<uint64_t>(b)));
  }
  ZIRM_ASSIGN_OR_RETURN(std::string_view name, read_text(r));
  // The result is the name's position in the list, found by linear search; the first equal name
  // wins.
  for (size_t i = 0; i < count; ++i) {
    if (name_at(i) == name) return i;
  }
  return err(names_message("variant", name, count, name_at));
}

// A variant that carries nothing is written as its bare name, never as a one-entry map. Reading
// the map's value as if it were a payload would leave the reader out of step with the writer, so
// the map form is refused where it is met. The Frame style reads the null it maps to instead.
St read_unit_payload(TableReader& r) {
  // Only the Frame style accepts the map form of a unit variant.
  if (r.style != ReadStyle::Frame) return err(msg("invalid type: map, expected unit variant"));
  // Its value must be null (0xf6); anything else is described and skipped for the message.
  if (r.c.peek() != 0xf6) return err(CborCursor::invalid_type(r.c.describe_and_skip(), "unit"));
  (void)r.c.head();
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Scalars.

template <class X>
constexpr TypedCodec<X> scalar(Codec::Encode e, Codec::Decode d, std::string_view expecting,
                               uint8_t major) {
  // Scalars have no shape; `major` is the CBOR major type the value is written as.
  return TypedCodec<X>{Codec{e, d, nullptr, expecting, major, false}};
}

St encode_text(const Codec&, const void* v, std::string& out) {
  codec::put_text(out, *static_cast<const std::string*>(v));
  return Unit{};
}
St decode_text(const Codec&, void* v, TableReader& r) {
  // Copies the view out of the input before the buffer can go away.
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
  // The u32 is widened and written as an unsigned integer.
  codec::put_u64(out, *static_cast<const uint32_t*>(v));
  return Unit{};
}
St decode_u32(const Codec&, void* v, TableReader& r) {
  // The narrowing below keeps the value exactly, since read_uint never returns more than 32 bits
  // for this width.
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
  // 0xf4 is false and 0xf5 true; checked before end of input since a negative peek matches
  // neither.
  if (b == 0xf4 || b == 0xf5) {
    (void)r.c.head();
    *static_cast<bool*>(v) = b == 0xf5;
    return Unit{};
  }
  if (b < 0) return err(Fail("Eof"));
  // The Journal text carries the whole initial byte.
  if (r.style == ReadStyle::Journal) return err(type_mismatch("bool", static_cast<uint64_t>(b)));
  return err(CborCursor::invalid_type(r.c.describe_and_skip(), "a boolean"));
}

template <bool kRaw>
St encode_id(const Codec&, const void* v, std::string& out) {
  // Raw and structured identifiers are written alike; kRaw matters only when reading.
  codec::put_link(out, *static_cast<const codec::ContentId*>(v));
  return Unit{};
}
template <bool kRaw>
St decode_id(const Codec&, void* v, TableReader& r) {
  return read_id_into(r, kRaw, static_cast<codec::ContentId*>(v));
}

// kIdSet's writer: ascending without repeats whatever the order held.
St encode_id_set(const Codec&, const void* v, std::string& out) {
  const auto& ids = *static_cast<const codec::CidSet*>(v);
  auto ascending = [](const codec::CidSet& s) {
    // Strictly ascending, so a repeat fails the test as an out-of-order pair does.
    for (size_t i = 1; i < s.size(); ++i) {
      if (!(s[i - 1] < s[i])) return false;
    }
    return true;
  };
  const codec::CidSet* set = &ids;
  codec::CidSet sorted;
  // Only an unordered or repeating set is rebuilt: held {b, a, a} is written as the array [a, b].
  if (!ascending(ids)) {
    sorted = codec::make_cid_set(ids);
    set = &sorted;
  }
  codec::put_array_head(out, set->size());
  for (const auto& id : *set) codec::put_link(out, id);
  return Unit{};
}
St decode_id_set(const Codec& self, void* v, TableReader& r) {
  // Shared by kIdSet and kIdSetAsHeld; every item must be a structured identifier.
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 4));
  std::vector<codec::ContentId> ids;
  // Items are added one at a time rather than reserving the claimed count.
  for (uint64_t k = 0; k < h.arg; ++k) ZIRM_TRY(read_id_into(r, false, &ids.emplace_back()));
  *static_cast<codec::CidSet*>(v) = codec::make_cid_set(std::move(ids));
  leave(r);
  return Unit{};
}

// A set of texts: written in ascending byte order, read with repeats kept once.
St encode_text_set(const Codec&, const void* v, std::string& out) {
  // std::set already iterates in ascending byte order without repeats.
  const auto& set = *static_cast<const std::set<std::string>*>(v);
  codec::put_array_head(out, set.size());
  for (const auto& s : set) codec::put_text(out, s);
  return Unit{};
}
St decode_text_set(const Codec& self, void* v, TableReader& r) {
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 4));
  auto& set = *static_cast<std::set<std::string>*>(v);
  // Cleared first so nothing from the earlier value survives; emplace keeps a repeated text once.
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
  // Each array or object level spends one unit; running out fails the whole write.
  if (depth == 0) return false;
  switch (v.kind()) {
    case json::Value::Kind::Null:
      codec::put_null(out);
      return true;
    case json::Value::Kind::Bool:
      codec::put_bool(out, v.as_bool());
      return true;
    case json::Value::Kind::U64:
      codec::put_u64(out, v.as_u64());
      return true;
    case json::Value::Kind::I64: {
      // -1 - n for a negative n, which cannot overflow.
      codec::put_head(out, 1, static_cast<uint64_t>(-(v.as_i64() + 1)));
      return true;
    }
    case json::Value::Kind::F64:
      // Infinities and NaN have no JSON counterpart and fail the write.
      if (!std::isfinite(v.as_f64())) return false;
      codec::put_f64(out, v.as_f64());
      return true;
    case json::Value::Kind::String:
      codec::put_text(out, v.as_string());
      return true;
    case json::Value::Kind::Array:
      codec::put_array_head(out, v.as_array().size());
      for (const auto& e : v.as_array()) {
        if (!encode_json(e, out, depth - 1)) return false;
      }
      return true;
    case json::Value::Kind::Object: {
      // Members are ordered by canonical_less through pointers, so "zz" precedes "abc" (shorter
      // first).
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

// Reads one item of any kind, recursing for arrays and maps; each call takes one level.
St decode_json_item(TableReader& r, json::Value& out) {
  ZIRM_TRY(enter(r));
  size_t start = r.c.position();
  int b = r.c.peek();
  if (b < 0) return err(Fail("Eof"));
  // Dispatches on the major type in the top three bits.
  switch (b >> 5) {
    case 0: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
      out = json::Value(h.arg);
      break;
    }
    case 1: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
      // A larger argument would mean a value below INT64_MIN; arg INT64_MAX still gives exactly
      // INT64_MIN.
      if (h.arg > static_cast<uint64_t>(INT64_MAX)) return err(msg("JSON number out of range"));
      out = json::Value(-static_cast<int64_t>(h.arg) - 1);
      break;
    }
    // Byte strings have no JSON counterpart.
    case 2:
      return err(CborCursor::invalid_type(r.c.describe_and_skip(), kAnyJson));
    case 3: {
      ZIRM_ASSIGN_OR_RETURN(std::string_view t, read_text(r));
      out = json::Value(std::string(t));
      break;
    }
    // Each element is appended, then read in place by the recursive call.
    case 4: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
      out = json::Value(json::Array{});
      auto& array = out.as_array();
      for (uint64_t k = 0; k < h.arg; ++k) {
        array.emplace_back();
        ZIRM_TRY(decode_json_item(r, array.back()));
      }
      break;
    }
    case 5: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
      out = json::Value(json::Object{});
      auto& object = out.as_object();
      // Keys must be text; a repeated key keeps its later value.
      for (uint64_t k = 0; k < h.arg; ++k) {
        ZIRM_ASSIGN_OR_RETURN(std::string_view key, read_text(r));
        json::Value member;
        ZIRM_TRY(decode_json_item(r, member));
        object.insert_or_assign(std::string(key), std::move(member));
      }
      break;
    }
    // A link (tag 42) is described as an invalid type; any other tag is a tag mismatch.
    case 6: {
      ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
      if (h.arg != 42) return err(type_mismatch("CBOR tag", h.arg));
      r.c.seek(start);
      return err(CborCursor::invalid_type(r.c.describe_and_skip(), kAnyJson));
    }
    default:
      // Simple values and floats are recognised by their exact initial byte.
      switch (b) {
        case 0xf4:
        case 0xf5:
          (void)r.c.head();
          out = json::Value(b == 0xf5);
          break;
        case 0xf6:
          (void)r.c.head();
          out = json::Value();
          break;
        case 0xfa:
        case 0xfb: {
          ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, text_of(r.c.head()));
          double d;
          // A single-precision float is widened to double; the argument holds the raw bits.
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
          // Everything else, half-precision floats among them, is refused with the initial byte.
          return err("Unsupported { byte: " + u64_text(static_cast<uint64_t>(b)) + " }");
      }
  }
  // Given back only on success.
  leave(r);
  return Unit{};
}

St encode_json_codec(const Codec&, const void* v, std::string& out) {
  // The same depth budget that limits reading bounds the write.
  if (!encode_json(*static_cast<const json::Value*>(v), out, codec::kDepthBudget)) {
    return err(Fail(kStructValueFailure));
  }
  return Unit{};
}
St decode_json_codec(const Codec&, void* v, TableReader& r) {
  return decode_json_item(r, *static_cast<json::Value*>(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The scalar codecs.

constexpr TypedCodec<std::string> kText =
    scalar<std::string>(encode_text, decode_text, "a string", 3);
constexpr TypedCodec<uint64_t> kU64 = scalar<uint64_t>(encode_u64, decode_u64, "u64", 0);
constexpr TypedCodec<uint32_t> kU32 = scalar<uint32_t>(encode_u32, decode_u32, "u32", 0);
constexpr TypedCodec<bool> kBool = scalar<bool>(encode_bool, decode_bool, "a boolean", 7);
constexpr TypedCodec<codec::ContentId> kId =
    scalar<codec::ContentId>(encode_id<false>, decode_id<false>, "a CID", 6);
constexpr TypedCodec<codec::ContentId> kRawId =
    scalar<codec::ContentId>(encode_id<true>, decode_id<true>, "a CID", 6);
// Identifiers in the order held, each read as a structured identifier.
constexpr TypedCodec<std::vector<codec::ContentId>> kIdList = list_of(kId);
constexpr TypedCodec<codec::CidSet> kIdSet =
    scalar<codec::CidSet>(encode_id_set, decode_id_set, "a sequence", 4);
// Writes as held through the list writer over kId, yet reads through decode_id_set, so a read
// value comes back sorted and without repeats.
constexpr TypedCodec<codec::CidSet> kIdSetAsHeld{
    Codec{encode_list<codec::ContentId>, decode_id_set, &kId.c, "a sequence", 4, false}};
constexpr TypedCodec<std::set<std::string>> kTextSet =
    scalar<std::set<std::string>>(encode_text_set, decode_text_set, "a sequence", 4);
constexpr TypedCodec<json::Value> kJson =
    scalar<json::Value>(encode_json_codec, decode_json_codec, kAnyJson, 0);

// ---------------------------------------------------------------------------------------------
// Enumerations without data.

Status<std::string> encode_enum(const Codec& self, const void* v, std::string& out) {
  // The enumerator's number indexes the name list, so it must be below the list's count.
  const auto& n = *static_cast<const NameList*>(self.shape);
  codec::put_text(out, n.names[n.get(v)]);
  return Unit{};
}

// The map form of a name is accepted only where read_unit_payload allows it.
Status<std::string> decode_enum(const Codec& self, void* v, TableReader& r) {
  const auto& n = *static_cast<const NameList*>(self.shape);
  ZIRM_TRY(enter(r));
  bool map_form = false;
  auto name_at = [&n](size_t k) { return n.names[k]; };
  ZIRM_ASSIGN_OR_RETURN(size_t i, read_name(r, n.count, name_at, &map_form));
  if (map_form) ZIRM_TRY(read_unit_payload(r));
  n.set(v, static_cast<uint8_t>(i));
  leave(r);
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Maps keyed by an enumeration's names, and lists.

Status<std::string> decode_name_entries(const Codec& self, TableReader& r,
                                        FunctionRef<void(size_t, const codec::ContentId&)> put) {
  // Each entry costs nothing beyond the map's own level.
  const auto& n = *static_cast<const NameList*>(self.shape);
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 5));
  for (uint64_t k = 0; k < h.arg; ++k) {
    // Each key names a value of the enumeration.
    int b = r.c.peek();
    // A non-text key is refused here, before read_name could take a one-entry map head as a
    // map-form name.
    if (b >= 0 && (b >> 5) != 3) return err(type_mismatch("enum", static_cast<uint64_t>(b)));
    bool map_form = false;
    auto name_at = [&n](size_t j) { return n.names[j]; };
    ZIRM_ASSIGN_OR_RETURN(size_t i, read_name(r, n.count, name_at, &map_form));
    // Goes through read_id, not the plain-link fast path, so Journal header tests apply to every
    // value.
    ZIRM_ASSIGN_OR_RETURN(codec::ContentId id, read_id(r, false));
    put(i, id);
  }
  leave(r);
  return Unit{};
}

Status<std::string> decode_items(const Codec& self, TableReader& r, FunctionRef<void*()> append) {
  // The list's shape is the element codec.
  const Codec& elem = *static_cast<const Codec*>(self.shape);
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 4));
  // append runs before each decode, so a failed item leaves a default element at the list's end.
  for (uint64_t k = 0; k < h.arg; ++k) ZIRM_TRY(elem.decode(elem, append(), r));
  leave(r);
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Records.

Status<std::string> encode_struct(const Codec& self, const void* v, std::string& out) {
  // Writes one map: a key then a value per written field, keys in the precomputed canonical order.
  const auto& s = *static_cast<const StructShape*>(self.shape);
  // `values` is indexed by field, `order` lists the fields actually written.
  const void* values[kMaxFields];
  uint8_t order[kMaxFields];
  size_t n = 0;
  // Entries in canonical order; keys are distinct, so ordering the keys orders the entries.
  for (size_t k = 0; k < s.count; ++k) {
    const size_t i = s.order[k];
    values[i] = s.fields[i].get(v);
    // A null from get marks an unset optional; with Writing::WhenSet it is left out and the map
    // head counts one fewer.
    if (values[i] == nullptr && s.fields[i].write_when == fields::Writing::WhenSet) continue;
    order[n++] = static_cast<uint8_t>(i);
  }
  codec::put_map_head(out, n);
  for (size_t k = 0; k < n; ++k) {
    const Field& f = s.fields[order[k]];
    codec::put_text(out, f.name);
    // An unset optional with Writing::Always is written as null.
    if (values[order[k]] == nullptr) {
      codec::put_null(out);
    } else if (!f.kind->encode(*f.kind, values[order[k]], out).ok()) {
      // Whatever failed below a field is reported as the field's value.
      return err(Fail(kStructValueFailure));
    }
  }
  return Unit{};
}

Status<std::string> decode_struct(const Codec& self, void* v, TableReader& r) {
  // Fields absent from the input are never touched, so they keep whatever the value held before
  // the call.
  const auto& s = *static_cast<const StructShape*>(self.shape);
  auto name_at = [&s](size_t i) { return s.fields[i].name; };
  ZIRM_TRY(enter(r));
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, head_of(r, self.expecting, 5));
  // One bit per field, which fits since tables have at most kMaxFields (64) fields.
  uint64_t seen = 0;
  for (uint64_t k = 0; k < h.arg; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view key, read_text(r, "field identifier"));
    size_t i = 0;
    while (i < s.count && s.fields[i].name != key) ++i;
    if (i == s.count) {
      if (s.skip_unknown) {
        // The unknown key's whole value is skipped, nested items included.
        ZIRM_TRY(text_of(r.c.skip()));
        continue;
      }
      return err(names_message("field", key, s.count, name_at));
    }
    if (seen >> i & 1) return err(field_message("duplicate", key));
    seen |= uint64_t{1} << i;
    const Field& f = s.fields[i];
    // Only optional fields have `clear`; null resets them, while a required field meets null in
    // its own codec and fails there.
    if (f.clear != nullptr && r.c.peek() == 0xf6) {
      (void)r.c.head();
      f.clear(v);
      continue;
    }
    // The field's codec reads straight into the storage f.put yields.
    ZIRM_TRY(f.kind->decode(*f.kind, f.put(v), r));
  }
  // With kDefaults a missing required field is accepted and keeps its earlier value.
  if (!s.absent_keeps_default) {
    for (size_t i = 0; i < s.count; ++i) {
      if (!(seen >> i & 1) && s.fields[i].absent == fields::Absent::Required) {
        return err(field_message("missing", s.fields[i].name));
      }
    }
  }
  leave(r);
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Unions.

Status<std::string> encode_union(const Codec& self, const void* v, std::string& out) {
  const auto& u = *static_cast<const UnionShape*>(self.shape);
  // The index (alternative or tag value) equals the table position, as union_codec and
  // tagged_union check at compile time.
  const Variant& var = u.variants[u.index(v)];
  if (var.payload == nullptr) {
    codec::put_text(out, var.name);
    return Unit{};
  }
  codec::put_map_head(out, 1);
  codec::put_text(out, var.name);
  // For a tagged struct the payload is the whole struct, its record codec writing the struct's own
  // members.
  return var.payload->encode(*var.payload, u.get(v), out);
}

Status<std::string> decode_union(const Codec& self, void* v, TableReader& r) {
  const auto& u = *static_cast<const UnionShape*>(self.shape);
  ZIRM_TRY(enter(r));
  bool map_form = false;
  auto name_at = [&u](size_t k) { return u.variants[k].name; };
  // Position in the table, used as the alternative or tag value below.
  ZIRM_ASSIGN_OR_RETURN(size_t i, read_name(r, u.count, name_at, &map_form));
  const Variant& var = u.variants[i];
  // Selected before the payload is read: a std::variant gets a default-built alternative, a tagged
  // struct is reset to S{} with only its tag set.
  void* payload = u.select(v, var.index);
  if (var.payload == nullptr) {
    if (map_form) ZIRM_TRY(read_unit_payload(r));
  } else if (!map_form && r.style != ReadStyle::Journal) {
    // Outside Journal, a bare name for a variant that carries a payload fails, worded by whether
    // the payload is a record.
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

// ---------------------------------------------------------------------------------------------

Status<std::string> encode_erased(const Codec& c, const void* value, std::string& out) {
  // Any failure text from the codec is wrapped in the message form.
  auto s = c.encode(c, value, out);
  if (!s.ok()) return err(msg(s.error()));
  return Unit{};
}

Status<std::string> decode_erased(const Codec& c, void* value, std::string_view bytes,
                                  ReadStyle style, size_t* consumed) {
  // Each call builds a fresh reader with the full depth budget.
  TableReader r{CborCursor(bytes), style, codec::kDepthBudget};
  ZIRM_TRY(c.decode(c, value, r));
  *consumed = r.c.position();
  return Unit{};
}

}  // namespace zirm::cbor_record
