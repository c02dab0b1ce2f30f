/*
 * Tests session navigation in three ways. choose_recent is checked against a slow reference that
 * re-checks every candidate selection, and transcript items built from prepared messages are
 * checked against those built from parsed values. The rest checks the journal records that
 * projection and re_read write: units, elision events, packets, retrieval receipts and quoted
 * pages. The Navigated fixture creates a directory run, projects it down to its last message and
 * gathers the resulting ids through a second store opened on the same directory. Forging cases
 * write records through that side store and then hand them to append_event, which must accept or
 * reject them; restore must rebuild the same state.
 */
#include "session/internal/navigation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "common/os_fault_test_support.h"
#include "composition/items_test_support.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "session/internal/recording.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;
using namespace ::zirm::composition::testing;

using codec::ContentId;
using frame::EventKind;
using journal::HarnessError;
namespace kinds = journal::kinds;

// Text form of a content id, the form in which selections, re_read targets and retained file names
// are given.
std::string text(const ContentId& id) { return codec::cid_text(id); }
// The debug text of an integrity error, as outcome() shows it for a failed result, so cases can
// compare strings.
std::string shown_integrity(const std::string& m) { return HarnessError::integrity(m).debug(); }
// Builds an id straight from a name, used as the run id and as the events of fabricated journal
// entries.
ContentId event_named(const std::string& name) { return codec::structured_cid_unchecked(name); }

// --- project's walk against its plain definition ----------------------------------------------

// project's choice as defined: every candidate selection checked afresh.
std::vector<ContentId> chosen_by_checks(const std::vector<TranscriptItem>& items, uint64_t walk,
                                        uint64_t floor) {
  // An all-ones mask, passed as the last argument of every closure call below.
  const std::vector<char> everyone(items.size(), 1);
  std::vector<char> kept(items.size(), 0);
  // Starts from the required items, closed over their exchanges, before any candidate is walked.
  for (size_t i = 0; i < items.size(); ++i) kept[i] = items[i].required;
  kept = closed_by_passes(items, kept, everyone);
  // Sorted ascending so the result compares equal to choose_recent's sorted selection.
  auto selection_of = [&](const std::vector<char>& in) {
    std::vector<ContentId> out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (in[i]) out.push_back(items[i].event);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  uint64_t walked = 0;
  // Walks from the newest item backwards, and every visited index counts toward walk even when
  // already kept. With 5 items and walk 2, only indices 4 and 3 are tried.
  for (size_t i = items.size(); i-- > 0 && walked < walk; ++walked) {
    std::vector<char> candidate = kept;
    candidate[i] = 1;
    // The candidate is closed again from scratch, so the closure may pull in more items than item
    // i alone.
    candidate = closed_by_passes(items, candidate, everyone);
    // Accepted only when the whole selection passes check_selection against floor; this full
    // recheck is what choose_recent avoids.
    if (check_selection(items, selection_of(candidate), floor).ok()) kept = candidate;
  }
  return selection_of(kept);
}

// The fixed seed makes any failure reproduce; the reported round, walk and floor pin it down.
TEST(ChooseRecent, PicksWhatCheckingEachCandidateAfreshPicks) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const std::vector<TranscriptItem> items = random_items(rng);
    // Walk ranges from 0 to two past the item count, so walks longer than the list are covered.
    const uint64_t walk = rng() % (items.size() + 3);
    const uint64_t floor = rng() % 700;
    ASSERT_EQ(choose_recent(items, walk, floor), chosen_by_checks(items, walk, floor))
        << "round " << round << ", walk " << walk << ", floor " << floor;
  }
}

// --- Items of prepared messages against items of their values ----------------------------------

