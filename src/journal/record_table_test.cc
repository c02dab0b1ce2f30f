/*
 * Checks the record tables end to end: every journal kind and every standalone record survives
 * writing and strict reading, and chosen records give exact bytes. It also checks that keys come
 * out in canonical order, with lists kept in order and sets sorted. Values are built with sid and
 * rid, written, then compared by bytes, by keys read back through a generic CborValue tree, or by
 * the reader's exact error text. The refusal cases rely on mutated, which edits that tree and
 * re-encodes it. A last test writes a chained journal into a directory store for an outside
 * reader.
 */
#include "journal/record_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "codec/cbor.h"
#include "codec/cbor_test_support.h"
#include "codec/cbor_value.h"
#include "frame/event.h"
#include "journal/record_io.h"
#include "store/session_store.h"

namespace zirm::journal {
namespace {

using namespace ::zirm::codec::testing;

using codec::CborValue;

// sid makes a structured identifier and rid a raw one, each from distinct text, so each number
// gives a distinct link. Putting one kind where the other is required produces the codec-mismatch
// texts below.
ContentId sid(int n) { return codec::structured_cid_unchecked("s" + std::to_string(n)); }
ContentId rid(int n) { return codec::raw_cid_of("r" + std::to_string(n)); }

// The exact CBOR form of a link, used to assemble expected bytes by hand.
std::string link_bytes(const ContentId& id) {
  std::string out;
  codec::put_link(out, id);
  return out;
}
// The exact CBOR text form, head included, so expected byte strings need not spell out lengths.
std::string text_bytes(std::string_view s) {
  std::string out;
  codec::put_text(out, s);
  return out;
}
// Two lowercase hex digits per byte, high half first (0xa2 gives "a2"), so byte comparisons print
// readable diffs.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// dec_msg builds the display text of a decode error with a Msg detail. dec builds it for the other
// detail forms, such as Eof or DepthLimit.
std::string dec_msg(std::string_view m) {
  return "failed to decode value from canonical dag-cbor: Msg(\"" + std::string(m) + "\")";
}
std::string dec(std::string_view detail) {
  return "failed to decode value from canonical dag-cbor: " + std::string(detail);
}

// --- Sample values of every record.

SessionConfig rich_settings() {
  // Every setting is moved away from its default. The JSON values cover a quote inside text, a
  // negative integer, a float, a null, a boolean and the largest 64-bit value nested in an array.
  // admitted_inputs is unsorted, so the written set can be seen sorted.
  SessionConfig c;
  c.authority = "ops";
  json::Object ctx;
  ctx.emplace("tenant", json::Value(std::string("a\"b")));
  ctx.emplace("n", json::Value(int64_t{-7}));
  c.authority_context = json::Value(std::move(ctx));
  c.max_catalog_entries = 1;
  c.max_fetched_bytes = uint64_t{1} << 40;
  c.max_history_nodes = 23;
  c.max_record_bytes = 24;
  json::Array aux;
  aux.emplace_back(1.5);
  aux.emplace_back(json::Value());
  aux.emplace_back(true);
  aux.emplace_back(json::Array{json::Value(uint64_t{UINT64_MAX})});
  c.auxiliary = json::Value(std::move(aux));
  c.hermetic = true;
  c.admitted_inputs = {"zeta", "alpha", "Beta"};
  return c;
}

// An entry keyed by n, with a raw source and a span from 0 to 5.
Entry entry(int n) { return Entry{sid(n), rid(n), "user", Span{0, 5}}; }

Projection projection() {
  return Projection{1, "json-messages-v1", "messages", rid(1), {entry(1), entry(2)}};
}

// Roles are inserted out of their listed order, and the written map does not keep that order.
Pins pins() {
  Pins p;
  p.objective = "ship it";
  p.entries[PinRole::LiveToolExchange] = sid(3);
  p.entries[PinRole::Objective] = sid(1);
  p.entries[PinRole::ObservedFacts] = sid(2);
  return p;
}

// offered toggles the omittable key and filled toggles the four nullable ones, so the two flags
// cover both ways an optional field is written.
Catalog catalog(bool offered, bool filled) {
  Catalog c;
  if (offered) c.offered = sid(1);
  c.run = sid(2);
  c.root = sid(3);
  c.request = sid(4);
  c.before = sid(5);
  c.universe = sid(6);
  c.policy = sid(7);
  if (filled) {
    c.expected_head = sid(8);
    c.context_revision = sid(9);
    c.pin_revision = sid(10);
    c.pins = sid(11);
  }
  c.entries = {entry(12)};
  return c;
}

// offset is 2^32, which needs the eight-byte integer form, and next_offset is 24, the first value
// CBOR writes with a one-byte extension. The first card's cid is not a real identifier and its
// preview holds a two-byte UTF-8 character. The second card is all defaults.
Page page() {
  return Page{sid(1),
              std::nullopt,
              uint64_t{1} << 32,
              24,
              {Card{"not a cid", true, false, 9, "pr\xc3\xa9view"}, Card{}}};
}

// Unfilled, the proposal has two null links and no changes. Filled, it has links and a change
// whose reason is empty.
Proposal proposal(bool filled) {
  Proposal p;
  if (filled) {
    p.expected_head = sid(20);
    p.inverse = sid(21);
    p.changes = {Change{sid(22), ChangeAction::Park, "too long"},
                 Change{sid(23), ChangeAction::Summarise, ""}};
  }
  return p;
}

// queued toggles the omittable link. accepted sets after, objective_ref and one elision, while
// refused sets the outcome to Capacity and leaves the nullable fields empty. bytes is 2^33, so it
// needs a 64-bit value.
Decision decision(bool queued, bool accepted) {
  Decision d;
  if (queued) d.queued = sid(1);
  d.run = sid(2);
  d.root = sid(3);
  d.catalog = sid(4);
  d.proposal = sid(5);
  d.actor = sid(6);
  d.policy = sid(7);
  d.before = sid(8);
  if (accepted) {
    d.after = sid(9);
    d.objective_ref = "goal";
    d.elisions = {Elision{sid(10), sid(11)}};
  } else {
    d.outcome = RefusalReason::Capacity;
  }
  d.bytes = uint64_t{1} << 33;
  return d;
}

// One journal record of every kind and every tool-call change.
std::vector<JournalRecord> all_records() {
  // Kinds with optional or nested parts appear more than once: empty and full pins, rich and
  // default settings, and a returned change with and without execution and with a repeated source.
  // Every change variant is included.
  return {
      kinds::CompositionQueued{sid(1)},
      kinds::CompositionPage{sid(2)},
      kinds::CompositionCatalog{sid(3)},
      kinds::CompositionProposed{sid(4)},
      kinds::Composition{sid(5)},
      kinds::SemanticPins{pins()},
      kinds::SemanticPins{Pins{"", {}}},
      kinds::Run{kJournalSchema, rich_settings(), sid(6)},
      kinds::Run{kJournalSchema, SessionConfig{}, sid(6)},
      kinds::Observation{sid(7)},
      kinds::ToolOutput{sid(8), "out.txt"},
      kinds::ToolBatch{sid(9), {sid(10), sid(11)}, {}},
      kinds::ToolCall{sid(12), change::Started{}},
      kinds::ToolCall{sid(12), change::Returned{sid(13),
                                                {sid(15), sid(14), sid(15)},
                                                ToolReturnKind::Failed,
                                                ExecutionClass::TimedOut}},
      kinds::ToolCall{sid(12), change::Returned{sid(13), {}, ToolReturnKind::Host, std::nullopt}},
      kinds::ToolCall{sid(12), change::Sources{{sid(16)}}},
      kinds::ToolCall{sid(12), change::Delivered{sid(17)}},
      kinds::ToolCall{sid(12), change::Resolved{sid(18)}},
      kinds::ToolCall{sid(12),
                      change::Closed{sid(19), "resumed after the previous writer stopped"}},
      kinds::Reply{sid(20), sid(21)},
      kinds::ModelMessage{sid(22), sid(23)},
      kinds::VerdictRecord{sid(24), sid(25), Verdict::Question},
      kinds::Failure{sid(26), sid(27)},
      kinds::Intervention{sid(28)},
      kinds::RequestIntervention{sid(29), sid(30)},
      kinds::UnitMinted{sid(31)},
      kinds::Packet{sid(32), {sid(34), sid(33)}},
      kinds::ProjectionRecorded{sid(35)},
      kinds::RequestRecorded{sid(36)},
      kinds::Resume{sid(37), "local-session"},
      kinds::Transcript{{sid(38)}},
      kinds::Outcome{sid(39), sid(40), ControlOutcome::AwaitOperator},
      kinds::RetrievalReceipt{sid(41)},
  };
}

// ---------------------------------------------------------------------------------------------

TEST(JournalRecords, EveryKindRoundTrips) {
  // Kinds are marked by variant index, so the check after the loop fails for any kind that
  // all_records leaves out.
  std::vector<bool> kind_seen(kJournalKindCount, false);
  for (const JournalRecord& record : all_records()) {
    kind_seen[record.index()] = true;
    // Each node gets a single parent, so the parents set is not empty.
    const JournalNode node = make_journal_node(record, sid(99));
    SCOPED_TRACE(std::string(kJournalKindNames[record.index()]));
    auto bytes = to_canonical_journal_node(node);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    // The writer's output must itself pass the acceptance test that reading applies first.
    EXPECT_TRUE(codec::check_canonical(bytes.value()).ok());
    auto back = decode_journal_node(bytes.value());
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(back.value() == node);
    // The full read also re-encodes and compares with the input, which the journal decoder above
    // does not require.
    auto full = from_canonical<JournalNode>(bytes.value(), ReadStyle::Journal);
    ASSERT_TRUE(full.ok()) << full.error().display();
  }
  for (size_t k = 0; k < kJournalKindCount; ++k) EXPECT_TRUE(kind_seen[k]) << kJournalKindNames[k];
}

// Every record read on its own: written, accepted by the acceptance test, read strictly, equal.
struct RoundTrip {
  const char* name;
  std::function<std::string()> run;  // "ok" or the failure
};

// Captures the value by copy so the case can run after the vector is built. A write failure, a
// read failure and an unequal value each yield a distinct text.
template <class T>
RoundTrip round_trip(const char* name, T value) {
  return {name, [value]() -> std::string {
            auto bytes = to_canonical(value);
            if (!bytes.ok()) return bytes.error().display();
            auto back = from_canonical<T>(bytes.value());
            if (!back.ok()) return back.error().display();
            return back.value() == value ? "ok" : "decoded value differs";
          }};
}

TEST(JournalRecords, EveryRecordTypeRoundTrips) {
  // Edge values sit alongside the samples: the largest 32-bit schema, an empty entry list, empty
  // texts, an empty span and both ends of the 64-bit policy.
  const std::vector<RoundTrip> cases = {
      round_trip("projection", projection()),
      round_trip("projection empty", Projection{UINT32_MAX, "r", "input", rid(1), {}}),
      round_trip("pins", pins()),
      round_trip("request", RequestRecord{sid(1), sid(2), rid(3), "openai"}),
      round_trip("request without composition", RequestRecord{std::nullopt, sid(2), rid(3), ""}),
      round_trip("catalog offered filled", catalog(true, true)),
      round_trip("catalog bare", catalog(false, false)),
      round_trip("page", page()),
      round_trip("actor empty", Actor{"", ""}),
      round_trip("policy zero", CatalogPolicy{0}),
      round_trip("policy max", CatalogPolicy{UINT64_MAX}),
      round_trip("queued", Queued{sid(1), Actor{"m", "h"}, proposal(true)}),
      round_trip("decision accepted queued", decision(true, true)),
      round_trip("decision refused", decision(false, false)),
      round_trip("submission", Submission{sid(1), sid(2), sid(3), proposal(true)}),
      round_trip("submission without queued",
                 Submission{std::nullopt, sid(2), sid(3), proposal(false)}),
      round_trip("retrieval",
                 make_retrieval_node(RetrievalBody{sid(1),
                                                   Span{7, 7},
                                                   100,
                                                   rid(2),
                                                   {RetrievalPart{sid(3), Span{0, 4}, sid(1)},
                                                    RetrievalPart{sid(4), Span{4, 7}, sid(5)}}})),
      round_trip("settings", rich_settings()),
      round_trip("settings default", SessionConfig{}),
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), "ok") << c.name;

