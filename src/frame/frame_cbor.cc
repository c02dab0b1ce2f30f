#include "frame/frame_cbor.h"

#include "codec/cbor.h"
#include "codec/cbor_cursor.h"
#include "common/function_ref.h"
#include "common/text.h"

namespace zirm::frame {

using codec::CborCursor;
using codec::CodecError;
using codec::CodecResult;

namespace {

using Fail = std::string;  // a decode failure's debug text
template <class T>
using R = Result<T, Fail>;

Fail custom(std::string_view message) { return CborCursor::msg(message); }

template <size_t N>
int find_name(const std::string_view (&names)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

template <size_t N>
Fail unknown_field(std::string_view key, const std::string_view (&names)[N]) {
  return custom("unknown field `" + std::string(key) + "`, expected " + expected_names(names, N));
}

// Names the item at `start` for an "invalid type" message and leaves the cursor after it.
Fail wrong_type(CborCursor& c, size_t start, std::string_view expecting) {
  c.seek(start);
  return CborCursor::invalid_type(c.describe_and_skip(), expecting);
}

// A map header; anything else is refused as not being the named structure.
R<uint64_t> map_head(CborCursor& c, std::string_view expecting) {
  size_t start = c.position();
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, c.head());
  if (h.major != 5) return err(wrong_type(c, start, expecting));
  return h.arg;
}

R<uint64_t> read_uint(CborCursor& c, std::string_view width, uint64_t max) {
  size_t start = c.position();
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, c.head());
  if (h.major == 0) {
    if (h.arg > max) {
      return err(custom("invalid value: integer `" + u64_text(h.arg) + "`, expected " + std::string(width)));
    }
    return h.arg;
  }
  if (h.major == 1) {
    std::string v = h.arg == UINT64_MAX ? "18446744073709551616" : u64_text(h.arg + 1);
    return err(custom("invalid value: integer `-" + v + "`, expected " + std::string(width)));
  }
  return err(wrong_type(c, start, width));
}

R<ContentId> read_link(CborCursor& c, bool raw) {
  ZIRM_ASSIGN_OR_RETURN(ContentId id, c.link());
  auto checked = raw ? codec::check_raw_cid(id) : codec::check_structured_cid(id);
  if (!checked.ok()) return err(custom(checked.error().display()));
  return id;
}

R<CidSet> read_link_set(CborCursor& c) {
  size_t start = c.position();
  ZIRM_ASSIGN_OR_RETURN(CborCursor::Head h, c.head());
  if (h.major != 4) return err(wrong_type(c, start, "a sequence"));
  std::vector<ContentId> ids;
  for (uint64_t k = 0; k < h.arg; ++k) {
    ZIRM_ASSIGN_OR_RETURN(ContentId id, read_link(c, false));
    ids.push_back(id);
  }
  return make_cid_set(std::move(ids));
}

// Enumeration head: the name as text (unit form), or a one-entry map from the name to the
// variant's value (map form). `*map_form` tells the caller which.
template <size_t N>
R<size_t> read_enum_head(CborCursor& c, const std::string_view (&names)[N], bool* map_form) {
  int b = c.peek();
  if (b < 0) return err(std::string("Eof"));
  *map_form = false;
  if ((b >> 5) == 3) {
    // text: the unit form
  } else if (b == 0xa1) {
    (void)c.head();
    *map_form = true;
  } else {
    return err("TypeMismatch { name: \"enum\", byte: " + u64_text(static_cast<unsigned>(b)) + " }");
  }
  ZIRM_ASSIGN_OR_RETURN(std::string_view name, c.text());
  int idx = find_name(names, name);
  if (idx < 0) {
    return err(custom("unknown variant `" + std::string(name) + "`, expected " +
                      expected_names(names, N)));
  }
  return static_cast<size_t>(idx);
}

// An enumeration whose variants carry nothing: the map form must hold null.
template <class E, size_t N>
R<E> read_unit_enum(CborCursor& c, const std::string_view (&names)[N]) {
  bool map_form;
  ZIRM_ASSIGN_OR_RETURN(size_t idx, read_enum_head(c, names, &map_form));
  if (map_form) {
    if (c.peek() != 0xf6) return err(CborCursor::invalid_type(c.describe_and_skip(), "unit"));
    (void)c.head();
  }
  return static_cast<E>(idx);
}

// A struct variant's value: a map holding exactly its one field.
R<Unit> read_single_field_map(CborCursor& c, std::string_view field, std::string_view expecting,
                              FunctionRef<R<Unit>()> value) {
  ZIRM_ASSIGN_OR_RETURN(uint64_t n, map_head(c, expecting));
  bool seen = false;
  for (uint64_t k = 0; k < n; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view key, c.text());
    if (key != field) {
      return err(custom("unknown field `" + std::string(key) + "`, expected `" + std::string(field) + "`"));
    }
    if (seen) return err(custom("duplicate field `" + std::string(field) + "`"));
    seen = true;
    ZIRM_TRY(value());
  }
  if (!seen) return err(custom("missing field `" + std::string(field) + "`"));
  return Unit{};
}