// Projection weighs a prepared message by the tool identifiers and exchange flag its preparation
// kept; every shape of message must weigh exactly as its value does.
TEST(TranscriptItems, PreparedMessagesWeighAsTheirValues) {
  // An in-memory store is enough, since the test only builds transcript items and appends nothing.
  store::SessionStore store = store::SessionStore::in_memory(real_os());
  const ContentId run = event_named("run");
  auto writer = session_state::acquire_writer_lock(store, run, std::nullopt);
  ASSERT_EQ(outcome(writer), "ok");
  // The state is built directly around a writer lock so that transcript_items can be called
  // without a Session.
  SessionState s(std::move(store), std::move(writer).value(), journal::SessionConfig{}, run, run);
  // Valid JSON throughout, with malformed tool parts: calls lacking ids, non-object calls, ids
  // that are numbers, content that is an object, and messages that are not objects at all.
  const char* shapes[] = {
      R"({"role":"user","content":"plain"})",
      R"({"role":"system","content":"rules"})",
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function"},{"id":"c2"},)"
      R"({"type":"function"},7,{"id":3}]})",
      R"({"role":"tool","tool_call_id":"c1","content":"out"})",
      R"({"role":"tool","content":"no identifier"})",
      R"({"role":"tool","tool_call_id":5,"content":"identifier not text"})",
      R"({"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"u1"},)"
      R"({"type":"tool_use","tool_use_id":"not its id"},"loose",[]]})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","content":"r"}]})",
      R"({"role":"user","content":[{"type":"tool_result"}]})",
      R"({"role":"user","content":[{"type":["tool_result"],"tool_use_id":"u9"}]})",
      R"({"role":"user","content":{"type":"tool_result","tool_use_id":"u1"}})",
      R"({"type":"function_call","call_id":"f1","name":"read","arguments":"{}"})",
      R"({"type":"function_call_output","call_id":"f1","output":"done"})",
      R"({"type":"reasoning","summary":[]})",
      R"({"role":"user","tool_call_id":"c2","call_id":"f2","content":"names two"})",
      R"("a bare string")",
      R"([{"role":"tool"}])",
      R"(null)",
  };
  // Every shape alone (the last tool exchange is the message itself or none), every shape after
  // a tool message (the last exchange is the shape's or the one before), and all of them at once.
  std::vector<std::vector<std::string>> lists;
  // Each shape appears alone, after the tool message shapes[3] (tool_call_id "c1"), and before the
  // system message shapes[1].
  std::vector<std::string> all;
  for (const char* shape : shapes) {
    lists.push_back({shape});
    lists.push_back({shapes[3], shape});
    lists.push_back({shape, shapes[1]});
    all.push_back(shape);
  }
  // Finally every shape in one list, so exchanges can span shapes far apart.
  lists.push_back(all);
  for (const std::vector<std::string>& list : lists) {
    std::vector<json::Value> values;
    std::vector<journal::Entry> entries;
    for (const std::string& text : list) {
      // Every shape must parse; value() assumes it does.
      values.push_back(json::parse_text(text).value());
      // Each entry gets a distinct event from its index, the raw id of its own text as source, and
      // a span covering the whole text.
      entries.push_back(journal::Entry{event_named("event " + std::to_string(entries.size())),
                                       codec::raw_cid_of(text), "user",
                                       frame::Span{0, text.size()}});
    }
    // Both calls get the same entries; only the message form differs, values versus
    // prepare_messages output.
    auto of_values = transcript_items(s, values, entries);
    auto of_prepared = transcript_items(s, prepare_messages(values), entries);
    ASSERT_EQ(outcome(of_values), "ok");
    ASSERT_EQ(outcome(of_prepared), "ok");
    // Equal counts are asserted first so the indexed comparisons below stay in range of both
    // results.
    ASSERT_EQ(of_values->size(), of_prepared->size());
    for (size_t i = 0; i < list.size(); ++i) {
      const TranscriptItem& want = (*of_values)[i];
      const TranscriptItem& got = (*of_prepared)[i];
      EXPECT_EQ(got.tool_ids, want.tool_ids) << list[i];
      // The position and list length are printed because required can depend on neighbouring
      // messages.
      EXPECT_EQ(got.required, want.required) << list[i] << " at " << i << " of " << list.size();
      EXPECT_EQ(got.bytes, want.bytes);
      EXPECT_EQ(got.event, want.event);
    }
  }
}

// --- Units, packets and receipts in the journal -----------------------------------------------