  // A root event checked against the frame's own writer, with a sequence of 2^32.
  frame::RootEvent root{frame::RootKind::UserAction, rid(1), uint64_t{1} << 32};
  auto bytes = to_canonical(root);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), frame::to_canonical_root(root));  // the table agrees with the frame
  auto back = from_canonical<frame::RootEvent>(bytes.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->kind, root.kind);
  EXPECT_EQ(back->content, root.content);
  EXPECT_EQ(back->seq, root.seq);
}

// ---------------------------------------------------------------------------------------------
// Exact bytes.

TEST(JournalRecords, ReplyNodeBytes) {
  // A reply node with one parent, written in full.
  auto bytes = to_canonical_journal_node(make_journal_node(kinds::Reply{sid(1), sid(2)}, sid(3)));
  ASSERT_TRUE(bytes.ok());
  // A two-entry map: first parents, a one-element array holding the parent link, then payload, a
  // one-entry map from the kind name to the two-entry body. parents precedes payload because it is
  // bytewise smaller at equal length, and event precedes request because it is shorter.
  std::string want = "\xa2" + text_bytes("parents") + "\x81" + link_bytes(sid(3)) +
                     text_bytes("payload") + "\xa1" + text_bytes("reply") + "\xa2" +
                     text_bytes("event") + link_bytes(sid(1)) + text_bytes("request") +
                     link_bytes(sid(2));
  // Pins the total length too, so any change in the size of a link shows here.
  EXPECT_EQ(bytes->size(), 163u);
  EXPECT_EQ(hex(bytes.value()), hex(want));
}

