#include "frame/event.h"

#include <algorithm>

#include "codec/cbor.h"

namespace zirm::frame {

using codec::put_array_head;
using codec::put_link;
using codec::put_map_head;
using codec::put_text;
using codec::put_u64;

CidSet make_cid_set(std::vector<ContentId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool set_contains(const CidSet& set, const ContentId& id) {
  return std::binary_search(set.begin(), set.end(), id);
}

namespace {

// Map keys are written pre-encoded, in canonical order (shorter keys first, then bytewise).
void key(std::string& out, std::string_view k) { put_text(out, k); }

template <class E, size_t N>
void put_name(std::string& out, const std::string_view (&names)[N], E value) {
  put_text(out, names[static_cast<size_t>(value)]);
}

void put_cid_list(std::string& out, const std::vector<ContentId>& ids) {
  put_array_head(out, ids.size());
  for (const ContentId& id : ids) put_link(out, id);
}

void encode_kind(const EventKind& kind, std::string& out) {
  switch (kind.tag) {
    case EventKind::Tag::Verdict:
      put_map_head(out, 1);
      key(out, "verdict");
      put_map_head(out, 1);
      key(out, "verdict");
      put_name(out, kVerdictNames, kind.verdict);
      return;
    case EventKind::Tag::Elision:
      put_map_head(out, 1);
      key(out, "elision");
      put_map_head(out, 1);
      key(out, "unit");
      put_link(out, kind.unit);
      return;
    default:
      put_name(out, kEventKindNames, kind.tag);
  }
}

void encode_span(const Span& span, std::string& out) {
  put_map_head(out, 2);
  key(out, "end");
  put_u64(out, span.end);
  key(out, "start");
  put_u64(out, span.start);
}

}  // namespace

void encode_event_body(const EventBody& b, std::string& out) {
  put_map_head(out, 7);
  key(out, "seq");
  put_u64(out, b.seq);
  key(out, "kind");
  encode_kind(b.kind, out);
  key(out, "root");
  put_link(out, b.root);
  key(out, "depth");
  put_u64(out, b.depth);
  key(out, "origin");
  put_name(out, kOriginNames, b.origin);
  key(out, "payload");
  put_link(out, b.payload);
  key(out, "sources");
  put_cid_list(out, b.sources);
}

void encode_event_node(const EventNode& node, std::string& out) {
  put_map_head(out, 2);
  key(out, "parents");
  put_cid_list(out, node.parents);
  key(out, "payload");
  encode_event_body(node.payload, out);
}

void encode_root(const RootEvent& root, std::string& out) {
  put_map_head(out, 3);
  key(out, "seq");
  put_u64(out, root.seq);
  key(out, "kind");
  put_name(out, kRootKindNames, root.kind);
  key(out, "content");
  put_link(out, root.content);
}

void encode_derivation(const RawUnit& u, std::string& out) {
  put_map_head(out, 5);
  key(out, "op");
  put_name(out, kUnitOpNames, u.op);
  key(out, "root");
  put_link(out, u.root);
  key(out, "span");
  encode_span(u.span, out);
  key(out, "elided");
  put_link(out, u.elided);
  key(out, "source");
  put_link(out, u.source);
}

void encode_raw_unit(const RawUnit& u, std::string& out) {
  put_map_head(out, 7);
  key(out, "op");
  put_name(out, kUnitOpNames, u.op);
  key(out, "life");
  put_name(out, kUnitLifeNames, u.life);
  key(out, "root");
  put_link(out, u.root);
  key(out, "span");
  encode_span(u.span, out);
  key(out, "depth");
  put_u64(out, u.depth);
  key(out, "elided");
  put_link(out, u.elided);
  key(out, "source");
  put_link(out, u.source);
}

void encode_unit_node(const std::vector<ContentId>& units, const CidSet& parents,
                      std::string& out) {
  put_map_head(out, 2);
  key(out, "parents");
  put_cid_list(out, parents);
  key(out, "payload");
  put_map_head(out, 1);
  key(out, "units");
  put_cid_list(out, units);
}

std::string to_canonical_node(const EventNode& node) {
  std::string out;
  out.reserve(256 + 41 * (node.parents.size() + node.payload.sources.size()));
  encode_event_node(node, out);
  return out;
}

std::string to_canonical_root(const RootEvent& root) {
  std::string out;
  out.reserve(256);
  encode_root(root, out);
  return out;
}

std::string to_canonical_derivation(const RawUnit& unit) {
  std::string out;
  out.reserve(256);
  encode_derivation(unit, out);
  return out;
}

ContentId cid_of_node(const EventNode& node) {
  return codec::structured_cid_unchecked(to_canonical_node(node));
}
ContentId cid_of_root(const RootEvent& root) {
  return codec::structured_cid_unchecked(to_canonical_root(root));
}
ContentId cid_of_derivation(const RawUnit& unit) {
  return codec::structured_cid_unchecked(to_canonical_derivation(unit));
}

}  // namespace zirm::frame
