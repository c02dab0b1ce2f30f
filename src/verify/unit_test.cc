/*
 * Tests how a stored unit is derived again from its sources, first directly and then through a
 * session's journal. Stored builds an in-memory store holding source text, a root event and an
 * elision unit over its bytes [4, 9). Each forged case places altered or absent records under an
 * identifier and compares the displayed refusal. ElisionRun builds a directory session with one
 * user message, plus a side store that writes units and elision events the journal has not yet
 * seen. Appending an Observation that names such an event must either admit it, or abort the
 * session with its head unchanged. Restore repeats the derivation from disk.
 */
#include "verify/internal/units.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/cbor_test_support.h"
#include "codec/cbor_value.h"
#include "codec/cid.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::verify {
namespace {

using namespace ::zirm::codec::testing;
using namespace ::zirm::session::testing;

using codec::CborValue;
using codec::ContentId;
using frame::RawUnit;
using session::Session;
namespace kinds = journal::kinds;

// Gives "ok" or the display text, whose prefix is matched by storage and integrity_shown.
template <class R>
std::string shown(const R& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}
std::string storage(const std::string& m) { return "frame storage: " + m; }
std::string integrity_shown(const std::string& m) { return "frame integrity: " + m; }
std::string text(const ContentId& id) { return codec::cid_text(id); }

// The generic form of a unit's derivation record, to be changed and written again.
CborValue derivation_value(const RawUnit& u) {
  // Decodes the canonical derivation bytes into a generic map that a case can drop or set members
  // of; a decode failure yields an empty value after a non-fatal failure.
  auto v = codec::decode_value(frame::to_canonical_derivation(u));
  EXPECT_TRUE(v.ok());
  return v.ok() ? v.value() : CborValue{};
}
// Re-encodes canonically, so an edited map differs from a real record only in its edit.
std::string canonical(const CborValue& v) {
  std::string out;
  EXPECT_TRUE(codec::encode_value(v, out).ok());
  return out;
}
// The map's entries written in the order of `indexes` (repeats allowed), whatever the keys' order.
std::string written_in_order(const CborValue& map, const std::vector<size_t>& indexes) {
  // The head counts indexes, not distinct keys, so a repeated index gives a map that really holds
  // a duplicate key.
  std::string out;
  codec::put_map_head(out, indexes.size());
  for (size_t i : indexes) {
    codec::put_text(out, map.keys[i]);
    EXPECT_TRUE(codec::encode_value(map.items[i], out).ok());
  }
  return out;
}

// A memory store holding source material, a root record over its own material, and a unit minted
// over [4, 9) of the source and stored.
struct Stored {
  store::SessionStore store = store::SessionStore::in_memory(real_os());
  // 25 bytes; [4, 9) is "quick", and [20, 25) is "jumps", which lets a later case ask for [20, 26)
  // to run one byte past the end.
  std::string source = "the quick brown fox jumps";
  ContentId root;
  RawUnit unit;
  ContentId id;