R<EventKind> read_kind(CborCursor& c) {
  EventKind kind;
  bool map_form;
  ZIRM_ASSIGN_OR_RETURN(size_t idx, read_enum_head(c, kEventKindNames, &map_form));
  kind.tag = static_cast<EventKind::Tag>(idx);
  switch (kind.tag) {
    case EventKind::Tag::Verdict:
    case EventKind::Tag::Elision: {
      if (!map_form) return err(custom("invalid type: unit variant, expected struct variant"));
      if (kind.tag == EventKind::Tag::Verdict) {
        ZIRM_TRY(read_single_field_map(c, "verdict", "struct variant EventKind::Verdict", [&]() -> R<Unit> {
          ZIRM_ASSIGN_OR_RETURN(kind.verdict, (read_unit_enum<Verdict>(c, kVerdictNames)));
          return Unit{};
        }));
      } else {
        ZIRM_TRY(read_single_field_map(c, "unit", "struct variant EventKind::Elision", [&]() -> R<Unit> {
          ZIRM_ASSIGN_OR_RETURN(kind.unit, read_link(c, false));
          return Unit{};
        }));
      }
      break;
    }
    default:
      if (map_form) {
        if (c.peek() != 0xf6) return err(CborCursor::invalid_type(c.describe_and_skip(), "unit"));
        (void)c.head();
      }
  }
  return kind;
}

constexpr std::string_view kBodyFields[] = {"root", "origin", "kind", "payload",
                                            "seq", "sources", "depth"};

R<EventBody> read_body(CborCursor& c) {
  EventBody b;
  ZIRM_ASSIGN_OR_RETURN(uint64_t n, map_head(c, "struct EventBody"));
  unsigned seen = 0;
  for (uint64_t k = 0; k < n; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view key, c.text());
    int f = find_name(kBodyFields, key);
    if (f < 0) return err(unknown_field(key, kBodyFields));
    if (seen >> f & 1) return err(custom("duplicate field `" + std::string(key) + "`"));
    seen |= 1u << f;
    switch (f) {
      case 0: { ZIRM_ASSIGN_OR_RETURN(b.root, read_link(c, false)); break; }
      case 1: { ZIRM_ASSIGN_OR_RETURN(b.origin, (read_unit_enum<Origin>(c, kOriginNames))); break; }
      case 2: { ZIRM_ASSIGN_OR_RETURN(b.kind, read_kind(c)); break; }
      case 3: { ZIRM_ASSIGN_OR_RETURN(b.payload, read_link(c, true)); break; }
      case 4: { ZIRM_ASSIGN_OR_RETURN(b.seq, read_uint(c, "u64", UINT64_MAX)); break; }
      case 5: { ZIRM_ASSIGN_OR_RETURN(b.sources, read_link_set(c)); break; }
      default: {
        ZIRM_ASSIGN_OR_RETURN(uint64_t d, read_uint(c, "u32", UINT32_MAX));
        b.depth = static_cast<uint32_t>(d);
      }
    }
  }
  for (int f = 0; f < 7; ++f) {
    if (!(seen >> f & 1)) return err(custom("missing field `" + std::string(kBodyFields[f]) + "`"));
  }
  return b;
}

R<EventNode> read_node(CborCursor& c) {
  EventNode node;
  ZIRM_ASSIGN_OR_RETURN(uint64_t n, map_head(c, "struct MerkleNode"));
  bool have_payload = false, have_parents = false;
  for (uint64_t k = 0; k < n; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view key, c.text());
    if (key == "payload") {
      if (have_payload) return err(custom("duplicate field `payload`"));
      have_payload = true;
      ZIRM_ASSIGN_OR_RETURN(node.payload, read_body(c));
    } else if (key == "parents") {
      if (have_parents) return err(custom("duplicate field `parents`"));
      have_parents = true;
      ZIRM_ASSIGN_OR_RETURN(node.parents, read_link_set(c));
    } else {
      ZIRM_TRY(c.skip());
    }
  }
  if (!have_payload) return err(custom("missing field `payload`"));
  if (!have_parents) return err(custom("missing field `parents`"));
  return node;
}