TEST(JournalRecords, PayloadBytes) {
  // Each case gives the payload bytes expected after the head that all nodes share.
  struct Case {
    const char* name;
    JournalRecord record;
    std::string payload;  // the bytes after "payload"
  };
  // started is bare text under change, and the control outcome is written in lower case. The
  // tool_batch case shows an empty list as an empty array, with invocations keeping sid(3) before
  // sid(2).
  const std::vector<Case> cases = {
      {"verdict", kinds::VerdictRecord{sid(1), sid(2), Verdict::Answer},
       "\xa1" + text_bytes("verdict") + "\xa3" + text_bytes("event") + link_bytes(sid(1)) +
           text_bytes("reply") + link_bytes(sid(2)) + text_bytes("verdict") + text_bytes("answer")},
      {"started", kinds::ToolCall{sid(1), change::Started{}},
       "\xa1" + text_bytes("tool_call") + "\xa2" + text_bytes("change") + text_bytes("started") +
           text_bytes("invocation") + link_bytes(sid(1))},
      {"outcome", kinds::Outcome{sid(1), sid(2), ControlOutcome::ToolDispatch},
       "\xa1" + text_bytes("outcome") + "\xa3" + text_bytes("event") + link_bytes(sid(1)) +
           text_bytes("reply") + link_bytes(sid(2)) + text_bytes("control") +
           text_bytes("tool_dispatch")},
      {"tool_batch empty entries", kinds::ToolBatch{sid(1), {sid(3), sid(2)}, {}},
       "\xa1" + text_bytes("tool_batch") + "\xa3" + text_bytes("reply") + link_bytes(sid(1)) +
           text_bytes("entries") + "\x80" + text_bytes("invocations") + "\x82" +
           link_bytes(sid(3)) + link_bytes(sid(2))},
  };
  for (const auto& c : cases) {
    // No parent, so parents is written as an empty array.
    auto bytes = to_canonical_journal_node(make_journal_node(c.record, std::nullopt));
    ASSERT_TRUE(bytes.ok());
    // The shared head: the two-key node map, an empty parents array, then the payload key.
    std::string head = "\xa2" + text_bytes("parents") + "\x80" + text_bytes("payload");
    EXPECT_EQ(hex(bytes.value()), hex(head + c.payload)) << c.name;
  }
}

TEST(JournalRecords, RecordBytes) {
  // An entry's keys come out as role, span, event, source, ordered by length, and the span's keys
  // as end then start. start 0 is a single zero byte, built with std::string(1, '\0') because a C
  // string would end at it.
  const std::string entry_bytes = "\xa4" + text_bytes("role") + text_bytes("user") +
                                  text_bytes("span") + "\xa2" + text_bytes("end") + "\x05" +
                                  text_bytes("start") + std::string(1, '\0') + text_bytes("event") +
                                  link_bytes(sid(1)) + text_bytes("source") + link_bytes(rid(1));
  auto p = to_canonical_projection(Projection{1, "r", "messages", rid(9), {entry(1)}});
  ASSERT_TRUE(p.ok());
  // The entry is looked for inside the projection rather than compared whole.
  EXPECT_NE(p->find(entry_bytes), std::string::npos);

  auto empty_proposal = to_canonical(Proposal{});
  ASSERT_TRUE(empty_proposal.ok());
  // An empty proposal: three keys, an empty changes array and two nulls.
  EXPECT_EQ(hex(empty_proposal.value()),
            hex("\xa3" + text_bytes("changes") + "\x80" + text_bytes("inverse") + "\xf6" +
                text_bytes("expected_head") + "\xf6"));

  auto refused = to_canonical(decision(false, false));
  ASSERT_TRUE(refused.ok());
  // A refused outcome is a one-entry map from Refused to the reason name.
  EXPECT_NE(refused->find(text_bytes("outcome") + "\xa1" + text_bytes("Refused") +
                          text_bytes("Capacity")),
            std::string::npos);

  auto empty_pins = to_canonical_objective(Pins{"o", {}});
  ASSERT_TRUE(empty_pins.ok());
  // Empty pins still write the entries key, as an empty map.
  EXPECT_EQ(hex(empty_pins.value()), hex("\xa2" + text_bytes("entries") + "\xa0" +
                                         text_bytes("objective") + text_bytes("o")));

  auto with_page = to_canonical_page(page());
  ASSERT_TRUE(with_page.ok());
  // offset 2^32 takes the eight-byte head, next_offset 24 takes the one-byte extension, and the
  // missing expected_head is written as a null.
  EXPECT_NE(with_page->find(text_bytes("offset") + "\x1b" + std::string("\0\0\0\x01\0\0\0\0", 8)),
            std::string::npos);
  EXPECT_NE(with_page->find(text_bytes("next_offset") + "\x18\x18"), std::string::npos);
  EXPECT_NE(with_page->find(text_bytes("expected_head") + "\xf6"), std::string::npos);

  frame::RootEvent root{frame::RootKind::OperatorPrompt, rid(1), 0};
  auto root_bytes = to_canonical(root);
  ASSERT_TRUE(root_bytes.ok());
  // Pins the root's encoded length.
  EXPECT_EQ(root_bytes->size(), 76u);
}

// ---------------------------------------------------------------------------------------------
// Key order and entry counts, read back from the bytes.

CborValue tree(std::string_view bytes) {
  // On a decode failure the test is marked failed and an empty value is returned, so callers carry
  // on and report further mismatches.
  auto v = codec::decode_value(bytes);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().display());
  return v.ok() ? v.value() : CborValue{};
}

// The value at a path of map keys.
CborValue* at(CborValue& v, std::initializer_list<std::string_view> path) {
  CborValue* cur = &v;
  for (auto key : path) {
    if (cur == nullptr || cur->kind != CborValue::Kind::Map) return nullptr;
    cur = map_member(*cur, key);
  }
  return cur;
}

// Keys in the order the bytes hold them, separated by spaces, which is how the tests observe the
// written order.
std::string keys_text(const CborValue* map) {
  if (map == nullptr) return "<none>";
  std::string out;
  for (const auto& k : map->keys) out += (out.empty() ? "" : " ") + k;
  return out;
}

template <class T>
std::string keys_of(const T& value, std::initializer_list<std::string_view> path = {}) {
  auto bytes = to_canonical(value);
  if (!bytes.ok()) return bytes.error().display();
  CborValue v = tree(bytes.value());
  return keys_text(at(v, path));
}

// Writes the record as a node without parents and lists the keys at a path inside it.
std::string node_keys(const JournalRecord& r, std::initializer_list<std::string_view> path) {
  auto bytes = to_canonical_journal_node(make_journal_node(r, std::nullopt));
  CborValue v = tree(bytes.value());
  return keys_text(at(v, path));
}