  Stored() {
    EXPECT_TRUE(store.retain_raw(source).ok());
    std::string prompt = R"({"content":"tell me","role":"user"})";
    EXPECT_TRUE(store.retain_raw(prompt).ok());
    root = journal::store_root_event(
               store, {frame::RootKind::OperatorPrompt, codec::raw_cid_of(prompt), 1})
               .value();
    // The unit records raw identifiers of the source and of the elided span, with `root` as its
    // root.
    unit = frame::raw_cids_of_split(frame::UnitOp::Elide, source, 4, 9, root).value();
    id = put(unit);
  }
  // store_derivation accepts some units that derivation later refuses, such as a Concise one, so
  // refusals surface on read.
  ContentId put(const RawUnit& u) { return journal::store_derivation(store, u).value(); }
  // Places bytes under the identifier they hash to, bypassing every check of the writer.
  ContentId plant(const std::string& bytes) {
    // Computes the structured identifier of arbitrary bytes, so a forged record is found under the
    // identifier its bytes hash to.
    ContentId at = codec::structured_cid_unchecked(bytes);
    EXPECT_TRUE(store.insert(codec::Block{at, bytes}).ok());
    return at;
  }
};

// The re-derived unit equals the minted one: depth 0, live, elided identifier that of "quick", and
// it hashes back to the stored id.
TEST(DeriveUnit, AStoredUnitDerivesBackFromItsSources) {
  Stored s;
  auto derived = derive_unit_from_sources(s.store, s.id);
  ASSERT_TRUE(derived.ok()) << shown(derived);
  EXPECT_EQ(derived.value(), s.unit);
  EXPECT_EQ(derived->depth, 0u);
  EXPECT_EQ(derived->life, frame::UnitLife::Live);
  EXPECT_EQ(derived->elided, codec::raw_cid_of("quick"));
  EXPECT_EQ(frame::cid_of_derivation(derived.value()), s.id);
}

// The written-in-order helper reproduces the record byte for byte in canonical key order, so the
// forged orders below differ from a real record in their order alone.
TEST(DeriveUnit, ForgedOrderHelperMatchesTheRecordInCanonicalOrder) {
  // Canonical order sorts by key length, then by bytes: "op", then "root" before "span", then
  // "elided" before "source".
  Stored s;
  CborValue v = derivation_value(s.unit);
  ASSERT_EQ(v.keys, (std::vector<std::string>{"op", "root", "span", "elided", "source"}));
  EXPECT_EQ(written_in_order(v, {0, 1, 2, 3, 4}), frame::to_canonical_derivation(s.unit));
}

TEST(DeriveUnit, RefusesEachWayARecordCanFailItsSources) {
  // structured names nothing stored until a case plants bytes there; raw_elsewhere names material
  // that is never stored.
  const ContentId structured = codec::structured_cid_unchecked("any record");
  const ContentId raw_elsewhere = codec::raw_cid_of("never stored");
  struct Case {
    const char* what;
    std::function<ContentId(Stored&)> forge;
    std::function<std::string(Stored&)> expected;
  };
  std::vector<Case> cases = {
      {"no record under the identifier", [&](Stored&) { return structured; },
       [&](Stored&) { return storage("node not found: " + text(structured)); }},
      {"other bytes under the identifier",
       [&](Stored& s) {
         // Real record bytes under a foreign identifier: the load rehashes them and reports s.id
         // as computed.
         EXPECT_TRUE(
             s.store.insert(codec::Block{structured, frame::to_canonical_derivation(s.unit)}).ok());
         return structured;
       },
       [&](Stored& s) {
         return storage("content verification failed: expected " + text(structured) +
                        ", computed " + text(s.id));
       }},
      // The source is absent too: the record's form is refused before any material is read.
      {"keys out of canonical order",
       [&](Stored& s) {
         // Indexes {0, 4, 2, 3, 1} swap root and source, and the source is also made absent, to
         // show that the order check comes before any material is read.
         RawUnit u = s.unit;
         u.source = raw_elsewhere;
         return s.plant(written_in_order(derivation_value(u), {0, 4, 2, 3, 1}));
       },
       [&](Stored&) {
         return storage(
             "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the "
             "input)");
       }},
      {"a repeated key",
       [&](Stored& s) {
         // Six entries in which "op" appears twice.
         return s.plant(written_in_order(derivation_value(s.unit), {0, 0, 1, 2, 3, 4}));
       },
       [&](Stored&) {
         return storage(
             "failed to decode value from canonical dag-cbor: Msg(\"Duplicate map key\")");
       }},
      {"a missing key",
       [&](Stored& s) {
         CborValue v = derivation_value(s.unit);
         drop_member(v, "elided");
         return s.plant(canonical(v));
       },
       [&](Stored&) {
         return storage(
             "failed to decode value from canonical dag-cbor: Msg(\"missing field `elided`\")");
       }},
      // The unit's full wire form is not a derivation record: depth and life are no part of it
      // ("life" comes first in canonical order).
      {"the seven-field wire form",
       [&](Stored& s) {
         // The full wire form adds depth and life, which a derivation record does not allow.
         std::string bytes;
         frame::encode_raw_unit(s.unit, bytes);
         return s.plant(bytes);
       },
       [&](Stored&) {
         return storage(
             "failed to decode value from canonical dag-cbor: Msg(\"unknown field `life`, expected "
             "one of `op`, "
             "`source`, `span`, `elided`, `root`\")");
       }},
      {"an unknown operation",
       [&](Stored& s) {
         CborValue v = derivation_value(s.unit);
         set_member(v, "op", CborValue::text_of("summarize"));
         return s.plant(canonical(v));
       },
       [&](Stored&) {
         return storage(
             "failed to decode value from canonical dag-cbor: Msg(\"unknown variant `summarize`, "
             "expected one of "
             "`concise`, `elide`, `generate`\")");
       }},
      {"a structured source",
       [&](Stored& s) {
         CborValue v = derivation_value(s.unit);
         // A source must be a raw identifier, so a structured link is refused at decoding.
         set_member(v, "source", CborValue::link_of(structured));
         return s.plant(canonical(v));
       },
       [&](Stored&) {
         return storage(
             "failed to decode value from canonical dag-cbor: Msg(\"CID is not the "
             "content-addressable profile: "
             "expected raw codec 0x55, got 0x71\")");
       }},
      {"a structured elided span",
       [&](Stored& s) {
         CborValue v = derivation_value(s.unit);
         set_member(v, "elided", CborValue::link_of(structured));
         return s.plant(canonical(v));
       },
       [&](Stored&) {
         return storage(
             "failed to decode value from canonical dag-cbor: Msg(\"CID is not the "
             "content-addressable profile: "
             "expected raw codec 0x55, got 0x71\")");
       }},
      {"a raw root",
       [&](Stored& s) {
         CborValue v = derivation_value(s.unit);
         // The root works the other way round: it must be structured, so a raw link is refused.
         set_member(v, "root", CborValue::link_of(raw_elsewhere));
         return s.plant(canonical(v));
       },
       [&](Stored&) {
         return storage(
             "failed to decode value from canonical dag-cbor: Msg(\"CID is not the "
             "content-addressable profile: "
             "expected dag-cbor codec 0x71, got 0x55\")");
       }},
      {"source material absent",
       [&](Stored& s) {
         // A well-formed record stored through the writer, whose source material was never
         // retained.
         RawUnit u = s.unit;
         u.source = raw_elsewhere;
         return s.put(u);
       },
       [&](Stored&) { return storage("source absent: " + text(raw_elsewhere)); }},
      {"root record absent, source present",
       [&](Stored& s) {
         RawUnit u = s.unit;
         // The source exists, so the refusal names the missing root record instead.
         u.root = structured;
         return s.put(u);
       },
       [&](Stored&) { return storage("node not found: " + text(structured)); }},
      {"root material absent",
       [&](Stored& s) {
         RawUnit u = s.unit;
         // The root event record exists, but the material it names does not, so the refusal names
         // that material.
         u.root =
             journal::store_root_event(s.store, {frame::RootKind::OperatorPrompt, raw_elsewhere, 1})
                 .value();
         return s.put(u);
       },
       [&](Stored&) { return storage("source absent: " + text(raw_elsewhere)); }},
      // Decodes fine; only minting refuses it.
      {"a concise unit",
       [&](Stored& s) {
         RawUnit u = s.unit;
         // Stored through put without objection; derivation refuses it.
         u.op = frame::UnitOp::Concise;
         return s.put(u);
       },
       [&](Stored&) {
         return integrity_shown(
             "v0 mints elision only: `Concise` has verification class `Ground`, which has no "
             "implementation and "
             "no calibrated threshold. Minting it would produce a unit whose check nobody can "
             "run.");
       }},
      {"an empty span",
       [&](Stored& s) {
         RawUnit u = s.unit;
         // Empty span over "" with a matching elided id, so the emptiness alone is refused.
         u.span = {5, 5};
         u.elided = codec::raw_cid_of("");
         return s.put(u);
       },
       [&](Stored&) {
         return integrity_shown(
             "span [5, 5) covers no bytes: a unit that addresses nothing cannot be re-derived");
       }},
      {"a span past the source's end",
       [&](Stored& s) {
         RawUnit u = s.unit;
         // The end 26 is one past the source's 25 bytes.
         u.span = {20, 26};
         return s.put(u);
       },
       [&](Stored&) {
         return integrity_shown("span [20, 26) does not lie within a source of 25 bytes");
       }},
      {"elided bytes that are not the span's",
       [&](Stored& s) {
         RawUnit u = s.unit;
         // The span is valid, but the elided id no longer hashes the bytes at [4, 9).
         u.elided = codec::raw_cid_of("other bytes");
         return s.put(u);
       },
       [&](Stored&) { return integrity_shown("unit source substitution"); }},
      {"a span shifted away from its elided bytes",
       [&](Stored& s) {
         RawUnit u = s.unit;
         // [5, 10) is also five bytes ("uick "), but not "quick", so its hash differs from the
         // elided id.
         u.span = {5, 10};
         return s.put(u);
       },
       [&](Stored&) { return integrity_shown("unit source substitution"); }},
  };
  // A fresh Stored for each case keeps planted blocks apart; expected runs after forge because it
  // may read the same fixture.
  for (const Case& c : cases) {
    Stored s;
    ContentId id = c.forge(s);
    EXPECT_EQ(shown(derive_unit_from_sources(s.store, id)), c.expected(s)) << c.what;
  }
}

// --- Elisions through the session's journal ---

// A directory run holding one operator message E with material M, a unit over [13, 21) of M
// rooted at E's root, and the elision event that stands for it, stored but not yet journaled.
struct ElisionRun {
  TempDir dir{"zirm-units"};
  // Optional so a test can destroy the session and release its writer lock before restoring.
  std::optional<Session> session;
  // Writes units and events directly, beside the session's own store.
  std::optional<store::SessionStore> side;  // a second store over the same directory
  ContentId observed;
  frame::EventNode observed_node;
  std::string material;
  RawUnit unit;

