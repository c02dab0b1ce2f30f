#include "frame/frame_json.h"

#include "common/text.h"

namespace zirm::frame {

using json::EnumForm;
using json::NameSet;
using json::StructShape;
using json::write_escaped_str;

namespace {

template <size_t N>
constexpr NameSet names(const std::string_view (&n)[N]) {
  return NameSet{n, N};
}

JResult<ContentId> read_cid_with(Reader& r, codec::CodecResult<ContentId> (*parse)(std::string_view)) {
  ZIRM_ASSIGN_OR_RETURN(std::string text, r.read_string("a string"));
  auto id = parse(text);
  if (!id.ok()) return err(Reader::custom(id.error().display()));
  return id.value();
}

void write_cid(const ContentId& id, std::string& out) {
  out.push_back('"');
  codec::append_cid_text(id, out);
  out.push_back('"');
}

void write_cid_array(const std::vector<ContentId>& ids, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    write_cid(ids[i], out);
  }
  out.push_back(']');
}

template <class E, size_t N>
JResult<E> read_name(Reader& r, const std::string_view (&n)[N]) {
  ZIRM_ASSIGN_OR_RETURN(size_t i, r.read_unit_enum(names(n)));
  return static_cast<E>(i);
}

template <class E, size_t N>
void write_name(E v, const std::string_view (&n)[N], std::string& out) {
  write_escaped_str(n[static_cast<size_t>(v)], out);
}

// Keys are written as JSON strings; none of ours needs escaping.
void key(std::string_view k, std::string& out) {
  out.push_back('"');
  out.append(k);
  out += "\":";
}

constexpr std::string_view kVerdictField[] = {"verdict"};
constexpr std::string_view kUnitField[] = {"unit"};
const StructShape kVerdictShape{"struct variant EventKind::Verdict",
                                "struct variant EventKind::Verdict with 1 element",
                                names(kVerdictField)};
const StructShape kElisionShape{"struct variant EventKind::Elision",
                                "struct variant EventKind::Elision with 1 element",
                                names(kUnitField)};

JResult<EventKind> read_event_kind(Reader& r) {
  EventKind kind;
  auto tag = r.read_enum(names(kEventKindNames), [&](size_t v, EnumForm form) -> JStatus {
    kind.tag = static_cast<EventKind::Tag>(v);
    const bool carries = kind.tag == EventKind::Tag::Verdict || kind.tag == EventKind::Tag::Elision;
    if (form == EnumForm::Name) {
      if (carries) return err(Reader::invalid_type("unit variant", "struct variant"));
      return Unit{};
    }
    if (!carries) return r.read_unit();
    if (kind.tag == EventKind::Tag::Verdict) {
      auto seen = r.read_struct(kVerdictShape, [&](size_t) -> JStatus {
        ZIRM_ASSIGN_OR_RETURN(kind.verdict, read_name<Verdict>(r, kVerdictNames));
        return Unit{};
      });
      if (!seen.ok()) return err(std::move(seen).error());
      return Unit{};
    }
    auto seen = r.read_struct(kElisionShape, [&](size_t) -> JStatus {
      ZIRM_ASSIGN_OR_RETURN(kind.unit, read_structured_cid(r));
      return Unit{};
    });
    if (!seen.ok()) return err(std::move(seen).error());
    return Unit{};
  });
  if (!tag.ok()) return err(std::move(tag).error());
  return kind;
}

void write_event_kind(const EventKind& kind, std::string& out) {
  switch (kind.tag) {
    case EventKind::Tag::Verdict:
      out += "{\"verdict\":{\"verdict\":";
      write_name(kind.verdict, kVerdictNames, out);
      out += "}}";
      return;
    case EventKind::Tag::Elision:
      out += "{\"elision\":{\"unit\":";
      write_cid(kind.unit, out);
      out += "}}";
      return;
    default:
      write_name(kind.tag, kEventKindNames, out);
  }
}

constexpr std::string_view kBodyFields[] = {"root", "origin", "kind", "payload",
                                            "seq", "sources", "depth"};
const StructShape kBodyShape{"struct EventBody", "struct EventBody with 7 elements",
                             names(kBodyFields)};

constexpr std::string_view kNodeFields[] = {"payload", "parents"};
const StructShape kNodeShape{"struct MerkleNode", "struct MerkleNode with 2 elements",
                             names(kNodeFields), /*skip_unknown=*/true};

constexpr std::string_view kRootFields[] = {"kind", "content", "seq"};
const StructShape kRootShape{"struct RootEvent", "struct RootEvent with 3 elements",
                             names(kRootFields)};

constexpr std::string_view kUnitFields[] = {"op", "source", "span", "elided",
                                            "root", "depth", "life"};
const StructShape kUnitShape{"struct RawUnit", "struct RawUnit with 7 elements",
                             names(kUnitFields)};

constexpr std::string_view kSpanFields[] = {"start", "end"};
const StructShape kSpanShape{"struct Span", "struct Span with 2 elements", names(kSpanFields)};

constexpr std::string_view kOccurrenceFields[] = {"ordinal", "call"};
const StructShape kOccurrenceShape{"struct Occurrence", "struct Occurrence with 2 elements",
                                   names(kOccurrenceFields)};

}  // namespace