// Canonical order puts shorter keys first and sorts keys of equal length bytewise: name (4) comes
// before event (5), and in a run root (4) comes before config and schema (6, c before s).
// Omittable keys vanish when empty, as in the returned change without execution, while nullable
// keys stay.
TEST(JournalRecords, KeysStandInCanonicalOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {node_keys(kinds::ToolOutput{sid(1), "n"}, {"payload", "tool_output"}), "name event"},
      {node_keys(kinds::Run{2, SessionConfig{}, sid(1)}, {"payload", "run"}), "root config schema"},
      {node_keys(kinds::Run{2, SessionConfig{}, sid(1)}, {"payload", "run", "config"}),
       "hermetic authority auxiliary max_retries max_elapsed_ms admitted_inputs max_slice_bytes "
       "max_dereferences max_record_bytes authority_context max_fetched_bytes max_history_nodes "
       "max_catalog_entries max_navigation_calls"},
      {node_keys(kinds::Packet{sid(1), {}}, {"payload", "packet"}), "events packet"},
      {node_keys(kinds::Resume{sid(1), "a"}, {"payload", "resume"}), "starting authority"},
      {node_keys(kinds::RequestIntervention{sid(1), sid(2)}, {"payload", "request_intervention"}),
       "event request"},
      {node_keys(kinds::ToolCall{sid(1),
                                 change::Returned{
                                     sid(2), {}, ToolReturnKind::Failed, ExecutionClass::Failed}},
                 {"payload", "tool_call", "change", "returned"}),
       "kind event sources execution"},
      {node_keys(
           kinds::ToolCall{sid(1),
                           change::Returned{sid(2), {}, ToolReturnKind::Observed, std::nullopt}},
           {"payload", "tool_call", "change", "returned"}),
       "kind event sources"},
      {node_keys(kinds::ToolCall{sid(1), change::Closed{sid(2), "r"}},
                 {"payload", "tool_call", "change", "closed"}),
       "event reason"},
      {node_keys(kinds::SemanticPins{pins()}, {"payload", "semantic_pins", "pins"}),
       "entries objective"},
      {keys_of(projection()), "field schema entries renderer template"},
      {keys_of(RequestRecord{sid(1), sid(2), rid(3), "f"}),
       "format commitment projection composition"},
      {keys_of(RequestRecord{std::nullopt, sid(2), rid(3), "f"}), "format commitment projection"},
      {keys_of(catalog(true, false)),
       "run pins root before policy entries offered request universe pin_revision expected_head "
       "context_revision"},
      {keys_of(catalog(false, true)),
       "run pins root before policy entries request universe pin_revision expected_head "
       "context_revision"},
      {keys_of(page()), "cards offset catalog next_offset expected_head"},
      {keys_of(Actor{"m", "h"}), "model harness"},
      {keys_of(Queued{sid(1), Actor{}, Proposal{}}), "actor catalog proposal"},
      {keys_of(Queued{sid(1), Actor{}, Proposal{}}, {"proposal"}), "changes inverse expected_head"},
      {keys_of(decision(true, true)),
       "run pins root actor after bytes before policy queued catalog outcome version elisions "
       "proposal pin_revision expected_head objective_ref context_revision"},
      {keys_of(decision(false, false)),
       "run pins root actor after bytes before policy catalog outcome version elisions proposal "
       "pin_revision expected_head objective_ref context_revision"},
      {keys_of(Submission{sid(1), sid(2), sid(3), Proposal{}}), "actor queued catalog proposal"},
      {keys_of(Submission{std::nullopt, sid(2), sid(3), Proposal{}}), "actor catalog proposal"},
      {keys_of(make_retrieval_node(RetrievalBody{sid(1), {}, 0, rid(1), {}}), {"payload"}),
       "span parts total payload pointer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // All six roles, in canonical order rather than declaration order.
  Pins all;
  // Sorted by length, then by bytes, the six roles read Objective, ObservedFacts, LatestOperator,
  // SelectedTarget, LiveToolExchange, SystemConstraint.
  for (int r = 0; r < 6; ++r) all.entries[static_cast<PinRole>(r)] = sid(r);
  EXPECT_EQ(
      keys_of(all, {"entries"}),
      "Objective ObservedFacts LatestOperator SelectedTarget LiveToolExchange SystemConstraint");
}

TEST(JournalRecords, ListsKeepTheirOrderAndSetsAreSorted) {
  // Identifier lists keep order and repeats; node parents are an ascending set.
  JournalNode node = make_journal_node(kinds::Packet{sid(1), {sid(3), sid(2), sid(3)}}, sid(4));
  // The parents are replaced by an unsorted list with a repeat. The written set keeps two sorted
  // links, while the packet's events keep all three in order.
  node.parents = {sid(5), sid(4), sid(5)};
  auto bytes = to_canonical_journal_node(node);
  ASSERT_TRUE(bytes.ok());
  CborValue v = tree(bytes.value());
  CborValue* events = at(v, {"payload", "packet", "events"});
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->items.size(), 3u);
  EXPECT_EQ(events->items[0].link, sid(3));
  EXPECT_EQ(events->items[2].link, sid(3));
  CborValue* parents = at(v, {"parents"});
  ASSERT_EQ(parents->items.size(), 2u);
  // Ascending order is checked by comparing the two links directly.
  EXPECT_TRUE(parents->items[0].link < parents->items[1].link);

  SessionConfig c;
  // admitted_inputs is a text set written in plain bytewise order, so ab sorts before b, unlike
  // map keys, which go by length first.
  c.admitted_inputs = {"b", "a", "ab"};
  auto settings = to_canonical_settings(c);
  ASSERT_TRUE(settings.ok());
  CborValue s = tree(settings.value());
  // hermetic is the shortest settings key, so it comes first.
  ASSERT_EQ(keys_text(&s).substr(0, 8), "hermetic");
  const CborValue* inputs = at(s, {"admitted_inputs"});
  ASSERT_EQ(inputs->items.size(), 3u);
  EXPECT_EQ(inputs->items[0].text, "a");
  EXPECT_EQ(inputs->items[1].text, "ab");
  EXPECT_EQ(inputs->items[2].text, "b");
  // 0xae is the head of a fourteen-entry map: every setting is written, even at its default.
  EXPECT_EQ(static_cast<unsigned char>(settings.value()[0]), 0xae);
  // An unset authority_context is written as a null, not left out.
  EXPECT_EQ(at(s, {"authority_context"})->kind, CborValue::Kind::Null);
}

// The JSON object's keys are sorted like map keys (a, c, bb). 1.0 stays an eight-byte float rather
// than becoming an integer. The most negative 64-bit integer takes the eight-byte negative form,
// and -1 fits in its head byte.
TEST(JournalRecords, JsonValuesTakeTheirCborForms) {
  SessionConfig c;
  json::Object o;
  o.emplace("bb", json::Value(int64_t{-1}));
  o.emplace("a", json::Value(1.0));
  o.emplace("c", json::Value(int64_t{INT64_MIN}));
  c.auxiliary = json::Value(std::move(o));
  auto bytes = to_canonical_settings(c);
  ASSERT_TRUE(bytes.ok());
  std::string want = text_bytes("auxiliary") + "\xa3" + text_bytes("a") +
                     std::string("\xfb\x3f\xf0\0\0\0\0\0\0", 9) + text_bytes("c") +
                     std::string("\x3b\x7f\xff\xff\xff\xff\xff\xff\xff", 9) + text_bytes("bb") +
                     "\x20";
  EXPECT_NE(bytes->find(want), std::string::npos) << hex(bytes.value());
}

// ---------------------------------------------------------------------------------------------
// Strict reading: each case takes the canonical bytes of a record, changes its generic form and
// re-encodes it canonically, then reads it back.

struct Refusal {
  // read is the reader under test, and want is the exact display text, or ok.
  const char* name;
  std::string bytes;
  std::function<std::string(std::string_view)> read;
  std::string want;
};