  ElisionRun() {
    auto created = Session::create_run(store::SessionStore::in_directory(real_os(), dir.path), {});
    if (!created.ok()) {
      ADD_FAILURE() << outcome(created);
      return;
    }
    session.emplace(std::move(created).value());
    side.emplace(store::SessionStore::in_directory(real_os(), dir.path));
    session->start_turn();
    EXPECT_EQ(outcome(session->record_messages({msg("user", "summarise the attached report")})),
              "ok");
    // The single recorded message is E, the event the elision will stand in for.
    observed = session->current_messages().at(0);
    observed_node = journal::decode_canonical_event(*side, observed).value();
    // The raw bytes behind E's payload, which the unit's span indexes into.
    material = *side->load_source(observed_node.payload.payload).value();
    unit =
        frame::raw_cids_of_split(frame::UnitOp::Elide, material, 13, 21, observed_node.payload.root)
            .value();
  }
  Session& s() { return *session; }

  ContentId store_unit(const RawUnit& u) { return journal::store_derivation(*side, u).value(); }
  // The elision of `unit_id` drawn from `source` (E unless given), at the journal's next position.
  ContentId store_elision(const ContentId& unit_id,
                          std::optional<ContentId> source = std::nullopt) {
    // Copies E's root, origin, payload and depth, so only the kind, sequence and sources differ
    // from E.
    ContentId from = source.value_or(observed);
    frame::EventKind kind;
    kind.tag = frame::EventKind::Tag::Elision;
    kind.unit = unit_id;
    const frame::EventBody& e = observed_node.payload;
    frame::EventNode node{
        frame::EventBody{
            e.root, e.origin, kind, e.payload, journal_length(*side, s().head()), {from}, e.depth},
        {from}};
    // Stored by its canonical bytes without journaling; appending a record that names it is what
    // admits it.
    return codec::put_canonical_bytes(*side, frame::to_canonical_node(node)).value();
  }
};

TEST(ElisionJournal, AnObservationRecordAdmitsAnElisionWhoseUnitDerives) {
  ElisionRun run;
  ContentId unit_id = run.store_unit(run.unit);
  ContentId elision = run.store_elision(unit_id);
  // The record is an Observation, matching the copied origin, and the unit re-derives from E's
  // material.
  ASSERT_EQ(outcome(run.s().append_event(kinds::Observation{elision})), "ok");
  EXPECT_FALSE(run.s().aborted());
  // The elision is admitted, so a later record may build on it as on any event.
  EXPECT_EQ(outcome(run.s().record_intervention("noted", elision)), "ok");
}

// Every refused append must also abort the session and leave its head where it was.
TEST(ElisionJournal, RefusesElisionsThatDoNotStandForTheirSource) {
  struct Case {
    const char* what;
    // Returns the record to append.
    std::function<journal::JournalRecord(ElisionRun&)> build;
    std::function<std::string(ElisionRun&)> expected;
  };
  std::vector<Case> cases = {
      {"an intervention record naming the elision",
       [](ElisionRun& r) -> journal::JournalRecord {
         // Same elision event, but an Intervention record, which does not match the event's copied
         // origin.
         return kinds::Intervention{r.store_elision(r.store_unit(r.unit))};
       },
       [](ElisionRun&) { return integrity_shown("journal record relabels the event operation"); }},
      {"a unit claiming other elided bytes",
       [](ElisionRun& r) -> journal::JournalRecord {
         RawUnit u = r.unit;
         // store_derivation accepts this unit; the append refuses it when it re-derives the unit.
         u.elided = codec::raw_cid_of("tampered");
         return kinds::Observation{r.store_elision(r.store_unit(u))};
       },
       [](ElisionRun&) { return integrity_shown("unit source substitution"); }},
      {"a unit whose stored bytes were overwritten",
       [](ElisionRun& r) -> journal::JournalRecord {
         ContentId unit_id = r.store_unit(r.unit);
         RawUnit other = r.unit;
         other.span = {0, 4};
         // The directory store keeps each block in a file named by its identifier, so this swaps
         // the unit's bytes behind the same identifier.
         std::ofstream(r.dir.path + "/" + text(unit_id) + ".cbor",
                       std::ios::binary | std::ios::trunc)
             << frame::to_canonical_derivation(other);
         return kinds::Observation{r.store_elision(unit_id)};
       },
       [](ElisionRun& r) {
         RawUnit other = r.unit;
         other.span = {0, 4};
         return storage("content verification failed: expected " +
                        text(frame::cid_of_derivation(r.unit)) + ", computed " +
                        text(frame::cid_of_derivation(other)));
       }},
      // A unit that derives on its own, but rooted elsewhere than the event.
      {"a unit rooted at another root",
       [](ElisionRun& r) -> journal::JournalRecord {
         // Same payload, but the number 99 gives a different root record, so the unit derives yet
         // disagrees with the event's root.
         frame::RootEvent other{frame::RootKind::OperatorPrompt, r.observed_node.payload.payload,
                                99};
         RawUnit u = r.unit;
         u.root = journal::store_root_event(*r.side, other).value();
         return kinds::Observation{r.store_elision(r.store_unit(u))};
       },
       [](ElisionRun&) {
         return integrity_shown("invalid event: " + std::string(frame::kElisionMismatch));
       }},
      // Parents are resolved before the unit is looked at.
      {"a source event never admitted",
       [](ElisionRun& r) -> journal::JournalRecord {
         frame::EventNode stray = r.observed_node;
         // Changing the sequence gives an event that hashes to a new identifier that was never
         // admitted.
         stray.payload.seq = 77;
         ContentId stray_id =
             codec::put_canonical_bytes(*r.side, frame::to_canonical_node(stray)).value();
         return kinds::Observation{r.store_elision(r.store_unit(r.unit), stray_id)};
       },
       [](ElisionRun& r) {
         frame::EventNode stray = r.observed_node;
         stray.payload.seq = 77;
         // The refusal names the stray parent, not the unit, so the parent is checked first.
         return integrity_shown("event reference is absent or unauthorized: " +
                                text(frame::cid_of_node(stray)));
       }},
  };
  for (const Case& c : cases) {
    ElisionRun run;
    // Captured before build, which only stores blocks and leaves the journal alone.
    ContentId head = run.s().head();
    journal::JournalRecord record = c.build(run);
    EXPECT_EQ(shown(run.s().append_event(std::move(record))), c.expected(run)) << c.what;
    EXPECT_TRUE(run.s().aborted()) << c.what;
    EXPECT_EQ(run.s().head(), head) << c.what;
  }
}

// Restore replays the journal through the same verifier: an accepted elision restores, and the
// same journal with its unit's bytes changed on disk afterwards does not.
TEST(ElisionJournal, RestoreDerivesTheUnitAgain) {
  ElisionRun run;
  ContentId unit_id = run.store_unit(run.unit);
  ASSERT_EQ(outcome(run.s().append_event(kinds::Observation{run.store_elision(unit_id)})), "ok");
  ContentId head = run.s().head();
  std::vector<ContentId> messages = run.s().current_messages();
  run.session.reset();  // releases the writer lock

  {
    // Replays the journal through the same verifier up to the recorded head.
    auto restored = Session::restore(store::SessionStore::in_directory(real_os(), run.dir.path),
                                     head, "local-session");
    ASSERT_TRUE(restored.ok()) << outcome(restored);
    EXPECT_EQ(restored->current_messages(), messages);
    head = restored->head();  // its resume record
  }
  RawUnit other = run.unit;
  other.span = {0, 4};
  // Overwritten after the first restore, so the second restore, from its resume record, must
  // derive the unit again and fail.
  std::ofstream(run.dir.path + "/" + text(unit_id) + ".cbor", std::ios::binary | std::ios::trunc)
      << frame::to_canonical_derivation(other);
  EXPECT_EQ(shown(Session::restore(store::SessionStore::in_directory(real_os(), run.dir.path), head,
                                   "local-session")),
            storage("content verification failed: expected " + text(unit_id) + ", computed " +
                    text(frame::cid_of_derivation(other))));
}

}  // namespace
}  // namespace zirm::verify