// The records of a journal above its run node, oldest first.
std::vector<journal::JournalRecord> records_of(store::SessionStore& store, ContentId head) {
  // Collected by walking from head to first parents, each payload put at the front, so the result
  // is oldest first.
  std::vector<journal::JournalRecord> out;
  for (;;) {
    auto node = journal::load_journal_node(store, head);
    // Stops at a node that fails to load or has no parents, which is the run node; its payload is
    // not included.
    if (!node.ok() || node->parents.empty()) break;
    out.insert(out.begin(), node->payload);
    head = node->parents.front();
  }
  return out;
}

// These tests forge and restore journals; whether the records outlive a crash is the store's own
// tests' business, so their files are not flushed to the disk.
store::SessionStore unsynced(const std::string& dir) {
  // One static fault layer serves every store these tests open, and its single rule skips fsync
  // calls.
  static ::zirm::testing::FaultyOs os(
      {{::zirm::testing::Call::Fsync, "", ::zirm::testing::FaultyOs::kSkip, 1, /*sticky=*/true}});
  return store::SessionStore::in_directory(os, dir);
}

// A directory run whose conversation is alpha (user), beta (assistant) and gamma (user), projected
// to gamma alone: alpha and beta are elided into units U[0], U[1] with elision events E[0], E[1],
// closed into packet P, and the pointer recorded. A side store reads and forges records.
struct Navigated {
  // Removed with the fixture, so every case runs in a fresh directory.
  TempDir dir{"zirm-nav"};
  // Optional so a test can reset it, releasing the run's writer lock before restoring the same
  // directory.
  std::optional<Session> session;
  // A second store on the same directory, used to read records and to store forged ones without
  // the session.
  std::optional<store::SessionStore> side;
  std::vector<json::Value> conversation = {msg("user", "alpha alpha"),
                                           msg("assistant", "beta beta"), msg("user", "gamma")};
  std::vector<ContentId> events;  // of the conversation
  std::vector<ContentId> units;
  std::vector<ContentId> elisions;
  ContentId packet;
  std::string projected;

  explicit Navigated(journal::SessionConfig settings = {}) {
    auto created = Session::create_run(unsynced(dir.path), settings);
    if (!created.ok()) {
      ADD_FAILURE() << outcome(created);
      return;
    }
    session.emplace(std::move(created).value());
    side.emplace(unsynced(dir.path));
    // Recording the three messages gives each an event; events holds them in conversation order.
    EXPECT_EQ(outcome(s().record_messages(conversation)), "ok");
    events = s().current_messages();
    // Only gamma is selected, and the budget is far above the message sizes, so alpha and beta are
    // elided by the selection, not by a lack of room.
    auto p = s().project_selection(MessageList(conversation), {text(events.at(2))}, 100000);
    EXPECT_EQ(outcome(p), "ok");
    if (p.ok()) projected = p.value();
    // Scans every journal record: minted units, observed events of kind Elision, and packets,
    // where a later packet replaces an earlier one.
    for (const journal::JournalRecord& r : records_of(*side, s().head())) {
      if (const auto* u = std::get_if<kinds::UnitMinted>(&r)) units.push_back(u->unit);
      const auto* o = std::get_if<kinds::Observation>(&r);
      if (o != nullptr && event(o->event).payload.kind.tag == EventKind::Tag::Elision)
        elisions.push_back(o->event);
      if (const auto* k = std::get_if<kinds::Packet>(&r)) packet = k->packet;
    }
    // Two units because alpha and beta are recorded material of depth 0, and elide keeps only
    // depth-0 material re-readable.
    EXPECT_EQ(units.size(), 2u);
  }
  Session& s() { return *session; }

  frame::EventNode event(const ContentId& id) {
    return journal::decode_canonical_event(*side, id).value();
  }
  // The journal length at the session head, used as the position of a forged event so it lands
  // where the next record would.
  uint64_t position() { return journal_length(*side, s().head()); }