// Reads through from_canonical, so the acceptance test, the typed decode and the re-encoding
// comparison all apply.
template <class T>
std::string read_as(std::string_view bytes) {
  auto r = from_canonical<T>(bytes);
  return r.ok() ? "ok" : r.error().display();
}
// The journal decoder: strict typed reading, but without the re-encoding comparison, so a null
// execution or an extra node key still reads as ok.
std::string read_node(std::string_view bytes) {
  auto r = decode_journal_node(bytes);
  return r.ok() ? "ok" : r.error().display();
}
std::string read_submission(std::string_view bytes) {
  auto r = decode_canonical_submission(bytes);
  return r.ok() ? "ok" : r.error().display();
}
std::string read_retrieval(std::string_view bytes) {
  auto r = decode_canonical_retrieval(bytes);
  return r.ok() ? "ok" : r.error().display();
}

// Failures in writing or re-encoding are reported as test failures, and the edited bytes are
// returned either way.
template <class T>
std::string mutated(const T& value, const std::function<void(CborValue&)>& change) {
  auto bytes = to_canonical(value);
  EXPECT_TRUE(bytes.ok());
  CborValue v = tree(bytes.value());
  change(v);
  std::string out;
  EXPECT_TRUE(codec::encode_value(v, out).ok());
  return out;
}

// Walks the path key by key, then sets key to value in the map it reaches.
std::function<void(CborValue&)> put(std::initializer_list<std::string_view> path, std::string key,
                                    CborValue value) {
  std::vector<std::string_view> p(path);
  return [p, key, value](CborValue& v) {
    CborValue* m = &v;
    for (auto k : p) m = map_member(*m, k);
    ASSERT_NE(m, nullptr);
    set_member(*m, key, value);
  };
}

// Removes each named key from the map the path reaches.
std::function<void(CborValue&)> drop(std::initializer_list<std::string_view> path,
                                     std::vector<std::string> keys) {
  std::vector<std::string_view> p(path);
  return [p, keys](CborValue& v) {
    CborValue* m = &v;
    for (auto k : p) m = map_member(*m, k);
    ASSERT_NE(m, nullptr);
    for (const auto& key : keys) drop_member(*m, key);
  };
}

// Renames matching keys in place and leaves every other key as it is.
std::function<void(CborValue&)> rename(std::initializer_list<std::string_view> path,
                                       std::string from, std::string to) {
  std::vector<std::string_view> p(path);
  return [p, from, to](CborValue& v) {
    CborValue* m = &v;
    for (auto k : p) m = map_member(*m, k);
    ASSERT_NE(m, nullptr);
    for (auto& k : m->keys) {
      if (k == from) k = to;
    }
  };
}

// Shorthands for building generic values; uint gives a non-negative integer.
CborValue text(std::string_view s) { return CborValue::text_of(s); }
CborValue uint(uint64_t n) { return CborValue::integer(false, n); }
CborValue link(const ContentId& id) { return CborValue::link_of(id); }

// Every node built here carries the parent sid(99).
JournalNode node_of(JournalRecord r) { return make_journal_node(std::move(r), sid(99)); }

// Expected-name lists in table field order, as the reader's unknown-field errors give them.
const char* kProjectionNames = "one of `schema`, `renderer`, `field`, `template`, `entries`";
const char* kRoleNames =
    "one of `Objective`, `SelectedTarget`, `ObservedFacts`, `LatestOperator`, "
    "`SystemConstraint`, `LiveToolExchange`";
const char* kCatalogNames =
    "one of `offered`, `run`, `root`, `request`, `expected_head`, `before`, `universe`, `policy`, "
    "`context_revision`, `pin_revision`, `pins`, `entries`";
const char* kKindNames =
    "one of `composition_queued`, `composition_page`, `composition_catalog`, "
    "`composition_proposed`, `composition`, `semantic_pins`, `run`, `observation`, "
    "`tool_output`, `tool_batch`, `tool_call`, `reply`, `model_message`, `verdict`, `failure`, "
    "`intervention`, `request_intervention`, `unit`, `packet`, `projection`, `request`, "
    "`resume`, `transcript`, `outcome`, `retrieval`";
const char* kSettingsNames =
    "one of `authority`, `authority_context`, `max_catalog_entries`, `max_fetched_bytes`, "
    "`max_dereferences`, `max_navigation_calls`, `max_retries`, `max_elapsed_ms`, "
    "`max_history_nodes`, `max_record_bytes`, `max_slice_bytes`, `auxiliary`, `hermetic`, "
    "`admitted_inputs`";
// The texts for a raw link where a structured one is required, and for the reverse.
const std::string kRawInStructured =
    "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55";
const std::string kStructuredInRaw =
    "CID is not the content-addressable profile: expected raw codec 0x55, got 0x71";

// Builds the exact unknown-field message from the key and the accepted names.
std::string unknown_field(std::string_view key, std::string_view names) {
  return dec_msg("unknown field `" + std::string(key) + "`, expected " + std::string(names));
}