constexpr std::string_view kUnitFields[] = {"op", "source", "span", "elided",
                                            "root", "depth", "life"};
constexpr std::string_view kSpanFields[] = {"start", "end"};

R<Span> read_span(CborCursor& c) {
  Span span;
  ZIRM_ASSIGN_OR_RETURN(uint64_t n, map_head(c, "struct Span"));
  unsigned seen = 0;
  for (uint64_t k = 0; k < n; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view key, c.text());
    int f = find_name(kSpanFields, key);
    if (f < 0) return err(unknown_field(key, kSpanFields));
    if (seen >> f & 1) return err(custom("duplicate field `" + std::string(key) + "`"));
    seen |= 1u << f;
    uint64_t* slot = f == 0 ? &span.start : &span.end;
    ZIRM_ASSIGN_OR_RETURN(*slot, read_uint(c, "u64", UINT64_MAX));
  }
  for (int f = 0; f < 2; ++f) {
    if (!(seen >> f & 1)) return err(custom("missing field `" + std::string(kSpanFields[f]) + "`"));
  }
  return span;
}

R<RawUnit> read_unit(CborCursor& c) {
  RawUnit u;
  ZIRM_ASSIGN_OR_RETURN(uint64_t n, map_head(c, "struct RawUnit"));
  unsigned seen = 0;
  for (uint64_t k = 0; k < n; ++k) {
    ZIRM_ASSIGN_OR_RETURN(std::string_view key, c.text());
    int f = find_name(kUnitFields, key);
    if (f < 0) return err(unknown_field(key, kUnitFields));
    if (seen >> f & 1) return err(custom("duplicate field `" + std::string(key) + "`"));
    seen |= 1u << f;
    switch (f) {
      case 0: { ZIRM_ASSIGN_OR_RETURN(u.op, (read_unit_enum<UnitOp>(c, kUnitOpNames))); break; }
      case 1: { ZIRM_ASSIGN_OR_RETURN(u.source, read_link(c, true)); break; }
      case 2: { ZIRM_ASSIGN_OR_RETURN(u.span, read_span(c)); break; }
      case 3: { ZIRM_ASSIGN_OR_RETURN(u.elided, read_link(c, true)); break; }
      case 4: { ZIRM_ASSIGN_OR_RETURN(u.root, read_link(c, false)); break; }
      case 5: {
        ZIRM_ASSIGN_OR_RETURN(uint64_t d, read_uint(c, "u32", UINT32_MAX));
        u.depth = static_cast<uint32_t>(d);
        break;
      }
      default: { ZIRM_ASSIGN_OR_RETURN(u.life, (read_unit_enum<UnitLife>(c, kUnitLifeNames))); break; }
    }
  }
  for (int f = 0; f < 7; ++f) {
    if (!(seen >> f & 1)) return err(custom("missing field `" + std::string(kUnitFields[f]) + "`"));
  }
  return u;
}

// The shared road: acceptance test, typed decode, no trailing bytes, re-encoding equal to input.
template <class T, class Read, class Encode>
CodecResult<T> typed_from_canonical(std::string_view bytes, Read read, Encode encode) {
  ZIRM_TRY(codec::check_canonical(bytes));
  CborCursor c(bytes);
  auto v = read(c);
  if (!v.ok()) return err(CodecError::decode(std::move(v).error()));
  if (!c.at_end()) return err(CodecError::decode("TrailingData"));
  std::string again;
  again.reserve(bytes.size());
  encode(v.value(), again);
  if (again != bytes) return err(CodecError::round_trip());
  return std::move(v).value();
}

}  // namespace

CodecResult<EventNode> event_node_from_canonical(std::string_view bytes) {
  return typed_from_canonical<EventNode>(bytes, read_node, encode_event_node);
}

CodecResult<RawUnit> raw_unit_from_canonical(std::string_view bytes) {
  return typed_from_canonical<RawUnit>(bytes, read_unit, encode_raw_unit);
}

}  // namespace zirm::frame