  // The packet is stored only, not journaled; the caller decides whether to append it.
  ContentId store_packet(std::vector<ContentId> unit_ids, CidSet parents) {
    return journal::store_packet(
               *side, frame::UnitNode{frame::UnitList{std::move(unit_ids)}, std::move(parents)})
        .value();
  }
  // An event read from `source` holding `bytes`, at the next journal position, as re_read admits
  // one; `kind` and `sources` changed only to forge.
  ContentId store_read(const ContentId& source, const std::string& bytes,
                       EventKind::Tag kind = EventKind::Tag::Retrieval,
                       std::optional<CidSet> sources = std::nullopt) {
    // The read event copies the source's root, origin and depth, and takes the source as its only
    // parent.
    const frame::EventBody from = event(source).payload;
    // The bytes are retained first so the event's payload names bytes the store can load.
    EXPECT_TRUE(side->retain_raw(bytes).ok());
    frame::EventNode node{
        frame::EventBody{from.root, from.origin, kind_of_tag(kind), codec::raw_cid_of(bytes),
                         position(), sources.value_or(CidSet{source}), from.depth},
        {source}};
    return codec::put_canonical_bytes(*side, frame::to_canonical_node(node)).value();
  }
  ContentId store_receipt(const journal::RetrievalBody& body,
                          std::optional<CidSet> parents = std::nullopt) {
    journal::RetrievalNode node = journal::make_retrieval_node(body);
    // Overrides the parents that make_retrieval_node derived, to forge a receipt whose parents
    // disagree with its body.
    if (parents) node.parents = *parents;
    return journal::store_retrieval_record(*side, node).value();
  }
  // The material of conversation message i.
  std::string material(size_t i) {
    // Loads the bytes that the event's payload id names, which are the material units and reads
    // are cut from.
    return std::string(*side->load_source(event(events.at(i)).payload.payload).value());
  }
};

TEST(NavigationJournal, ProjectionJournalsUnitsElisionsAPacketAndThePointer) {
  Navigated run;
  // One elision event for each elided message, alpha and beta.
  ASSERT_EQ(run.elisions.size(), 2u);
  // Elisions follow units in order: the first elision names the first unit minted.
  EXPECT_EQ(run.event(run.elisions[0]).payload.kind.unit, run.units[0]);
  // The elision's sources are the dropped event itself, here beta's.
  EXPECT_EQ(run.event(run.elisions[1]).payload.sources, CidSet{run.events[1]});
  json::Value projected = json::parse_text(run.projected).value();
  // The pointer comes before gamma because no system or developer message leads the kept list.
  ASSERT_EQ(projected.as_array().size(), 2u);
  EXPECT_EQ(json::to_text(projected.as_array()[0]), json::to_text(pointer_message(run.packet)));
  EXPECT_EQ(json::to_text(projected.as_array()[1]), json::to_text(run.conversation[2]));
  // The turn now holds the kept events, the pointer's host message first.
  ASSERT_EQ(run.s().turn_messages().size(), 2u);
  // The pointer's host message takes index 0, so gamma's event follows it.
  EXPECT_EQ(run.s().turn_messages()[1], run.events[2]);
  // A second projection elides the same material again, into a packet chained to the first.
  run.s().start_turn();
  std::vector<json::Value> longer = run.conversation;
  longer.push_back(msg("user", "delta"));
  // Keeping only gamma would drop delta, which was recorded by this projection call, so the
  // selection is refused.
  ASSERT_EQ(outcome(run.s().project_selection(MessageList(longer), {text(run.events[2])}, 100000)),
            HarnessError::proposal("selection drops pinned input or unseen result").debug());
  // The refused call still transcribed the conversation, so the turn's last message is delta's
  // event.
  const ContentId delta = run.s().turn_messages().back();
  // This selection differs from the refused one, so the no-progress bound does not stop it.
  ASSERT_EQ(outcome(run.s().project_selection(MessageList(longer),
                                              {text(run.events[2]), text(delta)}, 100000)),
            "ok");
  const auto records = records_of(*run.side, run.s().head());
  std::vector<ContentId> packets;
  for (const journal::JournalRecord& r : records) {
    if (const auto* k = std::get_if<kinds::Packet>(&r)) packets.push_back(k->packet);
  }
  ASSERT_EQ(packets.size(), 2u);
  const frame::UnitNode second = journal::decode_canonical_packet(*run.side, packets[1]).value();
  // The packet's parent is the first packet, the session's latest packet.
  EXPECT_EQ(second.parents, CidSet{run.packet});
  // The same units as before: elision_unit reuses a minted unit when the same span of the same
  // event is elided again.
  EXPECT_EQ(second.payload.units, run.units);
}