// Each case alters one thing in otherwise canonical bytes and expects one exact text. Where two
// keys are dropped, the reader names only the first missing field in table order: schema before
// template, projection before commitment, event before reply.
TEST(JournalRecords, StrictReadingRefusesWithExactTexts) {
  const Projection p = projection();
  const RequestRecord request{sid(1), sid(2), rid(3), "f"};
  const Queued queued{sid(1), Actor{}, proposal(true)};
  const Decision accepted = decision(false, true);
  const Submission submission{std::nullopt, sid(1), sid(2), Proposal{}};
  // An actor written inline as a map, for fields that expect the actor as a link.
  const CborValue inline_actor = CborValue::map_of({"model", "harness"}, {text("m"), text("h")});
  const RetrievalNode receipt = make_retrieval_node(
      RetrievalBody{sid(1), {}, 0, rid(1), {RetrievalPart{sid(2), {}, sid(3)}}});
  // Root events take their kind from their own vocabulary, which excludes journal kind names such
  // as observation.
  const frame::RootEvent root{frame::RootKind::UserAction, rid(1), 0};

  const JournalNode observation = node_of(kinds::Observation{sid(1)});
  const JournalNode reply = node_of(kinds::Reply{sid(1), sid(2)});
  const JournalNode verdict = node_of(kinds::VerdictRecord{sid(1), sid(2), Verdict::Answer});
  const JournalNode failure = node_of(kinds::Failure{sid(1), sid(2)});
  const JournalNode run = node_of(kinds::Run{2, SessionConfig{}, sid(1)});
  const JournalNode started = node_of(kinds::ToolCall{sid(1), change::Started{}});
  const JournalNode returned = node_of(
      kinds::ToolCall{sid(1), change::Returned{sid(2), {}, ToolReturnKind::Host, std::nullopt}});
  const JournalNode closed = node_of(kinds::ToolCall{sid(1), change::Closed{sid(2), "r"}});
  const JournalNode delivered = node_of(kinds::ToolCall{sid(1), change::Delivered{sid(2)}});
  const JournalNode outcome = node_of(kinds::Outcome{sid(1), sid(2), ControlOutcome::Deliver});

  // Replaces key in the first element of the list at the path, so that list must not be empty.
  auto entry0 = [](std::initializer_list<std::string_view> list, const char* key, CborValue value) {
    std::vector<std::string_view> path(list);
    return [path, key, value](CborValue& v) {
      CborValue* m = &v;
      for (auto k : path) m = map_member(*m, k);
      *map_member(m->items[0], key) = value;
    };
  };
  // The error given when the typed read succeeds but re-encoding does not reproduce the input.
  const std::string round_trip = codec::CodecError::round_trip().display();

  const std::vector<Refusal> cases = {
      // Records read on their own.
      {"projection unknown key", mutated(p, put({}, "note", uint(1))), read_as<Projection>,
       unknown_field("note", kProjectionNames)},
      {"projection key in other case", mutated(p, rename({}, "schema", "Schema")),
       read_as<Projection>, unknown_field("Schema", kProjectionNames)},
      {"projection without template", mutated(p, drop({}, {"template"})), read_as<Projection>,
       dec_msg("missing field `template`")},
      {"projection without schema and template", mutated(p, drop({}, {"template", "schema"})),
       read_as<Projection>, dec_msg("missing field `schema`")},
      {"projection schema over 32 bits", mutated(p, put({}, "schema", uint(uint64_t{1} << 32))),
       read_as<Projection>, dec_msg("invalid value: integer `4294967296`, expected u32")},
      {"projection schema as text", mutated(p, put({}, "schema", text("1"))), read_as<Projection>,
       dec_msg("invalid type: string \\\"1\\\", expected u32")},
      {"projection template structured", mutated(p, put({}, "template", link(sid(1)))),
       read_as<Projection>, dec_msg(kStructuredInRaw)},
      {"entry source structured",
       mutated(catalog(false, false), entry0({"entries"}, "source", link(sid(1)))),
       read_as<Catalog>, dec_msg(kStructuredInRaw)},
      {"entry event raw", mutated(p, entry0({"entries"}, "event", link(rid(1)))),
       read_as<Projection>, dec_msg(kRawInStructured)},
      {"entry span with a third key",
       mutated(p,
               [](CborValue& v) {
                 // A third key appended to the first entry's span, which only knows start and end.
                 CborValue& span = *map_member(at(v, {"entries"})->items[0], "span");
                 span.keys.push_back("mid");
                 span.items.push_back(uint(1));
               }),
       read_as<Projection>, unknown_field("mid", "`start` or `end`")},
      {"pins role in lower case", mutated(pins(), rename({"entries"}, "Objective", "objective")),
       read_as<Pins>, dec_msg("unknown variant `objective`, expected " + std::string(kRoleNames))},
      {"pins unknown key", mutated(pins(), put({}, "role", uint(1))), read_as<Pins>,
       unknown_field("role", "`objective` or `entries`")},
      {"request without projection and commitment",
       mutated(request, drop({}, {"commitment", "projection"})), read_as<RequestRecord>,
       dec_msg("missing field `projection`")},
      {"request with composition null", mutated(request, put({}, "composition", CborValue::null())),
       read_as<RequestRecord>, round_trip},
      {"catalog without policy", mutated(catalog(false, false), drop({}, {"policy"})),
       read_as<Catalog>, dec_msg("missing field `policy`")},
      {"catalog policy raw", mutated(catalog(false, false), put({}, "policy", link(rid(1)))),
       read_as<Catalog>, dec_msg(kRawInStructured)},
      {"catalog unknown key", mutated(catalog(false, false), put({}, "extra", uint(0))),
       read_as<Catalog>, unknown_field("extra", kCatalogNames)},
      {"catalog without pins (a null-form key)", mutated(catalog(false, true), drop({}, {"pins"})),
       read_as<Catalog>, round_trip},
      {"card parked as integer", mutated(page(), entry0({"cards"}, "parked", uint(1))),
       read_as<Page>, dec_msg("invalid type: integer `1`, expected a boolean")},
      {"actor without harness", mutated(Actor{"m", "h"}, drop({}, {"harness"})), read_as<Actor>,
       dec_msg("missing field `harness`")},
      {"actor unknown key", mutated(Actor{"m", "h"}, put({}, "x", uint(0))), read_as<Actor>,
       unknown_field("x", "`model` or `harness`")},
      {"actor model as integer", mutated(Actor{"m", "h"}, put({}, "model", uint(5))),
       read_as<Actor>, dec_msg("invalid type: integer `5`, expected a string")},
      {"policy unknown key", mutated(CatalogPolicy{1}, put({}, "max", uint(0))),
       read_as<CatalogPolicy>, unknown_field("max", "`max_bytes`")},
      {"queued actor as a link", mutated(queued, put({}, "actor", link(sid(2)))), read_as<Queued>,
       dec_msg("invalid type: newtype struct, expected struct Actor")},
      {"change with a fourth key",
       mutated(queued,
               [](CborValue& v) {
                 // A fourth key appended to the first change of the proposal.
                 CborValue& change = at(v, {"proposal", "changes"})->items[0];
                 change.keys.push_back("note");
                 change.items.push_back(uint(0));
               }),
       read_as<Queued>, unknown_field("note", "one of `occurrence`, `action`, `reason`")},
      {"change occurrence raw",
       mutated(queued, entry0({"proposal", "changes"}, "occurrence", link(rid(1)))),
       read_as<Queued>, dec_msg(kRawInStructured)},
      {"proposal without expected_head", mutated(queued, drop({"proposal"}, {"expected_head"})),
       read_as<Queued>, round_trip},
      {"decision queued null", mutated(accepted, put({}, "queued", CborValue::null())),
       read_as<Decision>, round_trip},
      {"decision version over 32 bits",
       mutated(accepted, put({}, "version", uint(uint64_t{1} << 32))), read_as<Decision>,
       dec_msg("invalid value: integer `4294967296`, expected u32")},
      {"decision bare Refused", mutated(accepted, put({}, "outcome", text("Refused"))),
       read_as<Decision>, dec_msg("invalid type: unit variant, expected newtype variant")},
      {"decision Accepted as a map",
       mutated(accepted, put({}, "outcome", CborValue::map_of({"Accepted"}, {CborValue::null()}))),
       read_as<Decision>, dec_msg("invalid type: map, expected unit variant")},
      {"decision reason in lower case",
       mutated(accepted, put({}, "outcome", CborValue::map_of({"Refused"}, {text("stale")}))),
       read_as<Decision>,
       dec_msg("unknown variant `stale`, expected one of `Stale`, `InvalidChange`, "
               "`RequiredInput`, `Capacity`, `NoProgress`, `Unsupported`")},
      {"decision outcome as integer", mutated(accepted, put({}, "outcome", uint(0))),
       read_as<Decision>, dec("TypeMismatch { name: \"enum\", byte: 0 }")},
      {"decision actor inline", mutated(accepted, put({}, "actor", inline_actor)),
       read_as<Decision>, dec_msg("invalid type: map, expected a CID")},
      {"submission unknown key", mutated(submission, put({}, "note", uint(0))), read_submission,
       unknown_field("note", "one of `queued`, `catalog`, `actor`, `proposal`")},
      {"submission queued null", mutated(submission, put({}, "queued", CborValue::null())),
       read_submission, round_trip},
      {"submission actor inline", mutated(submission, put({}, "actor", inline_actor)),
       read_submission, dec_msg("invalid type: map, expected a CID")},
      {"root of an event kind", mutated(root, put({}, "kind", text("observation"))),
       read_as<frame::RootEvent>,
       dec_msg("unknown variant `observation`, expected one of `operator_prompt`, `user_action`, "
               "`harness_event`")},
      {"retrieval body with a sixth key", mutated(receipt, put({"payload"}, "extra", uint(0))),
       read_retrieval,
       unknown_field("extra", "one of `pointer`, `span`, `total`, `payload`, `parts`")},
      {"retrieval payload structured", mutated(receipt, put({"payload"}, "payload", link(sid(2)))),
       read_retrieval, dec_msg(kStructuredInRaw)},
      {"retrieval part event raw",
       mutated(receipt, entry0({"payload", "parts"}, "event", link(rid(1)))), read_retrieval,
       dec_msg(kRawInStructured)},
      {"retrieval node with an extra key (skipped)", mutated(receipt, put({}, "extra", uint(0))),
       read_retrieval, "ok"},

      // Journal nodes, with the journal reader's texts.
      {"reply with an extra key", mutated(reply, put({"payload", "reply"}, "name", text("x"))),
       read_node, unknown_field("name", "`event` or `request`")},
      {"observation with an extra key",
       mutated(observation, put({"payload", "observation"}, "name", text("x"))), read_node,
       unknown_field("name", "`event`")},
      {"verdict with an extra key",
       mutated(verdict, put({"payload", "verdict"}, "name", text("x"))), read_node,
       unknown_field("name", "one of `event`, `reply`, `verdict`")},
      {"failure without reply", mutated(failure, drop({"payload", "failure"}, {"reply"})),
       read_node, dec_msg("missing field `reply`")},
      {"failure without fields", mutated(failure, drop({"payload", "failure"}, {"reply", "event"})),
       read_node, dec_msg("missing field `event`")},
      {"kind name in other case",
       mutated(observation, rename({"payload"}, "observation", "Observation")), read_node,
       dec_msg("unknown variant `Observation`, expected " + std::string(kKindNames))},
      {"payload map of two entries",
       mutated(observation, put({"payload"}, "reply", CborValue::map_of({}, {}))), read_node,
       dec("TypeMismatch { name: \"enum\", byte: 162 }")},
      {"payload as a number", mutated(observation, put({}, "payload", uint(7))), read_node,
       dec("TypeMismatch { name: \"enum\", byte: 7 }")},
      {"payload as a bare kind name", mutated(observation, put({}, "payload", text("observation"))),
       read_node, dec("Eof")},
      {"node without payload", mutated(observation, drop({}, {"payload"})), read_node,
       dec_msg("missing field `payload`")},
      {"node with an extra key (skipped)",
       mutated(observation, put({}, "note", CborValue::map_of({"a"}, {uint(1)}))), read_node, "ok"},
      {"raw identifier in a record",
       mutated(observation, put({"payload", "observation"}, "event", link(rid(1)))), read_node,
       dec_msg(kRawInStructured)},
      {"raw parent", mutated(observation, put({}, "parents", CborValue::list_of({link(rid(1))}))),
       read_node, dec_msg(kRawInStructured)},
      {"identifier as null",
       mutated(observation, put({"payload", "observation"}, "event", CborValue::null())), read_node,
       dec("Mismatch { expect_major: 6, byte: 246 }")},
      {"identifier as integer",
       mutated(observation, put({"payload", "observation"}, "event", uint(5))), read_node,
       dec("TypeMismatch { name: \"CBOR tag\", byte: 5 }")},
      {"text as integer",
       mutated(node_of(kinds::ToolOutput{sid(1), "n"}),
               put({"payload", "tool_output"}, "name", uint(5))),
       read_node, dec("Mismatch { expect_major: 3, byte: 5 }")},
      {"verdict class of an event kind",
       mutated(verdict, put({"payload", "verdict"}, "verdict", text("elision"))), read_node,
       dec_msg("unknown variant `elision`, expected one of `answer`, `narration`, `question`")},
      {"control outcome unknown",
       mutated(outcome, put({"payload", "outcome"}, "control", text("Deliver"))), read_node,
       dec_msg("unknown variant `Deliver`, expected one of `continue`, `tool_dispatch`, "
               "`await_operator`, `deliver`, `incomplete`, `cancelled`, `failed`")},
      {"settings with an unknown key",
       mutated(run, put({"payload", "run", "config"}, "schema", uint(2))), read_node,
       unknown_field("schema", kSettingsNames)},
      {"run without config", mutated(run, drop({"payload", "run"}, {"config"})), read_node,
       dec_msg("missing field `config`")},
      {"hermetic as integer", mutated(run, put({"payload", "run", "config"}, "hermetic", uint(1))),
       read_node, dec("TypeMismatch { name: \"bool\", byte: 1 }")},
      {"auxiliary holding bytes",
       mutated(run, put({"payload", "run", "config"}, "auxiliary", CborValue::bytes_of("x"))),
       read_node, dec_msg("invalid type: byte array, expected any valid JSON value")},
      {"auxiliary holding a link",
       mutated(run, put({"payload", "run", "config"}, "auxiliary", link(sid(1)))), read_node,
       dec_msg("invalid type: newtype struct, expected any valid JSON value")},
      {"auxiliary below the signed 64-bit range",
       mutated(run, put({"payload", "run", "config"}, "auxiliary",
                        CborValue::integer(true, uint64_t{1} << 63))),
       read_node, dec_msg("JSON number out of range")},
      {"auxiliary at the bottom of the signed 64-bit range",
       mutated(run, put({"payload", "run", "config"}, "auxiliary",
                        CborValue::integer(true, (uint64_t{1} << 63) - 1))),
       read_node, "ok"},
      {"change name in other case",
       mutated(started, put({"payload", "tool_call"}, "change", text("Started"))), read_node,
       dec_msg("unknown variant `Started`, expected one of `started`, `returned`, `sources`, "
               "`delivered`, `resolved`, `closed`")},
      {"tool call with a third key",
       mutated(started, put({"payload", "tool_call"}, "reason", text("r"))), read_node,
       unknown_field("reason", "`invocation` or `change`")},
      {"tool call without change", mutated(started, drop({"payload", "tool_call"}, {"change"})),
       read_node, dec_msg("missing field `change`")},
      {"returned without event and sources",
       mutated(returned,
               drop({"payload", "tool_call", "change", "returned"}, {"event", "sources"})),
       read_node, dec_msg("missing field `event`")},
      {"returned with an unknown execution",
       mutated(returned,
               put({"payload", "tool_call", "change", "returned"}, "execution", text("crashed"))),
       read_node,
       dec_msg("unknown variant `crashed`, expected one of `passed`, `failed`, `denied`, "
               "`timed_out`, `unavailable`")},
      {"returned with an unknown kind",
       mutated(returned, put({"payload", "tool_call", "change", "returned"}, "kind", text("lost"))),
       read_node,
       dec_msg(
           "unknown variant `lost`, expected one of `observed`, `failed`, `retrieval`, `host`")},
      {"returned with execution null (decodes as absent)",
       mutated(returned,
               put({"payload", "tool_call", "change", "returned"}, "execution", CborValue::null())),
       read_node, "ok"},
      {"closed without reason",
       mutated(closed, drop({"payload", "tool_call", "change", "closed"}, {"reason"})), read_node,
       dec_msg("missing field `reason`")},
      {"delivered with a reason",
       mutated(delivered,
               put({"payload", "tool_call", "change", "delivered"}, "reason", text("r"))),
       read_node, unknown_field("reason", "`event`")},
  };
  // Each case reports its name on mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.bytes), c.want) << c.name;
}

