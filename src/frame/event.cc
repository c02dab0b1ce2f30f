/*
 * Serialises frame values into canonical bytes and hashes them into structured identifiers. Each
 * to_canonical function reserves an estimated capacity, growing with the parent, source or unit
 * count, before the encoder appends, so the string usually needs no regrowth.
 */
#include "frame/event.h"

// The canonical writers (encode_*) are driven by the frame's tables in frame_cbor.cc.

namespace zirm::frame {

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

std::string to_canonical_unit_node(const UnitNode& node) {
  std::string out;
  out.reserve(64 + 40 * node.payload.units.size());
  encode_unit_node(node, out);
  return out;
}

// Encodes the whole node again on every call, so each parent checked under Resolution::Checked
// costs a full encoding plus a hash.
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