JResult<ContentId> read_structured_cid(Reader& r) {
  return read_cid_with(r, &codec::parse_structured_cid);
}

JResult<ContentId> read_raw_cid(Reader& r) { return read_cid_with(r, &codec::parse_raw_cid); }

JResult<CidSet> read_cid_set(Reader& r) {
  std::vector<ContentId> ids;
  ZIRM_TRY(r.read_seq("a sequence", [&](size_t) -> JStatus {
    ZIRM_ASSIGN_OR_RETURN(ContentId id, read_structured_cid(r));
    ids.push_back(id);
    return Unit{};
  }));
  return make_cid_set(std::move(ids));
}

JResult<EventBody> read_event_body(Reader& r) {
  EventBody b;
  auto seen = r.read_struct(kBodyShape, [&](size_t field) -> JStatus {
    switch (field) {
      case 0: { ZIRM_ASSIGN_OR_RETURN(b.root, read_structured_cid(r)); break; }
      case 1: { ZIRM_ASSIGN_OR_RETURN(b.origin, read_name<Origin>(r, kOriginNames)); break; }
      case 2: { ZIRM_ASSIGN_OR_RETURN(b.kind, read_event_kind(r)); break; }
      case 3: { ZIRM_ASSIGN_OR_RETURN(b.payload, read_raw_cid(r)); break; }
      case 4: { ZIRM_ASSIGN_OR_RETURN(b.seq, r.read_u64()); break; }
      case 5: { ZIRM_ASSIGN_OR_RETURN(b.sources, read_cid_set(r)); break; }
      default: { ZIRM_ASSIGN_OR_RETURN(b.depth, r.read_u32()); break; }
    }
    return Unit{};
  });
  if (!seen.ok()) return err(std::move(seen).error());
  return b;
}

void write_event_body_json(const EventBody& b, std::string& out) {
  out.push_back('{');
  key("root", out);
  write_cid(b.root, out);
  out.push_back(',');
  key("origin", out);
  write_name(b.origin, kOriginNames, out);
  out.push_back(',');
  key("kind", out);
  write_event_kind(b.kind, out);
  out.push_back(',');
  key("payload", out);
  write_cid(b.payload, out);
  out.push_back(',');
  key("seq", out);
  append_u64(b.seq, out);
  out.push_back(',');
  key("sources", out);
  write_cid_array(b.sources, out);
  out.push_back(',');
  key("depth", out);
  append_u64(b.depth, out);
  out.push_back('}');
}

JResult<EventNode> read_event_node_json(Reader& r) {
  EventNode node;
  auto seen = r.read_struct(kNodeShape, [&](size_t field) -> JStatus {
    if (field == 0) {
      ZIRM_ASSIGN_OR_RETURN(node.payload, read_event_body(r));
    } else {
      ZIRM_ASSIGN_OR_RETURN(node.parents, read_cid_set(r));
    }
    return Unit{};
  });
  if (!seen.ok()) return err(std::move(seen).error());
  return node;
}