// Forms that canonical bytes never hold, read by the typed decode directly.
TEST(JournalRecords, TypedDecodeAloneStillRefuses) {
  // A repeated key, which the acceptance test would refuse first.
  std::string actor =
      "\xa2" + text_bytes("model") + text_bytes("a") + text_bytes("model") + text_bytes("b");
  size_t used = 0;
  // The typed decode alone, without the acceptance test, still catches the repeated key, with its
  // own message.
  auto a = decode_typed<Actor>(actor, ReadStyle::Record, &used);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, codec::CodecError::Kind::Decode);
  EXPECT_EQ(a.error().detail, "Msg(\"duplicate field `model`\")");
  // Through from_canonical the acceptance test refuses first, with a different text.
  auto through_store_rules = from_canonical<Actor>(actor);
  ASSERT_FALSE(through_store_rules.ok());
  EXPECT_EQ(through_store_rules.error().display(), dec_msg("Duplicate map key"));

  // The schema of a run written with an eight-byte head.
  auto run = to_canonical_journal_node(
      make_journal_node(kinds::Run{2, SessionConfig{}, sid(1)}, std::nullopt));
  ASSERT_TRUE(run.ok());
  std::string bytes = run.value();
  const std::string schema = text_bytes("schema") + "\x02";
  size_t at_schema = bytes.find(schema);
  ASSERT_NE(at_schema, std::string::npos);
  // Rewrites schema 2 in the eight-byte integer form. The value is equal but the head is not
  // minimal, and the decoder refuses that head byte, 27.
  bytes.replace(at_schema, schema.size(),
                text_bytes("schema") + "\x1b" + std::string(7, '\0') + "\x02");
  auto long_head = decode_journal_node(bytes);
  ASSERT_FALSE(long_head.ok());
  EXPECT_EQ(long_head.error().display(), dec("Mismatch { expect_major: 0, byte: 27 }"));

  // JSON nested past the depth budget.
  std::string deep = text_bytes("auxiliary");
  // Three hundred nested one-element arrays around a zero, beyond the reader's depth budget.
  for (int i = 0; i < 300; ++i) deep += "\x81";
  deep += "\x00";
  std::string aux = run.value();
  const std::string null_aux = text_bytes("auxiliary") + "\xf6";
  // Put where the default null auxiliary stood.
  aux.replace(aux.find(null_aux), null_aux.size(), deep);
  auto too_deep = decode_journal_node(aux);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().display(), dec("DepthLimit"));

  // An empty input, and a byte after the node.
  EXPECT_EQ(decode_journal_node("").error().display(), dec("Eof"));
  // One byte after a complete node is refused as trailing data.
  EXPECT_EQ(decode_journal_node(run.value() + std::string(1, '\0')).error().display(),
            dec("TrailingData"));
}