TEST(NavigationJournal, PacketsAreAcceptedOnlyWhenTheirClosureIsWhole) {
  const std::string incomplete = shown_integrity("packet closure is incomplete");
  struct Case {
    const char* what;
    std::function<journal::JournalRecord(Navigated&)> record;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the next packet, chained to the latest",
       [](Navigated& r) -> journal::JournalRecord {
         // One unit with its own elision, chained to the run's packet, is a whole closure.
         return kinds::Packet{r.store_packet({r.units[0]}, {r.packet}), {r.elisions[0]}};
       },
       "ok"},
      {"an empty packet chained to the latest",
       [](Navigated& r) -> journal::JournalRecord {
         // A packet with no units and no elisions is accepted as long as it chains to the latest
         // packet.
         return kinds::Packet{r.store_packet({}, {r.packet}), {}};
       },
       "ok"},
      {"a second packet without a parent",
       [](Navigated& r) -> journal::JournalRecord {
         // A run already holding a packet refuses a new one that has no parent.
         return kinds::Packet{r.store_packet({r.units[0]}, {}), {r.elisions[0]}};
       },
       incomplete},
      {"two parents count as none",
       [](Navigated& r) -> journal::JournalRecord {
         // Two parents, even when one of them is the latest packet, are rejected like no parent.
         return kinds::Packet{
             r.store_packet({r.units[0]}, frame::make_cid_set({r.packet, r.units[0]})),
             {r.elisions[0]}};
       },
       incomplete},
      {"events paired by position, not by unit",
       [](Navigated& r) -> journal::JournalRecord {
         // Units and elisions pair by index, so swapping the elisions breaks both pairs.
         return kinds::Packet{r.store_packet(r.units, {r.packet}), {r.elisions[1], r.elisions[0]}};
       },
       incomplete},
      {"one more event than units",
       [](Navigated& r) -> journal::JournalRecord {
         // Two elision events for a single unit leave one event unpaired.
         return kinds::Packet{r.store_packet({r.units[0]}, {r.packet}), r.elisions};
       },
       incomplete},
      {"a unit never journaled",
       [](Navigated& r) -> journal::JournalRecord {
         // Bytes 0 to 3 of gamma's material, stored as a derivation but never announced by a
         // UnitMinted record.
         frame::RawUnit other = frame::raw_cids_of_split(frame::UnitOp::Elide, r.material(2), 0, 3,
                                                         r.event(r.events[2]).payload.root)
                                    .value();
         ContentId unit = journal::store_derivation(*r.side, other).value();
         return kinds::Packet{r.store_packet({unit}, {r.packet}), {r.elisions[0]}};
       },
       incomplete},
      {"a record that is not a packet",
       [](Navigated& r) -> journal::JournalRecord {
         // A unit's id where a packet's is expected fails at decoding, before any closure check.
         return kinds::Packet{r.units[0], {}};
       },
       HarnessError::storage(
           "failed to decode value from canonical dag-cbor: Msg(\"missing field `payload`\")")
           .debug()},
  };
  for (const Case& c : cases) {
    // A fresh run per case, since a rejected record aborts the session.
    Navigated run;
    const ContentId head = run.s().head();
    EXPECT_EQ(outcome(run.s().append_event(c.record(run))), c.expected) << c.what;
    EXPECT_EQ(run.s().aborted(), c.expected != "ok") << c.what;
    // A rejected record must leave the head where it was, so nothing of it is journaled.
    if (c.expected != "ok") EXPECT_EQ(run.s().head(), head) << c.what;
  }
}

