/*
 * Tests the strict event and unit readers against canonical bytes altered by hand. Each case
 * decodes a written sample into a CborValue tree, replaces one member, re-encodes the tree and
 * compares what the reader reports. Success is rendered as "ok" and failure as the error's display
 * text, so every expectation is a plain string. The cases separate input that decodes but
 * re-encodes differently (the round-trip message) from input the typed decode itself refuses.
 */
#include "frame/frame_cbor.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/cbor_test_support.h"
#include "codec/cbor_value.h"

namespace zirm::frame {
namespace {

using codec::CborValue;
using namespace ::zirm::codec::testing;

// Structured identifiers fill the kId rows (root, sources, parents) and raw ones the kRawId row
// (payload); distinct n give distinct identifiers.
ContentId sid(int n) { return codec::structured_cid_unchecked("s" + std::to_string(n)); }
ContentId rid(int n) { return codec::raw_cid_of("r" + std::to_string(n)); }

EventNode sample_event() {
  EventNode n;
  n.payload.root = sid(1);
  n.payload.origin = Origin::Model;
  n.payload.payload = rid(2);
  n.payload.seq = 3;
  n.payload.sources = {sid(4)};
  // make_cid_set orders the set ascending, as the held-order set encoding expects.
  n.parents = make_cid_set({sid(4), sid(5)});
  return n;
}

// value() presumes the bytes decode, which holds for the writers' output fed to it here.
CborValue tree(const std::string& bytes) { return codec::decode_value(bytes).value(); }
std::string bytes_of(const CborValue& v) {
  std::string out;
  EXPECT_TRUE(codec::encode_value(v, out).ok());
  return out;
}

std::string read_event(const std::string& bytes) {
  auto r = event_node_from_canonical(bytes);
  return r.ok() ? "ok" : r.error().display();
}
std::string read_unit(const std::string& bytes) {
  auto r = raw_unit_from_canonical(bytes);
  return r.ok() ? "ok" : r.error().display();
}

// The display text the reader gives when the typed decode refuses a value with message m.
std::string decode_msg(std::string_view m) {
  return "failed to decode value from canonical dag-cbor: Msg(\"" + std::string(m) + "\")";
}
constexpr std::string_view kRoundTrip =
    "typed round-trip mismatch: re-encoding the decoded value differs from the input";

// A name without data written as a one-entry map reads the null it maps to and fails only the
// round-trip comparison; anything else in that place is not a unit. A name with data written
// bare is refused as the struct variant it is.
TEST(FrameCbor, NamesInTheMapFormAndBareVariants) {
  const CborValue event = tree(to_canonical_node(sample_event()));
  // Copies the written tree and replaces one member of its payload map, so every other byte stays
  // as the writer made it.
  auto with_body = [&](const std::string& key, CborValue value) {
    CborValue v = event;
    set_member(*map_member(v, "payload"), key, std::move(value));
    return bytes_of(v);
  };
  // A one-entry map {name: value}, the map form of a name.
  auto one = [](const std::string& name, CborValue value) {
    return CborValue::map_of({name}, {std::move(value)});
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"written form", to_canonical_node(sample_event()), "ok"},
      {"origin as a map to null", with_body("origin", one("model", CborValue::null())),
       std::string(kRoundTrip)},
      {"origin as a map to a number",
       with_body("origin", one("model", CborValue::integer(false, 1))),
       decode_msg("invalid type: integer `1`, expected unit")},
      {"kind as a map to null", with_body("kind", one("observation", CborValue::null())),
       std::string(kRoundTrip)},
      {"kind as a map to a list", with_body("kind", one("retrieval", CborValue::list_of({}))),
       decode_msg("invalid type: sequence, expected unit")},
      {"verdict bare", with_body("kind", CborValue::text_of("verdict")),
       decode_msg("invalid type: unit variant, expected struct variant")},
      {"verdict as a map to a name map",
       with_body("kind", one("verdict", one("verdict", one("answer", CborValue::null())))),
       std::string(kRoundTrip)},
      {"elision without its unit", with_body("kind", one("elision", CborValue::map_of({}, {}))),
       decode_msg("missing field `unit`")},
  };
  for (const Case& c : cases) EXPECT_EQ(read_event(c.bytes), c.expected) << c.name;

  // Aggregate order follows the seven unit rows: op, source, span, elided, root, depth 0, life
  // Live.
  RawUnit u{UnitOp::Elide, rid(1), {0, 4}, rid(2), sid(3), 0, UnitLife::Live};
  std::string raw;
  encode_raw_unit(u, raw);
  EXPECT_EQ(read_unit(raw), "ok");
  CborValue v = tree(raw);
  // The same tree is altered twice: first a map to null, which fails only the round trip, then a
  // map to true, which fails the decode.
  set_member(v, "life", one("live", CborValue::null()));
  EXPECT_EQ(read_unit(bytes_of(v)), kRoundTrip);
  set_member(v, "life", one("live", CborValue::boolean_of(true)));
  EXPECT_EQ(read_unit(bytes_of(v)), decode_msg("invalid type: boolean `true`, expected unit"));
}

}  // namespace
}  // namespace zirm::frame