TEST(JournalRecords, MissingSettingsTakeTheirDefaults) {
  auto bytes = to_canonical_journal_node(
      make_journal_node(kinds::Run{2, rich_settings(), sid(1)}, std::nullopt));
  ASSERT_TRUE(bytes.ok());
  CborValue v = tree(bytes.value());
  CborValue* config = at(v, {"payload", "run", "config"});
  *config = CborValue::map_of({}, {});
  std::string out;
  ASSERT_TRUE(codec::encode_value(v, out).ok());
  auto node = decode_journal_node(out);
  ASSERT_TRUE(node.ok()) << node.error().display();
  const auto& run = std::get<kinds::Run>(node->payload);
  // Every missing setting took its default.
  EXPECT_TRUE(run.config == SessionConfig{});
  // One default is also checked by its value.
  EXPECT_EQ(run.config.max_record_bytes, 67108864u);
  // authority_context has no value after the default fill, though the writer would put a null
  // under its key.
  EXPECT_FALSE(run.config.authority_context.has_value());
  // The writer puts every setting back, so such a node never survives the round trip.
  EXPECT_EQ(from_canonical<JournalNode>(out, ReadStyle::Journal).error().display(),
            codec::CodecError::round_trip().display());
}

TEST(JournalRecords, EncodingAJsonValueItCannotHoldFails) {
  SessionConfig c;
  // NaN has no JSON form, so encoding fails.
  c.auxiliary = json::Value(std::nan(""));
  auto nan = to_canonical_journal_node(make_journal_node(kinds::Run{2, c, sid(1)}, std::nullopt));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(
      nan.error().display(),
      "failed to encode value as canonical dag-cbor: Msg(\"Struct value cannot be serialized.\")");

  json::Value deep;
  // Three hundred levels of nested arrays fail to encode with the same message as NaN, so the text
  // alone does not tell the two apart.
  for (int i = 0; i < 300; ++i) deep = json::Value(json::Array{std::move(deep)});
  c.auxiliary = deep;
  auto too_deep = to_canonical_settings(c);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(
      too_deep.error().display(),
      "failed to encode value as canonical dag-cbor: Msg(\"Struct value cannot be serialized.\")");
}

}  // namespace
}  // namespace zirm::journal

namespace zirm::journal {
namespace {

// Writes a chain of journal nodes holding one record of every kind, and the other record types,
// into a directory store, for the independent reader of the Python tests. The directory comes
// from ZIRM_STORE_FIXTURE_DIR when it is set, else a scratch directory.
TEST(JournalRecordsFixture, StoresEveryKindInADirectory) {
  const char* env = std::getenv("ZIRM_STORE_FIXTURE_DIR");
  // An empty ZIRM_STORE_FIXTURE_DIR counts as unset.
  std::string dir = env != nullptr && *env != '\0' ? env : std::string();
  char scratch[] = "/tmp/zirm-journal-XXXXXX";
  // mkdtemp fills the X's of scratch in place with a fresh directory name.
  if (dir.empty()) dir = ::mkdtemp(scratch);
  store::SessionStore s = store::SessionStore::in_directory(real_os(), dir);
  std::optional<ContentId> head;
  // Each node's parent is the previous node's identifier and the first has none, so the last head
  // reaches the whole chain.
  for (const JournalRecord& record : all_records()) {
    auto id = store_journal_node(s, make_journal_node(record, head));
    ASSERT_TRUE(id.ok()) << id.error().display();
    head = id.value();
  }
  // Standalone records go in beside the journal: the projection through its own store function,
  // the rest through put_record.
  ASSERT_TRUE(store_projection(s, projection()).ok());
  ASSERT_TRUE(put_record(s, pins()).ok());
  ASSERT_TRUE(put_record(s, catalog(true, true)).ok());
  ASSERT_TRUE(put_record(s, page()).ok());
  ASSERT_TRUE(put_record(s, decision(true, true)).ok());
  ASSERT_TRUE(put_record(s, proposal(true)).ok());
  // The head is read back through the verified load.
  auto back = load_journal_node(s, head.value());
  ASSERT_TRUE(back.ok()) << back.error().display();
  // Only the scratch directory is removed; a named fixture directory is left for the outside
  // reader.
  if (env == nullptr || *env == '\0') std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zirm::journal