TEST(NavigationJournal, AUnitIsAcceptedOnlyWhenItDerivesFromItsSources) {
  Navigated run;
  // A genuine split of gamma's first 3 bytes whose elided id is then replaced.
  frame::RawUnit forged = frame::raw_cids_of_split(frame::UnitOp::Elide, run.material(2), 0, 3,
                                                   run.event(run.events[2]).payload.root)
                              .value();
  forged.elided = codec::raw_cid_of("not these bytes");
  ContentId unit = journal::store_derivation(*run.side, forged).value();
  EXPECT_EQ(outcome(run.s().append_event(kinds::UnitMinted{unit})),
            shown_integrity("unit source substitution"));
  // The rejection aborts the session, as the packet and receipt cases do too.
  EXPECT_TRUE(run.s().aborted());
}

TEST(NavigationJournal, ReceiptsAreAcceptedOnlyWhenTheRangeReadsAgainTheSame) {
  journal::SessionConfig settings;
  // An 8-byte slice limit so short ranges reach it: 0..8 fits, 0..9 does not.
  settings.max_slice_bytes = 8;
  const std::string oversized =
      shown_integrity("retrieval receipt declares an invalid or oversized range");
  const std::string differ = shown_integrity("retrieval range or retained bytes differ");
  const std::string parents =
      shown_integrity("retrieval receipt parents differ from followed pointer");
  const std::string provenance = shown_integrity("retrieval artifact provenance differs");
  // A read of [start, end) of alpha's material, its part event and retained page stored.
  auto read = [](Navigated& r, uint64_t start, uint64_t end) {
    // Every receipt here reads alpha, the first conversation message.
    const ContentId alpha = r.events[0];
    const std::string page = r.material(0).substr(start, end - start);
    // The page is retained so its id resolves, and a read event of alpha holding it is stored.
    EXPECT_TRUE(r.side->retain_raw(page).ok());
    ContentId part = r.store_read(alpha, page);
    // Pointer alpha, the span, the total as alpha's material length, the page's id, and one part
    // covering the whole span.
    return journal::RetrievalBody{alpha,
                                  frame::Span{start, end},
                                  r.material(0).size(),
                                  codec::raw_cid_of(page),
                                  {journal::RetrievalPart{alpha, frame::Span{start, end}, part}}};
  };
  struct Case {
    const char* what;
    std::function<ContentId(Navigated&)> receipt;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exactly max_slice_bytes", [&](Navigated& r) { return r.store_receipt(read(r, 0, 8)); },
       "ok"},
      {"an empty range at the end",
       [&](Navigated& r) {
         uint64_t n = r.material(0).size();
         // Start and end both at the material's length: a zero-byte read at the end is valid.
         return r.store_receipt(read(r, n, n));
       },
       "ok"},
      {"one byte longer", [&](Navigated& r) { return r.store_receipt(read(r, 0, 9)); }, oversized},
      {"ending past the total",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // End 4 beyond total 3 is reported as an invalid range, not as differing bytes.
         b.total = 3;
         return r.store_receipt(b);
       },
       oversized},
      {"another total",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // A total that is well formed but not alpha's real length is caught by reading again.
         b.total += 1;
         return r.store_receipt(b);
       },
       differ},
      {"retained bytes one byte off",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         std::string page = r.material(0).substr(0, 4);
         // Retained and referenced consistently, yet not what alpha's range reads to.
         page[3] = '!';
         EXPECT_TRUE(r.side->retain_raw(page).ok());
         b.payload = codec::raw_cid_of(page);
         return r.store_receipt(b);
       },
       differ},
      {"no parts",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // Without parts nothing covers the range, which shows as a difference in what is read.
         b.parts.clear();
         return r.store_receipt(b);
       },
       differ},
      {"parents without the part event",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // The derived parents include the part's event; a parent set of only the pointer lacks
         // it.
         return r.store_receipt(b, CidSet{b.pointer});
       },
       parents},
      {"parents with an unrelated event",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // The derived parents plus one more event also differ.
         return r.store_receipt(b, frame::make_cid_set({b.pointer, b.parts[0].event, r.events[1]}));
       },
       parents},
      {"a part event that is an observation",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // A model observation of the current turn, standing on alpha but not derived from it.
         const frame::EventBody gamma = r.event(r.events[2]).payload;
         // The same bytes as the real read, but an observation with no sources, so it does not
         // derive from alpha.
         frame::EventNode node{frame::EventBody{gamma.root,
                                                frame::Origin::Model,
                                                kind_of_tag(EventKind::Tag::Observation),
                                                codec::raw_cid_of(r.material(0).substr(0, 4)),
                                                r.position(),
                                                {},
                                                0},
                               {b.pointer}};
         b.parts[0].event =
             codec::put_canonical_bytes(*r.side, frame::to_canonical_node(node)).value();
         return r.store_receipt(b);
       },
       provenance},
      {"a retrieval event read from another source",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // The same bytes, but read from beta.
         b.parts[0].event = r.store_read(r.events[1], r.material(0).substr(0, 4));
         return r.store_receipt(b);
       },
       provenance},
      {"a part event holding other bytes",
       [&](Navigated& r) {
         journal::RetrievalBody b = read(r, 0, 4);
         // Same length as the range, other bytes.
         b.parts[0].event = r.store_read(b.pointer, "alp!");
         return r.store_receipt(b);
       },
       provenance},
      {"a record that is not a receipt", [](Navigated& r) { return r.units[0]; },
       HarnessError::storage(
           "failed to decode value from canonical dag-cbor: Msg(\"missing field `payload`\")")
           .debug()},
  };
  for (const Case& c : cases) {
    Navigated run(settings);
    const ContentId head = run.s().head();
    ContentId receipt = c.receipt(run);
    // The receipt is journaled through a RetrievalReceipt record, which is where it is checked.
    EXPECT_EQ(outcome(run.s().append_event(kinds::RetrievalReceipt{receipt})), c.expected)
        << c.what;
    EXPECT_EQ(run.s().aborted(), c.expected != "ok") << c.what;
    if (c.expected != "ok") EXPECT_EQ(run.s().head(), head) << c.what;
  }
}

