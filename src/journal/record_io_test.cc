/*
 * Exercises the journal's typed stores and loads against a memory store: round trips for every
 * record type, refusal of stored forms the writer does not produce, and the exact Storage text for
 * not-found, verification, collision, backend and encoding failures. Blocks can plant any bytes
 * under the structured identifier they hash to, so a load verifies them and reaches the decode.
 * changed() makes the altered encodings by decoding canonical bytes to a generic CBOR tree,
 * editing it and encoding it again.
 */
#include "journal/record_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "codec/cbor.h"
#include "codec/cbor_test_support.h"
#include "codec/cbor_value.h"
#include "frame/event.h"
#include "journal/record_table.h"

namespace zirm::journal {
namespace {

using namespace ::zirm::codec::testing;

using codec::CborValue;
using codec::CodecError;
using codec::StoreOperation;

// Distinct structured and raw identifiers from a number. sid hashes "s" followed by the number
// without checking it, so any text serves.
ContentId sid(int n) { return codec::structured_cid_unchecked("s" + std::to_string(n)); }
ContentId rid(int n) { return codec::raw_cid_of("r" + std::to_string(n)); }

// A memory store whose reads or inserts can be made to fail.
class Blocks : public ContentStore {
 public:
  // A read failure takes precedence over lookup and returns a Backend Get error for any
  // identifier. A missing identifier gives NotFound, and a found one is returned as a copy of the
  // stored bytes.
  codec::CodecResult<std::string> get(const ContentId& id) override {
    if (fail_reads) return err(CodecError::backend(StoreOperation::Get, "disk on fire"));
    auto it = blocks.find(id);
    if (it == blocks.end()) return err(CodecError::not_found(id));
    return it->second;
  }
  // Every attempt is counted, failing ones included, so a test can show that an encoding failure
  // stopped before the store.
  Status<CodecError> insert(codec::Block block) override {
    ++inserts;
    if (fail_inserts)
      return err(CodecError::backend(StoreOperation::Insert, "record bytes exceed limit 24"));
    // The same bytes inserted again are accepted. Different bytes under a held identifier are a
    // collision.
    auto [it, added] = blocks.emplace(block.id, block.bytes);
    if (!added && it->second != block.bytes) return err(CodecError::collision(block.id));
    return Unit{};
  }
  // Places bytes under the structured identifier they hash to, bypassing every check.
  ContentId plant(const std::string& bytes) {
    // Computed without validating the bytes, so altered or non-canonical bytes verify on load and
    // fail only at the decode or the comparison.
    ContentId id = codec::structured_cid_unchecked(bytes);
    blocks[id] = bytes;
    return id;
  }
  std::map<ContentId, std::string> blocks;
  bool fail_reads = false;
  bool fail_inserts = false;
  int inserts = 0;
};

// The prefix every typed store or load failure carries.
std::string storage(std::string_view m) { return "frame storage: " + std::string(m); }
// The text HarnessError::from_store gives for CodecError::identity_lost of `id`.
std::string lost(const ContentId& id) {
  return storage("typed read did not preserve the identity named by " + codec::cid_text(id));
}

template <class T>
std::string shown(const HResult<T>& r) {
  // Collapses a result to "ok" or its display text, so expectations compare plain strings.
  return r.ok() ? "ok" : r.error().display();
}

// Canonical bytes of `value` with its generic form changed by `change`.
std::string changed(const std::string& bytes, const std::function<void(CborValue&)>& change) {
  // Invalid input is recorded as a test failure before the tree is edited.
  auto v = codec::decode_value(bytes);
  EXPECT_TRUE(v.ok());
  CborValue tree = v.value();
  change(tree);
  std::string out;
  EXPECT_TRUE(codec::encode_value(tree, out).ok());
  return out;
}

// Seven distinct identifiers, sid(1) to sid(7), so an exchange of two fields would change the
// encoding.
Catalog catalog() {
  Catalog c;
  c.run = sid(1);
  c.root = sid(2);
  c.request = sid(3);
  c.before = sid(4);
  c.universe = sid(5);
  c.policy = sid(6);
  c.pins = sid(7);
  return c;
}

// Storing the same node twice must give one identifier and one block, and loading must give back
// an equal node.
TEST(JournalStore, StoresOnceAndLoadsBack) {
  Blocks store;
  JournalNode run =
      make_journal_node(kinds::Run{kJournalSchema, SessionConfig{}, sid(1)}, std::nullopt);
  auto a = store_journal_node(store, run);
  auto b = store_journal_node(store, run);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(store.blocks.size(), 1u);
  auto back = load_journal_node(store, a.value());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_TRUE(back.value() == run);

  // The same record appended after different heads gives different nodes.
  auto first = store_journal_node(store, make_journal_node(kinds::Observation{sid(2)}, a.value()));
  auto second =
      store_journal_node(store, make_journal_node(kinds::Observation{sid(2)}, first.value()));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());