void write_event_node_json(const EventNode& node, std::string& out) {
  out.push_back('{');
  key("payload", out);
  write_event_body_json(node.payload, out);
  out.push_back(',');
  key("parents", out);
  write_cid_array(node.parents, out);
  out.push_back('}');
}

JResult<RootEvent> read_root_event(Reader& r) {
  RootEvent root;
  auto seen = r.read_struct(kRootShape, [&](size_t field) -> JStatus {
    switch (field) {
      case 0: { ZIRM_ASSIGN_OR_RETURN(root.kind, read_name<RootKind>(r, kRootKindNames)); break; }
      case 1: { ZIRM_ASSIGN_OR_RETURN(root.content, read_raw_cid(r)); break; }
      default: { ZIRM_ASSIGN_OR_RETURN(root.seq, r.read_u64()); break; }
    }
    return Unit{};
  });
  if (!seen.ok()) return err(std::move(seen).error());
  return root;
}

void write_root_event_json(const RootEvent& root, std::string& out) {
  out.push_back('{');
  key("kind", out);
  write_name(root.kind, kRootKindNames, out);
  out.push_back(',');
  key("content", out);
  write_cid(root.content, out);
  out.push_back(',');
  key("seq", out);
  append_u64(root.seq, out);
  out.push_back('}');
}

JResult<RawUnit> read_raw_unit(Reader& r) {
  RawUnit u;
  auto seen = r.read_struct(kUnitShape, [&](size_t field) -> JStatus {
    switch (field) {
      case 0: { ZIRM_ASSIGN_OR_RETURN(u.op, read_name<UnitOp>(r, kUnitOpNames)); break; }
      case 1: { ZIRM_ASSIGN_OR_RETURN(u.source, read_raw_cid(r)); break; }
      case 2: {
        auto span = r.read_struct(kSpanShape, [&](size_t f) -> JStatus {
          uint64_t* slot = f == 0 ? &u.span.start : &u.span.end;
          ZIRM_ASSIGN_OR_RETURN(*slot, r.read_u64());
          return Unit{};
        });
        if (!span.ok()) return err(std::move(span).error());
        break;
      }
      case 3: { ZIRM_ASSIGN_OR_RETURN(u.elided, read_raw_cid(r)); break; }
      case 4: { ZIRM_ASSIGN_OR_RETURN(u.root, read_structured_cid(r)); break; }
      case 5: { ZIRM_ASSIGN_OR_RETURN(u.depth, r.read_u32()); break; }
      default: { ZIRM_ASSIGN_OR_RETURN(u.life, read_name<UnitLife>(r, kUnitLifeNames)); break; }
    }
    return Unit{};
  });
  if (!seen.ok()) return err(std::move(seen).error());
  return u;
}

void write_raw_unit_json(const RawUnit& u, std::string& out) {
  out.push_back('{');
  key("op", out);
  write_name(u.op, kUnitOpNames, out);
  out.push_back(',');
  key("source", out);
  write_cid(u.source, out);
  out.push_back(',');
  key("span", out);
  out += "{\"start\":";
  append_u64(u.span.start, out);
  out += ",\"end\":";
  append_u64(u.span.end, out);
  out += "},";
  key("elided", out);
  write_cid(u.elided, out);
  out.push_back(',');
  key("root", out);
  write_cid(u.root, out);
  out.push_back(',');
  key("depth", out);
  append_u64(u.depth, out);
  out.push_back(',');
  key("life", out);
  write_name(u.life, kUnitLifeNames, out);
  out.push_back('}');
}

JResult<Occurrence> read_occurrence(Reader& r) {
  Occurrence o;
  auto seen = r.read_struct(kOccurrenceShape, [&](size_t field) -> JStatus {
    if (field == 0) {
      ZIRM_ASSIGN_OR_RETURN(o.ordinal, r.read_u64());
    } else {
      ZIRM_ASSIGN_OR_RETURN(o.call, r.read_value());
    }
    return Unit{};
  });
  if (!seen.ok()) return err(std::move(seen).error());
  return o;
}

void write_occurrence_json(const Occurrence& o, std::string& out) {
  out += "{\"ordinal\":";
  append_u64(o.ordinal, out);
  out += ",\"call\":";
  json::write_value(o.call, out);
  out.push_back('}');
}

}  // namespace zirm::frame