// A message quoting a re-read page stands on the read's retrieval events; it derives from them
// only when they were read from primary material, so a page of generated material (depth 1)
// never makes the message depth 2, which the frame would refuse.
TEST(NavigationJournal, AQuotedPageIsHarnessMaterialOfDepthOne) {
  Navigated run;
  Session& s = run.s();
  // A harness message hosted on gamma's event, whose material is generated rather than primary.
  auto host = s.record_host_message("a generated note", run.events[2]);
  ASSERT_TRUE(host.ok()) << outcome(host);
  struct Case {
    const char* what;
    ContentId read;
    bool derived;
  };
  const Case cases[] = {{"primary material", run.events[0], true},
                        {"generated material", host.value(), false}};
  for (const Case& c : cases) {
    // Asks for 16384 bytes, enough to read either material whole; the returned view names its
    // receipt under "retrieval".
    auto page = s.re_read(text(c.read), 0, 16384);
    ASSERT_TRUE(page.ok()) << outcome(page);
    const json::Value view = json::parse_text(page.value()).value();
    const ContentId receipt =
        codec::parse_structured_cid(view.as_object().at("retrieval").as_string()).value();
    // The event of the receipt's first part, which the quoting message must stand on.
    const ContentId part =
        journal::decode_canonical_receipt(*run.side, receipt).value().payload.parts.at(0).event;
    std::vector<json::Value> messages = run.conversation;
    messages.push_back(msg("tool", page.value()));
    ASSERT_EQ(outcome(s.record_messages(messages)), "ok") << c.what;
    // Recording the same list again must match the quoted page rather than fail or admit it twice.
    ASSERT_EQ(outcome(s.record_messages(messages)), "ok") << c.what << ": transcribed again";
    const frame::EventNode quoting = run.event(s.current_messages().back());
    EXPECT_EQ(quoting.payload.origin, frame::Origin::Harness) << c.what;
    EXPECT_EQ(quoting.payload.kind.tag, EventKind::Tag::Intervention) << c.what;
    // Depth stays 1 in both cases, including for generated material.
    EXPECT_EQ(quoting.payload.depth, 1u) << c.what;
    EXPECT_TRUE(frame::set_contains(quoting.parents, part)) << c.what;
    // Sources name the part only when it was read from primary material.
    EXPECT_EQ(quoting.payload.sources, c.derived ? CidSet{part} : CidSet{}) << c.what;
  }
  const ContentId head = s.head();
  // Resetting releases the run so restore can take it; restore must accept every record written
  // above.
  run.session.reset();
  auto restored = Session::restore(unsynced(run.dir.path), head, "local-session");
  ASSERT_EQ(outcome(restored), "ok");
}