  // Round trips a projection and then a request record that points at it.
  Projection p{1, "json-messages-v1", "messages", rid(1), {Entry{sid(2), rid(3), "user", {0, 5}}}};
  auto pid = store_projection(store, p);
  ASSERT_TRUE(pid.ok());
  auto p_back = decode_canonical_projection(store, pid.value());
  ASSERT_TRUE(p_back.ok());
  EXPECT_TRUE(p_back.value() == p);

  RequestRecord r{std::nullopt, pid.value(), rid(4), "openai"};
  auto r_id = store_request_record(store, r);
  ASSERT_TRUE(r_id.ok());
  EXPECT_TRUE(decode_canonical_request_record(store, r_id.value()).value() == r);

  // The receipt's pointer sid(5) is also its one part's event, so its parents list holds sid(5)
  // once.
  RetrievalNode receipt = make_retrieval_node(
      RetrievalBody{sid(5), {0, 3}, 9, rid(6), {RetrievalPart{sid(7), {0, 3}, sid(5)}}});
  EXPECT_EQ(receipt.parents.size(), 1u);  // the pointer is also the part's event: listed once
  auto receipt_id = store_retrieval_record(store, receipt);
  ASSERT_TRUE(receipt_id.ok());
  // Read back by bytes, since decode_canonical_retrieval takes bytes, not an identifier.
  auto receipt_bytes = store.blocks.at(receipt_id.value());
  auto receipt_back = decode_canonical_retrieval(receipt_bytes);
  ASSERT_TRUE(receipt_back.ok());
  EXPECT_TRUE(receipt_back.value() == receipt);
}

TEST(JournalStore, EveryTypedLoadReadsWhatWasWritten) {
  Blocks store;
  // Encodes with to_canonical and plants the bytes, so each typed load is checked apart from the
  // typed stores.
  auto plant = [&](const auto& value) {
    auto bytes = to_canonical(value);
    EXPECT_TRUE(bytes.ok());
    return store.plant(bytes.value());
  };
  Pins pins{"o", {{PinRole::SelectedTarget, sid(1)}}};
  Page page{sid(1), sid(2), 0, std::nullopt, {Card{"c", false, true, 3, "p"}}};
  Actor actor{"model", "harness"};
  CatalogPolicy policy{4096};
  Queued queued{sid(1), actor,
                Proposal{sid(2), {Change{sid(3), ChangeAction::Include, "r"}}, std::nullopt}};
  Decision decision;
  // Each of the seven identifier fields gets sid of 10 plus its offset from decision.run.
  for (ContentId* id : {&decision.run, &decision.root, &decision.catalog, &decision.proposal,
                        &decision.actor, &decision.policy, &decision.before}) {
    *id = sid(static_cast<int>(id - &decision.run) + 10);
  }
  decision.outcome = RefusalReason::NoProgress;
  Catalog cat = catalog();
  EXPECT_TRUE(decode_canonical_objective(store, plant(pins)).value() == pins);
  EXPECT_TRUE(decode_canonical_page(store, plant(page)).value() == page);
  EXPECT_TRUE(decode_canonical_actor(store, plant(actor)).value() == actor);
  EXPECT_TRUE(decode_canonical_budget(store, plant(policy)).value() == policy);
  EXPECT_TRUE(decode_canonical_queued(store, plant(queued)).value() == queued);
  EXPECT_TRUE(decode_canonical_decision(store, plant(decision)).value() == decision);
  EXPECT_TRUE(decode_canonical_catalog(store, plant(cat)).value() == cat);
}

TEST(JournalStore, FrameValuesGoThroughTheSameDiscipline) {
  Blocks store;
  frame::RootEvent root{frame::RootKind::HarnessEvent, rid(1), 0};
  auto root_id = store_root_event(store, root);
  ASSERT_TRUE(root_id.ok());
  // The typed store must derive the same identifier as the frame's own cid_of_root.
  EXPECT_EQ(root_id.value(), frame::cid_of_root(root));
  auto root_back = decode_canonical_root(store, root_id.value());
  ASSERT_TRUE(root_back.ok());
  EXPECT_EQ(root_back->content, root.content);

  frame::RawUnit unit{frame::UnitOp::Elide, rid(1), {0, 4}, rid(2), sid(3), 0,
                      frame::UnitLife::Live};
  auto unit_id = store_derivation(store, unit);
  ASSERT_TRUE(unit_id.ok());
  EXPECT_EQ(unit_id.value(), frame::cid_of_derivation(unit));

  frame::EventNode event;
  event.payload.root = root_id.value();
  event.payload.payload = rid(4);
  event.parents = {sid(9)};
  // The event is encoded by the frame's writer and planted, because there is no typed store for
  // events.
  const std::string bytes = frame::to_canonical_node(event);
  auto event_back = decode_canonical_event(store, store.plant(bytes));
  ASSERT_TRUE(event_back.ok());
  EXPECT_TRUE(event_back.value() == event);

  // An extra key on the node is skipped by the decode and caught by the comparison.
  const CborValue one = CborValue::integer(false, 1);
  // The decode skips an unknown top-level key, and the re-encoding then lacks it, so the
  // comparison reports the identity lost.
  ContentId extra = store.plant(changed(bytes, [&](CborValue& v) { set_member(v, "note", one); }));
  EXPECT_EQ(shown(decode_canonical_event(store, extra)), lost(extra));
  // The same key inside the body is refused by name.
  ContentId in_body =
      store.plant(changed(bytes, [&](CborValue& v) { set_member(v.items[1], "note", one); }));
  // Inside the body (items[1]) the same key fails the strict decode, which lists the accepted
  // field names.
  EXPECT_EQ(
      shown(decode_canonical_event(store, in_body)),
      storage(
          "failed to decode value from canonical dag-cbor: Msg(\"unknown field `note`, expected "
          "one of `root`, `origin`, `kind`, `payload`, `seq`, `sources`, `depth`\")"));
  // A root whose kind is not one of the root variants is refused by name.
  ContentId wrong_kind = store.plant(changed(frame::to_canonical_root(root), [](CborValue& v) {
    set_member(v, "kind", CborValue::text_of("observation"));
  }));
  EXPECT_EQ(
      shown(decode_canonical_root(store, wrong_kind)),
      storage(
          "failed to decode value from canonical dag-cbor: Msg(\"unknown variant `observation`, "
          "expected one of `operator_prompt`, `user_action`, `harness_event`\")"));
}

TEST(JournalStore, StoredFormsTheWriterDoesNotProduceLoseTheirIdentity) {
  Blocks store;
  auto request = to_canonical(RequestRecord{std::nullopt, sid(1), rid(2), "f"});
  auto cat = to_canonical(catalog());
  auto node = to_canonical_journal_node(make_journal_node(kinds::Observation{sid(1)}, sid(2)));
  ASSERT_TRUE(request.ok() && cat.ok() && node.ok());
  struct Case {
    const char* name;
    ContentId id;
    std::function<std::string(const ContentId&)> load;
  };
  // Each loader returns shown() text, so the cases table can hold any of the three record types.
  auto load_request = [&](const ContentId& id) {
    return shown(decode_canonical_request_record(store, id));
  };
  auto load_catalog = [&](const ContentId& id) {
    return shown(decode_canonical_catalog(store, id));
  };
  auto load_node = [&](const ContentId& id) { return shown(load_journal_node(store, id)); };
  // Each planted form decodes, but its re-encoding differs from the planted bytes, so each load
  // reports lost identity rather than a decode error.
  const std::vector<Case> cases = {
      {"composition null",
       store.plant(
           changed(request.value(), [](CborValue& v) { set_member(v, "composition", {}); })),
       load_request},
      {"offered null",
       store.plant(changed(cat.value(), [](CborValue& v) { set_member(v, "offered", {}); })),
       load_catalog},
      {"expected_head left out",
       store.plant(changed(cat.value(), [](CborValue& v) { drop_member(v, "expected_head"); })),
       load_catalog},
      {"node with a third key",
       store.plant(changed(node.value(),
                           [](CborValue& v) { set_member(v, "note", CborValue::list_of({})); })),
       load_node},
      {"node naming its parent twice",
       store.plant(changed(node.value(),
                           [](CborValue& v) {
                             // The same parent is listed twice.
                             set_member(v, "parents",
                                        CborValue::list_of({CborValue::link_of(sid(2)),
                                                            CborValue::link_of(sid(2))}));
                           })),
       load_node},
  };
  // The case name is streamed on failure.
  for (const auto& c : cases) EXPECT_EQ(c.load(c.id), lost(c.id)) << c.name;

  // A missing required key is named, not lost.
  ContentId no_commitment =
      store.plant(changed(request.value(), [](CborValue& v) { drop_member(v, "commitment"); }));
  // Dropping a required key fails in the decode, and the missing field is named.
  EXPECT_EQ(
      shown(decode_canonical_request_record(store, no_commitment)),
      storage(
          "failed to decode value from canonical dag-cbor: Msg(\"missing field `commitment`\")"));
  // A repeated key is refused by the acceptance test before the typed decode sees it.
  std::string repeated =
      "\xa2\x65model\x61"
      "a"
      "\x65model\x61"
      "b";
  // The planted bytes bypass every check, so the refusal below comes from the load.
  ContentId dup = store.plant(repeated);
  EXPECT_EQ(shown(decode_canonical_actor(store, dup)),
            storage("failed to decode value from canonical dag-cbor: Msg(\"Duplicate map key\")"));
}

TEST(JournalStore, StoreFailuresReachTheCallerAsStorageErrors) {
  Blocks store;
  Actor actor{"m", "h"};
  auto bytes = to_canonical_actor(actor).value();
  // The identifier is computed but nothing is stored, so the first load is NotFound.
  ContentId id = codec::structured_cid_unchecked(bytes);

  EXPECT_EQ(shown(decode_canonical_actor(store, id)),
            storage("node not found: " + codec::cid_text(id)));

  store.blocks[id] = bytes;
  // Flipping one bit of byte 3 keeps the block under `id`, so verification computes a different
  // identifier and the message names both.
  store.blocks[id][3] ^= 1;
  std::string computed = codec::cid_text(codec::structured_cid_unchecked(store.blocks[id]));
  EXPECT_EQ(shown(decode_canonical_actor(store, id)),
            storage("content verification failed: expected " + codec::cid_text(id) + ", computed " +
                    computed));

  // Bytes stored under their raw identifier never verify as a record.
  ContentId raw = codec::raw_cid_of(bytes);
  // Verification hashes the bytes as a record, which gives `id` and not `raw`.
  store.blocks[raw] = bytes;
  EXPECT_EQ(shown(decode_canonical_actor(store, raw)),
            storage("content verification failed: expected " + codec::cid_text(raw) +
                    ", computed " + codec::cid_text(id)));

  // Different bytes already under the identifier.
  Projection p{1, "r", "messages", rid(1), {}};
  auto p_bytes = to_canonical_projection(p).value();
  ContentId p_id = codec::structured_cid_unchecked(p_bytes);
  // "other" held under the projection's identifier makes its insert a collision, shown with the
  // collision text.
  store.blocks[p_id] = "other";
  EXPECT_EQ(
      shown(store_projection(store, p)),
      storage("content-id collision: " + codec::cid_text(p_id) + " already holds different bytes"));

  // Backend failures are reworded by from_store to the operation name and the detail.
  store.fail_reads = true;
  EXPECT_EQ(shown(decode_canonical_projection(store, p_id)), storage("Get: disk on fire"));
  store.fail_inserts = true;
  // fail_inserts makes the insert fail, so the error is the Insert backend text.
  EXPECT_EQ(shown(store_request_record(store, RequestRecord{})),
            storage("Insert: record bytes exceed limit 24"));

  // An encoding failure stops before the store is touched.
  int inserts = store.inserts;
  SessionConfig bad;
  bad.auxiliary = json::Value(INFINITY);
  EXPECT_EQ(
      shown(store_journal_node(store, make_journal_node(kinds::Run{2, bad, sid(1)}, std::nullopt))),
      storage("failed to encode value as canonical dag-cbor: "
              "Msg(\"Struct value cannot be serialized.\")"));
  EXPECT_EQ(store.inserts, inserts);
}

TEST(JournalStore, SubmissionsAreReadFromBytes) {
  Submission s{sid(1), sid(2), sid(3),
               Proposal{std::nullopt, {Change{sid(4), ChangeAction::Include, "why"}}, sid(5)}};
  // A round trip through bytes alone, with no store.
  auto bytes = to_canonical_submission(s);
  ASSERT_TRUE(bytes.ok());
  auto back = decode_canonical_submission(bytes.value());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value() == s);
  // One extra zero byte is left after the value and is refused as trailing data.
  EXPECT_EQ(decode_canonical_submission(bytes.value() + std::string(1, '\0')).error().display(),
            "failed to decode value from canonical dag-cbor: TrailingData");
  // A non-shortest head anywhere is refused before any member is read.
  std::string long_head = bytes.value();
  // These two edits replace the leading head with a longer encoding. The canonical check refuses
  // it with the plain non-canonical error, before any member is decoded.
  long_head[0] = '\xb8';
  long_head.insert(1, 1, '\x04');
  EXPECT_EQ(decode_canonical_submission(long_head).error().display(),
            codec::CodecError::non_canonical().display());
}

}  // namespace
}  // namespace zirm::journal