// A text is a quoted page only when it is the page's view byte for byte: one that names the same
// receipt but differs (here by a trailing space) is the tool's own material.
TEST(NavigationJournal, ATextNamingAReceiptIsAPageOnlyByteForByte) {
  Navigated run;
  Session& s = run.s();
  auto page = s.re_read(text(run.events[0]), 0, 16384);
  ASSERT_TRUE(page.ok()) << outcome(page);
  // The text with a trailing space is tried first, then the exact view.
  for (const std::string& quoted : {page.value() + " ", page.value()}) {
    std::vector<json::Value> messages = run.conversation;
    messages.push_back(msg("tool", quoted));
    ASSERT_EQ(outcome(s.record_messages(messages)), "ok");
    const frame::EventNode event = run.event(s.current_messages().back());
    // Only the exact view counts as harness material; any other text is the tool's.
    EXPECT_EQ(event.payload.origin,
              quoted == page.value() ? frame::Origin::Harness : frame::Origin::Tool);
  }
}

TEST(NavigationJournal, RestoreRebuildsUnitsPacketsAndPages) {
  Navigated run;
  Session& s = run.s();
  // The first 7 bytes of the packet, which is as re-readable as a message.
  auto first = s.re_read(text(run.packet), 0, 7);
  ASSERT_TRUE(first.ok()) << outcome(first);
  // Bytes 2 to 5 of beta's material, later quoted back in a tool message.
  auto event_page = s.re_read(text(run.events[1]), 2, 5);
  ASSERT_TRUE(event_page.ok()) << outcome(event_page);
  std::vector<json::Value> quoting = run.conversation;
  quoting.push_back(msg("tool", event_page.value()));
  ASSERT_EQ(outcome(s.record_messages(quoting)), "ok");
  const std::vector<ContentId> messages = s.current_messages();
  const ContentId head = s.head();
  // Releases the writer lock so the run can be restored from the same directory.
  run.session.reset();

  ContentId resumed;
  {
    auto restored = Session::restore(unsynced(run.dir.path), head, "local-session");
    ASSERT_EQ(outcome(restored), "ok");
    EXPECT_EQ(restored->current_messages(), messages);
    // The packet and the page index came back with the records: the packet reads again, and the
    // quoting message is matched, not admitted again.
    auto again = restored->re_read(text(run.packet), 0, 7);
    ASSERT_TRUE(again.ok()) << outcome(again);
    // Only the bytes and next_offset fields are compared, not the whole view.
    auto bytes_of = [](const std::string& page) {
      json::Value v = json::parse_text(page).value();
      return json::to_text(v.as_object().at("bytes")) +
             json::to_text(v.as_object().at("next_offset"));
    };
    EXPECT_EQ(bytes_of(again.value()), bytes_of(first.value()));
    const ContentId before = restored->head();
    ASSERT_EQ(outcome(restored->record_messages(quoting)), "ok");
    // Recording the quoting list again adds exactly one journal record.
    EXPECT_EQ(journal_length(*run.side, restored->head()), journal_length(*run.side, before) + 1);
    resumed = restored->head();
  }  // releases the run

  // A retained page changed on disk is found on the next restore.
  const journal::RetrievalBody body = [&] {
    const json::Value v = json::parse_text(event_page.value()).value();
    const ContentId receipt =
        codec::parse_structured_cid(v.as_object().at("retrieval").as_string()).value();
    return journal::decode_canonical_receipt(*run.side, receipt).value().payload;
  }();
  // Overwrites the retained page, stored in the run directory under its id's text.
  std::ofstream(run.dir.path + "/" + text(body.payload), std::ios::binary | std::ios::trunc)
      << "tampered";
  // The restore checks retained pages and names the substituted id.
  EXPECT_EQ(outcome(Session::restore(unsynced(run.dir.path), resumed, "local-session")),
            shown_integrity("source substituted: " + text(body.payload)));
}

}  // namespace
}  // namespace zirm::session
