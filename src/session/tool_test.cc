/*
 * Tests the session's tool-call operations: admitting a batch of calls from a reply, moving each
 * call through its states, recording returns with their provenance, filling provider-shaped slots
 * in call order, and closing open slots with harness notices on interrupt or restore. The `Batch`
 * fixture records a request, a reply and a begun batch, then hands back one invocation id per
 * call. Tests drive `Session` operations on those ids and read back call forms, journal head
 * records and event nodes through the directory store. Slots must be filled in call order, and
 * continuation is refused until every slot is filled. The verifier tests write records past the
 * operations and expect live appends or restores to refuse them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/cid.h"
#include "journal/record_io.h"
#include "json/json.h"
#include "session/session.h"
#include "session/session_test_support.h"

namespace zirm::session {
namespace {

using namespace ::zirm::session::testing;

using codec::ContentId;
using frame::Origin;
using journal::HarnessError;
namespace kinds = journal::kinds;
namespace change = journal::change;

// Records a non-fatal failure showing the bad text, and returns a default `Value` so the calling
// test can go on and report later mismatches.
json::Value parse(std::string_view text) {
  auto v = json::parse_text(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// Returns a string member as its raw text and any other member as JSON text, so a null delivery
// reads as "null". Sentinel strings stand for a non-object or an absent key, so comparisons fail
// readably instead of throwing.
std::string member_text(const json::Value& v, const std::string& key) {
  if (v.kind() != json::Value::Kind::Object) return "<not an object>";
  auto it = v.as_object().find(key);
  if (it == v.as_object().end()) return "<absent>";
  return it->second.kind() == json::Value::Kind::String ? it->second.as_string()
                                                        : json::to_text(it->second);
}

// Text form of an id, used to build the exact expected form and notice strings.
std::string cid(const ContentId& id) { return codec::cid_text(id); }

// A run (in a directory store unless `on_disk` is false) whose current reply asked for one call per
// name; the calls are "c0", "c1", ... with arguments {"path": "f0"}, ... Messages in `before` are
// recorded after the reply and before the batch.
struct Batch {
  // `store()` always opens this directory, so `node()` and `event()` see what an on-disk session
  // wrote here.
  TempDir dir{"zirm-tools"};
  // Selects both how the opening request is recorded and which slot shape `slot()` builds.
  std::string format;
  // Optional so that a failed construction leaves it empty, and so the restore tests can reset it
  // and emplace a restored session in its place.
  std::optional<Session> session;
  // The reply the batch dispatches; the tests also use it as an id that is not an invocation.
  ContentId reply;
  // Invocation ids in call order, one per name; left empty if any construction step failed, which
  // is why tests assert its size first.
  std::vector<ContentId> ids;
  // Normalized call records passed to `begin_tool_batch`, with the arguments as a parsed object
  // rather than a string.
  std::vector<json::Value> calls;
  std::vector<ContentId> before_events;  // the events of `before`, in order

  // Each step reports its failure and returns early, so the fields after the failing step stay at
  // their defaults.
  explicit Batch(std::string fmt, std::vector<std::string> names = {"read"},
                 std::vector<json::Value> before = {}, bool on_disk = true)
      : format(std::move(fmt)) {
    // On disk the run lives in the temp directory; otherwise the session is created in memory.
    auto created =
        on_disk ? Session::create_run(store(), {}) : Session::create_in_memory(real_os(), {});
    if (!created.ok()) {
      ADD_FAILURE() << outcome(created);
      return;
    }
    session.emplace(std::move(created).value());
    // The same opening user message is both the request's messages and the start of the batch's
    // conversation.
    std::vector<json::Value> opening = {msg("user", "read the files")};
    json::Object body;
    body.emplace("model", json::Value(std::string("m")));
    // The ollama path records the request with its messages inline; the other formats record a
    // rendered body with the messages given separately.
    auto receipt = format == "ollama"
                       ? s().record_request(
                             json::Value(json::Object{{"messages", json::Value(opening)}}), format)
                       : s().record_rendered_request(json::Value(body), format, opening);
    if (!receipt.ok()) {
      ADD_FAILURE() << outcome(receipt);
      return;
    }
    // The reply body is an empty object; the calls come from `calls` below and not from parsing
    // the reply.
    auto r = s().record_reply(receipt->id, "{}");
    if (!r.ok()) {
      ADD_FAILURE() << outcome(r);
      return;
    }
    reply = r.value();
    // `current_messages()` is read right after `record_messages`, so `before_events` lists the
    // events of `before`; the provenance test expects two entries for its two messages.
    if (!before.empty()) {
      EXPECT_EQ(outcome(s().record_messages(before)), "ok");
      before_events = s().current_messages();
    }
    json::Array wire;
    // For call i the normalized record carries the arguments as an object and the wire item
    // carries them as a string. For example, i=1 named "grep" gives call
    // {"function":{"arguments":{"path":"f1"},"name":"grep"},"id":"c1"}, and its wire arguments are
    // the text {"path":"f1"}.
    for (size_t i = 0; i < names.size(); ++i) {
      std::string id = "c" + std::to_string(i);
      std::string args = "{\"path\":\"f" + std::to_string(i) + "\"}";
      calls.push_back(parse("{\"function\":{\"arguments\":" + args + ",\"name\":\"" + names[i] +
                            "\"},\"id\":\"" + id + "\"}"));
      json::Object item;
      item.emplace("name", json::Value(names[i]));
      item.emplace("arguments", json::Value(args));
      // Responses items are flat `function_call` entries, with `call_id` set to the call id and a
      // separate `fc_i` item id. The other formats nest the name and arguments under `function`.
      if (format == "responses") {
        item.emplace("type", json::Value(std::string("function_call")));
        item.emplace("call_id", json::Value(id));
        item.emplace("id", json::Value("fc_" + std::to_string(i)));
        wire.emplace_back(std::move(item));
      } else {
        json::Object call;
        call.emplace("function", json::Value(std::move(item)));
        call.emplace("id", json::Value(id));
        call.emplace("type", json::Value(std::string("function")));
        wire.emplace_back(std::move(call));
      }
    }
    // For responses the call items follow the opening message directly. Otherwise they sit in an
    // assistant envelope with empty content under `tool_calls`, which
    // `BatchAdmitsOneInvocationPerCall` finds at the end of the restored conversation.
    std::vector<json::Value> messages = opening;
    if (format == "responses") {
      messages.insert(messages.end(), wire.begin(), wire.end());
    } else {
      messages.push_back(parse(R"({"content":"","role":"assistant"})"));
      messages.back().as_object().emplace("tool_calls", json::Value(std::move(wire)));
    }
    // These messages become the conversation; the result is the admitted invocation ids in call
    // order.
    auto begun = s().begin_tool_batch(reply, calls, messages);
    if (!begun.ok()) {
      ADD_FAILURE() << outcome(begun);
      return;
    }
    ids = begun.value();
  }

  // Each call opens a fresh store handle over the same directory, so readers do not share state
  // with the session.
  store::SessionStore store() const {
    return store::SessionStore::in_directory(real_os(), dir.path);
  }
  // Dereferences without a check, so it is only valid after a successful construction or a
  // re-emplace.
  Session& s() { return *session; }

  // The slot message of call i under this batch's format.
  json::Value slot(size_t i, const std::string& text) const {
    json::Object o;
    std::string id = "c" + std::to_string(i);
    if (format == "responses") {
      o.emplace("call_id", json::Value(id));
      o.emplace("output", json::Value(text));
      o.emplace("type", json::Value(std::string("function_call_output")));
      return json::Value(std::move(o));
    }
    o.emplace("content", json::Value(text));
    o.emplace("role", json::Value(std::string("tool")));
    if (format != "ollama") o.emplace("tool_call_id", json::Value(id));
    return json::Value(std::move(o));
  }

  // Parses the session's JSON form of invocation i, which holds its state, execution, returned,
  // retained_sources and delivery members.
  json::Value form(size_t i) {
    auto text = s().tool_call(ids.at(i));
    EXPECT_TRUE(text.ok()) << outcome(text);
    return text.ok() ? parse(text.value()) : json::Value();
  }
  std::string state(size_t i) { return member_text(form(i), "state"); }

  // Loads a journal record from the directory store; on failure it records the error and returns
  // an empty node.
  journal::JournalNode node(const ContentId& id) const {
    store::SessionStore reader = store();
    auto n = journal::load_journal_node(reader, id);
    EXPECT_TRUE(n.ok()) << outcome(n);
    return n.ok() ? n.value() : journal::JournalNode{};
  }
  // Decodes the canonical event for an id from the directory store, with the same fallback on
  // failure as `node()`.
  frame::EventNode event(const ContentId& id) const {
    store::SessionStore reader = store();
    auto e = journal::decode_canonical_event(reader, id);
    EXPECT_TRUE(e.ok()) << outcome(e);
    return e.ok() ? e.value() : frame::EventNode{};
  }
};

// Builds a `ToolReturn` with no sources and no execution class unless they are given.
ToolReturn returned(ToolReturnKind kind, std::string bytes, std::vector<ContentId> sources = {},
                    std::optional<ExecutionClass> execution = std::nullopt) {
  return ToolReturn{kind, std::move(bytes), std::move(sources), execution};
}

// --- Wire formats ---

// Per provider format: the slot shape a delivery must have, and the shape of the harness notice.
TEST(ToolWire, SlotShapesPerProviderFormat) {
  // Every malformed delivery is expected to give this same refusal, whatever is wrong with it.
  const std::string mismatch = integrity("tool delivery does not match its original provider slot");
  for (std::string format : {"ollama", "openai", "anthropic", "responses"}) {
    SCOPED_TRACE(format);
    // Two in-memory calls: the first is delivered, and the second stays queued so the interrupt
    // has one notice to produce.
    Batch b(format, {"read", "read"}, {}, false);
    ASSERT_EQ(b.ids.size(), 2u);
    ASSERT_EQ(outcome(b.s().start_tool_call(b.ids[0])), "ok");
    ASSERT_EQ(
        outcome(b.s().record_tool_return(b.ids[0], returned(ToolReturnKind::Observed, "out"))),
        "ok");
    // Variants of the valid slot: one with an extra member, one with a non-string body, a user
    // message, and one whose call id differs only in case.
    json::Value good = b.slot(0, "out");
    json::Value extra = good;
    extra.as_object().emplace("name", json::Value(std::string("read")));
    json::Value wrong_case = b.slot(0, "out");
    json::Value not_text = good;
    not_text.as_object().insert_or_assign(format == "responses" ? "output" : "content",
                                          json::Value(uint64_t{1}));
    for (auto& [k, v] : wrong_case.as_object()) {
      if (k == "tool_call_id" || k == "call_id") v = json::Value(std::string("C0"));
    }
    std::vector<std::pair<json::Value, std::string>> tries = {
        {extra, mismatch}, {not_text, mismatch}, {msg("user", "out"), mismatch}};
    // Ollama slots carry no call id, so the case-changed variant only applies to the other
    // formats.
    if (format != "ollama") tries.emplace_back(wrong_case, mismatch);
    tries.emplace_back(good, "ok");
    for (auto& [message, expected] : tries) {
      // Only the last try is valid; because it still succeeds, each earlier refusal must have left
      // the slot open.
      EXPECT_EQ(outcome(b.s().record_tool_delivery(b.ids[0], message)), expected)
          << json::to_text(message);
    }
    // The second call never started; its notice is a slot message of the same shape.
    auto messages = b.s().interrupt_tool_batch("stop");
    ASSERT_TRUE(messages.ok()) << outcome(messages);
    const json::Value& notice = messages->back();
    std::string text = "Harness notice for invocation " + cid(b.ids[1]) +
                       ": The harness did not start this call. Reason: stop";
    EXPECT_EQ(notice, b.slot(1, text)) << json::to_text(notice);
    // The delivered slot stays just before the notice, so the interrupt appends after existing
    // deliveries.
    EXPECT_EQ(messages->end()[-2], good);
  }
}

// --- Lifecycle ---

TEST(ToolLifecycle, BatchAdmitsOneInvocationPerCall) {
  Batch b("openai", {"read", "grep", "read"});
  ASSERT_EQ(b.ids.size(), 3u);
  // Beginning the batch dispatches the reply, so it no longer counts as pending.
  EXPECT_TRUE(b.s().pending_replies().empty());
  auto form = b.s().tool_call(b.ids[1]);
  ASSERT_TRUE(form.ok()) << outcome(form);
  // The form of the middle call: ordinal 1, the normalized call, state queued, and null execution,
  // return and delivery.
  EXPECT_EQ(
      form.value(),
      "{\"id\":\"" + cid(b.ids[1]) + "\",\"reply\":\"" + cid(b.reply) +
          R"(","ordinal":1,"call":{"function":{"arguments":{"path":"f1"},"name":"grep"},"id":"c1"},)"
          R"("state":"queued","execution":null,"returned":null,"retained_sources":[],"delivery":null})");
  // The invocation event carries its occurrence and rests on the reply alone.
  frame::EventNode invocation = b.event(b.ids[1]);
  EXPECT_EQ(invocation.parents, frame::CidSet{b.reply});
  EXPECT_EQ(invocation.payload.sources, frame::CidSet{b.reply});
  store::SessionStore reader = b.store();
  EXPECT_EQ(
      *reader.load_source(invocation.payload.payload).value(),
      R"({"ordinal":1,"call":{"function":{"arguments":{"path":"f1"},"name":"grep"},"id":"c1"}})");
  // The record names the reply, the invocations and the batch's messages, which are now the
  // conversation; the reply is dispatched and so no longer open to a verdict.
  journal::JournalNode head = b.node(b.s().head());
  const auto* batch = std::get_if<kinds::ToolBatch>(&head.payload);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->invocations, b.ids);
  EXPECT_EQ(batch->entries, b.s().current_messages());
  // The restored conversation ends with the assistant envelope that carries the calls.
  EXPECT_EQ(b.s().restored_messages()->back().as_object().count("tool_calls"), 1u);
  // A dispatched reply takes no verdict and no second dispatch outcome, and the reply's own id is
  // not an admitted invocation.
  EXPECT_EQ(outcome(b.s().record_verdict(b.reply, frame::Verdict::Answer)),
            integrity("verdict requires an unadjudicated observation"));
  EXPECT_EQ(outcome(b.s().record_outcome(b.reply, "tool_dispatch", "")),
            integrity("tool dispatch requires normalized call records"));
  EXPECT_EQ(outcome(b.s().tool_call(b.reply)), integrity("tool invocation is not admitted"));
  EXPECT_FALSE(b.s().aborted());
}

// Each value maps to one operation on call 0 in `apply`.
enum class Op { Start, Observe, Fail, Host, Deliver, Resolve, NoSources, Interrupt };

// Returns outcome text, so the tables can compare "ok" and refusal messages alike.
std::string apply(Batch& b, Op op) {
  Session& s = b.s();
  const ContentId& id = b.ids.at(0);
  switch (op) {
    case Op::Start:
      return outcome(s.start_tool_call(id));
    case Op::Observe:
      return outcome(s.record_tool_return(id, returned(ToolReturnKind::Observed, "out")));
    case Op::Fail:
      return outcome(s.record_tool_return(id, returned(ToolReturnKind::Failed, "boom")));
    case Op::Host:
      return outcome(s.record_tool_return(id, returned(ToolReturnKind::Host, "by host")));
    case Op::Deliver:
      return outcome(s.record_tool_delivery(id, b.slot(0, "out")));
    case Op::Resolve:
      // Fills the slot with host text without the call ever running; the table allows this only on
      // a queued call.
      return outcome(s.resolve_tool_call(id, b.slot(0, "skipped by the host")));
    case Op::NoSources:
      return outcome(s.record_tool_sources(id, {}));
    case Op::Interrupt:
      return outcome(s.interrupt_tool_batch("stop"));
  }
  // Reached only if `op` holds a value outside the enum.
  return "unreachable";
}

TEST(ToolLifecycle, TransitionTable) {
  const std::string no_attach =
      integrity("source attachment requires an undelivered external return");
  struct Case {
    std::vector<Op> before;
    Op op;
    std::string expected;
    std::string state;  // after the operation
    bool writes;        // whether an accepted operation appends
  };
  // Each case runs the `before` ops on a fresh single-call batch, then the op, and checks the
  // outcome, the state and whether the head moved. For example, {Start, Observe} then Interrupt is
  // ok and writes, while after a delivery Interrupt writes nothing. {Start, Observe} then
  // NoSources is ok yet writes nothing.
  const Case cases[] = {
      {{}, Op::Start, "ok", "started", true},
      {{Op::Start}, Op::Start, integrity("only a queued tool call can start"), "started", false},
      {{Op::Resolve},
       Op::Start,
       integrity("only a queued tool call can start"),
       "host_resolved",
       false},
      {{Op::Interrupt},
       Op::Start,
       integrity("only a queued tool call can start"),
       "not_started",
       false},
      {{}, Op::Observe, integrity("tool return requires a started invocation"), "queued", false},
      {{Op::Start}, Op::Observe, "ok", "returned", true},
      {{Op::Start}, Op::Fail, "ok", "failed", true},
      {{Op::Start}, Op::Host, "ok", "returned", true},
      {{Op::Start, Op::Observe},
       Op::Fail,
       integrity("tool return requires a started invocation"),
       "returned",
       false},
      {{}, Op::Deliver, integrity("delivery requires an observed return"), "queued", false},
      {{Op::Start},
       Op::Deliver,
       integrity("delivery requires an observed return"),
       "started",
       false},
      {{Op::Start, Op::Observe}, Op::Deliver, "ok", "returned", true},
      {{Op::Start, Op::Fail}, Op::Deliver, "ok", "failed", true},
      {{Op::Start, Op::Host},
       Op::Deliver,
       integrity("cannot generate another presentation from already generated material"),
       "returned",
       false},
      {{Op::Start, Op::Observe, Op::Deliver},
       Op::Deliver,
       integrity("tool invocation already has a delivery"),
       "returned",
       false},
      {{}, Op::Resolve, "ok", "host_resolved", true},
      {{Op::Start},
       Op::Resolve,
       integrity("host resolution requires a queued invocation"),
       "started",
       false},
      {{Op::Resolve},
       Op::Resolve,
       integrity("tool invocation already has a delivery"),
       "host_resolved",
       false},
      {{}, Op::Interrupt, "ok", "not_started", true},
      {{Op::Start}, Op::Interrupt, "ok", "uncertain", true},
      {{Op::Start, Op::Observe}, Op::Interrupt, "ok", "returned", true},
      {{Op::Start, Op::Fail}, Op::Interrupt, "ok", "failed", true},
      {{Op::Start, Op::Observe, Op::Deliver}, Op::Interrupt, "ok", "returned", false},
      {{}, Op::NoSources, no_attach, "queued", false},
      {{Op::Start, Op::Observe}, Op::NoSources, "ok", "returned", false},
      {{Op::Start, Op::Host}, Op::NoSources, no_attach, "returned", false},
      {{Op::Start, Op::Observe, Op::Deliver}, Op::NoSources, no_attach, "returned", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    // A fresh in-memory batch per case, so no case sees another's records.
    Batch b("openai", {"read"}, {}, false);
    ASSERT_EQ(b.ids.size(), 1u);
    // Setup operations must all succeed, or the case is meaningless.
    for (Op op : c.before) ASSERT_EQ(apply(b, op), "ok");
    ContentId head = b.s().head();
    EXPECT_EQ(apply(b, c.op), c.expected);
    EXPECT_EQ(b.state(0), c.state);
    // The head moves only when an accepted operation appends a record; refusals must leave it
    // where it was.
    EXPECT_EQ(b.s().head() != head, c.writes);
    EXPECT_FALSE(b.s().aborted());
    // A filled slot is the last message of the conversation.
    json::Value form = b.form(0);
    // Whenever a call has a delivery, it must be the newest message of the conversation.
    if (member_text(form, "delivery") != "null") {
      EXPECT_EQ(member_text(form, "delivery"), cid(b.s().current_messages().back()));
    }
  }
}

TEST(ToolLifecycle, SlotsFillInCallOrderAndHoldBackContinuation) {
  Batch b("openai", {"read", "read"});
  ASSERT_EQ(b.ids.size(), 2u);
  Session& s = b.s();
  const std::string incomplete = integrity(
      "tool batch is incomplete; record delivery or interrupt_tool_batch before continuation");
  // Both calls return first, so only slot order can block delivering call 1.
  for (size_t i : {0u, 1u}) {
    ASSERT_EQ(outcome(s.start_tool_call(b.ids[i])), "ok");
    ASSERT_EQ(outcome(s.record_tool_return(b.ids[i], returned(ToolReturnKind::Observed, "out"))),
              "ok");
  }
  // Call 0's slot is still open, so filling call 1's slot first would reorder the slots.
  EXPECT_EQ(outcome(s.record_tool_delivery(b.ids[1], b.slot(1, "out"))),
            integrity("tool delivery would reorder unresolved invocation slots"));
  // Any continuation, whether user messages, a host message or a new batch, is refused while a
  // slot is open; filling call 0 alone is not enough.
  EXPECT_EQ(outcome(s.record_messages({msg("user", "next")})), incomplete);
  EXPECT_EQ(outcome(s.record_host_message("next", b.reply)), incomplete);
  EXPECT_EQ(outcome(s.begin_tool_batch(b.reply, b.calls, {})), incomplete);
  ASSERT_EQ(outcome(s.record_tool_delivery(b.ids[0], b.slot(0, "out"))), "ok");
  EXPECT_EQ(outcome(s.record_messages({msg("user", "next")})), incomplete);
  ASSERT_EQ(outcome(s.record_tool_delivery(b.ids[1], b.slot(1, "out"))), "ok");
  EXPECT_FALSE(s.aborted());
  // Both slots filled: the dispatch may go back to the operator without a verdict, and the next
  // request carries the results in call order.
  EXPECT_EQ(outcome(s.record_outcome(b.reply, "await_operator", "done")), "ok");
  auto messages = s.restored_messages();
  ASSERT_TRUE(messages.ok());
  // Four messages: the user opening, the assistant envelope and the two slots in call order.
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ(messages.value()[2], b.slot(0, "out"));
  EXPECT_EQ(messages.value()[3], b.slot(1, "out"));
  // The restored messages are accepted as the next rendered request.
  EXPECT_EQ(
      outcome(s.record_rendered_request(parse(R"({"model":"m"})"), "openai", messages.value())),
      "ok");
}

TEST(ToolLifecycle, RecoveryOutcomeNeedsEverySlotFilled) {
  Batch b("openai", {"read", "read"});
  ASSERT_EQ(b.ids.size(), 2u);
  // Call 0 is resolved, but call 1's slot stays open.
  ASSERT_EQ(outcome(b.s().resolve_tool_call(b.ids[0], b.slot(0, "skipped"))), "ok");
  // This refusal aborts the session, unlike the refusals in the other lifecycle tests.
  EXPECT_EQ(outcome(b.s().record_outcome(b.reply, "await_operator", "")),
            integrity("reply already has a terminal control outcome"));
  EXPECT_TRUE(b.s().aborted());
}

// --- Returns, sources, deliveries and notices ---

TEST(ToolReturns, ProvenanceOfEachReturnKind) {
  // A tool message recorded after the reply is a tool observation the host may cite.
  std::vector<json::Value> before = {
      msg("user", "read the files"),
      parse(R"({"content":"log","role":"tool","tool_call_id":"x"})")};
  // Twelve calls, one per case, with case i run on call i; calls 7 to 9 are named `re_read`.
  std::vector<std::string> names(12, "read");
  for (size_t i = 7; i < 10; ++i) names[i] = "re_read";
  Batch b("openai", names, before);
  ASSERT_EQ(b.ids.size(), names.size());
  ASSERT_EQ(b.before_events.size(), 2u);
  // The tool message in `before`, the only tool observation here that a return may cite as a
  // source.
  ContentId log = b.before_events[1];
  ASSERT_EQ(b.event(log).payload.origin, Origin::Tool);
  // An id the run never admitted, so the Failed return citing it is refused as not admitted.
  ContentId unknown = codec::structured_cid_unchecked(std::string("\xf6", 1));
  struct Case {
    ToolReturn ret;
    std::string expected;
    std::string state;
  };
  // A refused return leaves its call started. An Observed return marked timed out ends failed, and
  // one marked denied ends returned. Case 8 gives bytes that are not valid UTF-8, as the expected
  // message states.
  const Case cases[] = {
      {returned(ToolReturnKind::Observed, "out", {log}), "ok", "returned"},
      {returned(ToolReturnKind::Observed, "out", {log, log}),
       integrity("duplicate retained tool source"), "started"},
      {returned(ToolReturnKind::Observed, "out", {b.reply}),
       integrity("retained source is not an external output from this batch"), "started"},
      {returned(ToolReturnKind::Failed, "out", {unknown}),
       integrity("retained tool source is not admitted"), "started"},
      {returned(ToolReturnKind::Host, "out", {log}),
       integrity("host and retrieval returns cannot claim external tool sources"), "started"},
      {returned(ToolReturnKind::Retrieval, "page"),
       integrity("retrieval return requires the re_read invocation"), "started"},
      {returned(ToolReturnKind::Observed, "late", {}, ExecutionClass::TimedOut), "ok", "failed"},
      // re_read calls
      {returned(ToolReturnKind::Observed, "page"),
       integrity("re_read must preserve retrieval or host provenance"), "started"},
      {returned(ToolReturnKind::Retrieval, "\xff"),
       integrity("invalid utf-8 sequence of 1 bytes from index 0"), "started"},
      {returned(ToolReturnKind::Retrieval, "page"),
       integrity("retrieval return has no exact admitted receipt"), "started"},
      // read again
      {returned(ToolReturnKind::Host, "by host"), "ok", "returned"},
      {returned(ToolReturnKind::Observed, "x", {}, ExecutionClass::Denied), "ok", "returned"},
  };
  // Ties the case count to the twelve names built above.
  static_assert(std::size(cases) == 12);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Every case starts its own call, so a refused case cannot leave a later one in the wrong
    // state.
    ASSERT_EQ(outcome(b.s().start_tool_call(b.ids[i])), "ok");
    auto r = b.s().record_tool_return(b.ids[i], cases[i].ret);
    EXPECT_EQ(outcome(r), cases[i].expected);
    EXPECT_EQ(b.state(i), cases[i].state);
    if (!r.ok()) continue;
    // The return event: a tool observation resting on the call and its sources, or harness
    // material resting on the call alone.
    frame::EventNode e = b.event(r.value());
    // Host returns are harness material at depth 1; the other kinds are tool observations at depth
    // 0. The parents are the cited sources plus the invocation, so case 0 rests on {log, ids[0]}.
    bool tool = cases[i].ret.kind != ToolReturnKind::Host;
    EXPECT_EQ(e.payload.origin, tool ? Origin::Tool : Origin::Harness);
    EXPECT_EQ(e.payload.depth, tool ? 0u : 1u);
    std::vector<ContentId> parents = cases[i].ret.sources;
    parents.push_back(b.ids[i]);
    EXPECT_EQ(e.parents, frame::make_cid_set(parents));
  }
  // The timed-out execution class is kept in the form even though the state is failed.
  EXPECT_EQ(member_text(b.form(6), "execution"), "timed_out");
  EXPECT_EQ(member_text(b.form(0), "retained_sources"), "[\"" + cid(log) + "\"]");
  // Call 0 already retains `log`, so attaching it again is refused as a duplicate.
  EXPECT_EQ(outcome(b.s().record_tool_sources(b.ids[0], {log})),
            integrity("duplicate retained tool source"));
  EXPECT_FALSE(b.s().aborted());
}

TEST(ToolReturns, DeliveryIsVerbatimOrAPresentationOfRawMaterial) {
  // Four calls with one case each, run on call i.
  Batch b("openai", {"read", "read", "re_read", "re_read"});
  ASSERT_EQ(b.ids.size(), 4u);
  struct Case {
    ToolReturn ret;
    std::string delivered;
    std::string expected;
    Origin origin;
    uint32_t depth;
    bool derived;  // the delivery names the return as its derivation source
  };
  // A verbatim observed delivery stays a tool event at depth 0 with no sources. A shortened one
  // becomes harness material at depth 1 derived from the return. Host material may be delivered
  // verbatim, but cutting it down is refused.
  const Case cases[] = {
      {returned(ToolReturnKind::Observed, "full output"), "full output", "ok", Origin::Tool, 0,
       false},
      {returned(ToolReturnKind::Observed, "full output"), "full", "ok", Origin::Harness, 1, true},
      {returned(ToolReturnKind::Host, "page"), "page", "ok", Origin::Harness, 1, false},
      {returned(ToolReturnKind::Host, "page"), "pag",
       integrity("cannot generate another presentation from already generated material"),
       Origin::Harness, 1, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    ASSERT_EQ(outcome(b.s().start_tool_call(b.ids[i])), "ok");
    auto r = b.s().record_tool_return(b.ids[i], c.ret);
    ASSERT_TRUE(r.ok()) << outcome(r);
    EXPECT_EQ(outcome(b.s().record_tool_delivery(b.ids[i], b.slot(i, c.delivered))), c.expected);
    if (c.expected != "ok") continue;
    // After a delivery the head is the call's record, and its change is the `Delivered` fact
    // naming the slot event.
    const journal::JournalNode head = b.node(b.s().head());
    const auto& delivered =
        std::get<change::Delivered>(std::get<kinds::ToolCall>(head.payload).change);
    frame::EventNode e = b.event(delivered.event);
    EXPECT_EQ(e.payload.origin, c.origin);
    EXPECT_EQ(e.payload.depth, c.depth);
    EXPECT_EQ(e.payload.sources, c.derived ? frame::CidSet{r.value()} : frame::CidSet{});
    // Either way, the delivery event rests on both the invocation and its return.
    EXPECT_EQ(e.parents, frame::make_cid_set({b.ids[i], r.value()}));
  }
}

TEST(ToolReturns, NoticeTextsNameTheStateAndTheReason) {
  Batch b("openai", {"read", "read", "read"});
  ASSERT_EQ(b.ids.size(), 3u);
  ASSERT_EQ(outcome(b.s().start_tool_call(b.ids[0])), "ok");
  ASSERT_EQ(outcome(b.s().start_tool_call(b.ids[1])), "ok");
  auto ret = b.s().record_tool_return(b.ids[1], returned(ToolReturnKind::Failed, "boom"));
  ASSERT_TRUE(ret.ok());
  auto messages = b.s().interrupt_tool_batch("R");
  ASSERT_TRUE(messages.ok()) << outcome(messages);
  // The interrupt appends one notice per open slot, in call order, so the last three messages are
  // the notices for calls 0, 1 and 2.
  ASSERT_GE(messages->size(), 3u);
  // `from_end` counts back from the last message: 1 is the newest notice.
  auto content = [&](size_t from_end) {
    return member_text(messages->end()[-static_cast<long>(from_end)], "content");
  };
  EXPECT_EQ(
      content(3),
      "Harness notice for invocation " + cid(b.ids[0]) +
          ": The harness did not observe this call return. It may have had side effects; verify "
          "state before deciding whether to issue a new call. Reason: R");
  EXPECT_EQ(content(2),
            "Harness notice for invocation " + cid(b.ids[1]) +
                ": The harness observed a typed tool failure but did not finish its presentation. "
                "Retained return: " +
                cid(ret.value()) +
                ". Additional retained sources: . Use re_read for bounded access. Reason: R");
  EXPECT_EQ(content(1), "Harness notice for invocation " + cid(b.ids[2]) +
                            ": The harness did not start this call. Reason: R");
  EXPECT_EQ(b.state(0), "uncertain");
  EXPECT_EQ(b.state(1), "failed");
  EXPECT_EQ(b.state(2), "not_started");
  // The notice for a failed call rests on, and is derived from, the raw return it points to.
  const journal::JournalNode closing = b.node(b.node(b.s().head()).parents.front());
  const auto& closed = std::get<change::Closed>(std::get<kinds::ToolCall>(closing.payload).change);
  EXPECT_EQ(closed.reason, "R");
  frame::EventNode notice = b.event(closed.event);
  // The failed call's notice cites its retained return, both as its derivation source and as a
  // parent.
  EXPECT_EQ(notice.payload.sources, frame::CidSet{ret.value()});
  EXPECT_EQ(notice.parents, frame::make_cid_set({b.ids[1], ret.value()}));
}

// --- Restore ---

// The writer drops in the middle of a batch: one slot delivered, one call started and one still
// queued. The restore replays the batch through the verifier and closes the two open slots with
// notices, and a second restore replays those closures as well.
TEST(ToolRestore, OpenSlotsAreClosedWithNoticesWhenTheRunResumes) {
  // Call 0 is delivered and call 1 is started; call 2 stays queued.
  Batch b("openai", {"read", "write", "read"});
  ASSERT_EQ(b.ids.size(), 3u);
  ASSERT_EQ(outcome(b.s().start_tool_call(b.ids[0])), "ok");
  ASSERT_EQ(outcome(b.s().record_tool_return(b.ids[0], returned(ToolReturnKind::Observed, "a"))),
            "ok");
  ASSERT_EQ(outcome(b.s().record_tool_delivery(b.ids[0], b.slot(0, "a"))), "ok");
  ASSERT_EQ(outcome(b.s().start_tool_call(b.ids[1])), "ok");
  // The head the restore resumes from, which the `Resume` record must name.
  ContentId dropped_at = b.s().head();
  b.session.reset();  // the writer stops; its lock goes with it

  const std::string reason = "resumed after the previous writer stopped";
  // The label passed here is stored in the `Resume` record beside the head.
  auto restored = Session::restore(b.store(), dropped_at, "local-session");
  ASSERT_TRUE(restored.ok()) << outcome(restored);
  b.session.emplace(std::move(restored).value());
  Session& r = b.s();
  // The started call becomes uncertain and the queued call becomes not_started, while the
  // delivered call keeps its state.
  EXPECT_EQ(b.state(0), "returned");
  EXPECT_EQ(b.state(1), "uncertain");
  EXPECT_EQ(b.state(2), "not_started");

  // resume, then one closed record per open slot, in call order.
  journal::JournalNode last = b.node(r.head());
  journal::JournalNode before_last = b.node(last.parents.front());
  // Above the two closing records sits the `Resume` record naming the dropped head.
  EXPECT_EQ(b.node(before_last.parents.front()).payload,
            journal::JournalRecord(kinds::Resume{dropped_at, "local-session"}));
  // The open slots are calls 1 and 2, so k starts at 1 and walks them in call order.
  size_t k = 1;
  for (const journal::JournalNode* n : {&before_last, &last}) {
    const auto* call = std::get_if<kinds::ToolCall>(&n->payload);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->invocation, b.ids[k]);
    const auto* closed = std::get_if<change::Closed>(&call->change);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->reason, reason);
    EXPECT_EQ(member_text(b.form(k), "delivery"), cid(closed->event));
    ++k;
  }
  auto messages = r.restored_messages();
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 5u);  // user, assistant envelope, delivery, two notices
  EXPECT_EQ(messages.value()[2], b.slot(0, "a"));
  EXPECT_EQ(member_text(messages.value()[3], "content"),
            "Harness notice for invocation " + cid(b.ids[1]) +
                ": The harness did not observe this call return. It may have had side effects; "
                "verify state "
                "before deciding whether to issue a new call. Reason: " +
                reason);
  // The closing notice of call 2 is shaped as an openai slot addressed to "c2".
  EXPECT_EQ(member_text(messages.value()[4], "tool_call_id"), "c2");

  // The batch is complete: the conversation goes on, and a later restore replays it all.
  EXPECT_EQ(outcome(r.record_messages(messages.value())), "ok");
  ContentId head = r.head();
  std::vector<std::string> forms;
  // Snapshot of every form, to compare after the second restore.
  for (size_t i = 0; i < 3; ++i) forms.push_back(json::to_text(b.form(i)));
  b.session.reset();
  auto again = Session::restore(b.store(), head, "local-session");
  ASSERT_TRUE(again.ok()) << outcome(again);
  b.session.emplace(std::move(again).value());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(json::to_text(b.form(i)), forms[i]);
  // The second restore finds no open slots, so it only appends `Resume` and changes no form.
  EXPECT_EQ(b.node(b.s().head()).payload,
            journal::JournalRecord(kinds::Resume{head, "local-session"}));
}

// --- Verifier ---

// A tool observation with `parent` stored at the run's next journal position, as a host that
// bypassed the operations would store it.
ContentId forge_output(Batch& b, const ContentId& parent) {
  // Writes directly through the store, outside the session's operations.
  store::SessionStore writer = b.store();
  auto payload = writer.retain_raw("out");
  EXPECT_TRUE(payload.ok());
  uint64_t length = 0;
  // Counts records from the head back to the root along first parents, the head included; a root
  // with two records after it gives 3.
  for (ContentId cur = b.s().head();;) {
    ++length;
    journal::JournalNode n = b.node(cur);
    if (n.parents.empty()) break;
    cur = n.parents.front();
  }
  // Left default-initialized; the tests here do not check the event kind.
  frame::EventKind kind;
  // The forged event takes the run root from invocation 0's event, Tool origin, the raw payload
  // and `length`, and rests on `parent` alone.
  frame::EventNode node{
      frame::EventBody{
          b.event(b.ids[0]).payload.root, Origin::Tool, kind, payload.value(), length, {}, 0},
      {parent}};
  // Stores the event's canonical bytes directly, so no session operation sees or checks it.
  auto id = codec::put_canonical_bytes(writer, frame::to_canonical_node(node));
  EXPECT_TRUE(id.ok());
  return id.value();
}

TEST(ToolVerifier, RefusesToolRecordsTheOperationsWouldNotWrite) {
  // Appended live: each refusal aborts its session, so each case starts a fresh one.
  struct Live {
    const char* what;
    std::vector<Op> before;
    std::function<journal::JournalRecord(Batch&)> record;
    std::string expected;
  };
  // Each case appends a record through `append_event`, past the operations, which must refuse
  // anything those operations would not write. A forged output resting on the reply with a name is
  // accepted, one without a name is refused, and one resting on the invocation is refused.
  const Live live[] = {
      {"unknown invocation",
       {},
       [](Batch& b) {
         return kinds::ToolCall{b.reply, change::Started{}};
       },
       integrity("tool invocation is not admitted")},
      {"second start",
       {Op::Start},
       [](Batch& b) {
         return kinds::ToolCall{b.ids[0], change::Started{}};
       },
       integrity("only queued calls can start")},
      {"return of a queued call",
       {},
       [](Batch& b) {
         return kinds::ToolCall{b.ids[0],
                                change::Returned{b.reply, {}, ToolReturnKind::Observed, {}}};
       },
       integrity("only started calls can return")},
      {"timed out yet observed",
       {Op::Start},
       [](Batch& b) {
         return kinds::ToolCall{
             b.ids[0],
             change::Returned{b.reply, {}, ToolReturnKind::Observed, ExecutionClass::TimedOut}};
       },
       integrity("native execution classification differs from return kind")},
      {"denied yet failed",
       {Op::Start},
       [](Batch& b) {
         return kinds::ToolCall{
             b.ids[0],
             change::Returned{b.reply, {}, ToolReturnKind::Failed, ExecutionClass::Denied}};
       },
       integrity("native execution classification differs from return kind")},
      {"empty source attachment",
       {Op::Start, Op::Observe},
       [](Batch& b) {
         return kinds::ToolCall{b.ids[0], change::Sources{}};
       },
       integrity("empty tool source attachment is not a journal fact")},
      {"batch while a slot is open",
       {},
       [](Batch& b) {
         return kinds::ToolBatch{b.reply, b.ids, b.s().current_messages()};
       },
       integrity("tool batch is incomplete; record delivery or interrupt_tool_batch before "
                 "continuation")},
      {"batch for a dispatched reply",
       {Op::Interrupt},
       [](Batch& b) {
         return kinds::ToolBatch{b.reply, b.ids, b.s().current_messages()};
       },
       integrity("tool batch lacks its current pending reply or calls")},
      {"tool output",
       {},
       [](Batch& b) {
         return kinds::ToolOutput{forge_output(b, b.reply), "read"};
       },
       "ok"},
      {"tool output without a name",
       {},
       [](Batch& b) {
         return kinds::ToolOutput{forge_output(b, b.reply), ""};
       },
       integrity("tool output lacks its name, origin, or invocation parent")},
      {"tool output beside the reply",
       {},
       [](Batch& b) {
         return kinds::ToolOutput{forge_output(b, b.ids[0]), "read"};
       },
       integrity("tool output lacks its name, origin, or invocation parent")},
  };
  // A fresh on-disk batch per case, since a refusal aborts the session.
  for (const Live& c : live) {
    SCOPED_TRACE(c.what);
    Batch b("openai");
    ASSERT_EQ(b.ids.size(), 1u);
    for (Op op : c.before) ASSERT_EQ(apply(b, op), "ok");
    EXPECT_EQ(outcome(b.s().append_event(c.record(b))), c.expected);
    // The session aborts exactly when the append is refused.
    EXPECT_EQ(b.s().aborted(), c.expected != "ok");
  }

  // Replayed: the closing record of a started call, forged in place and restored.
  struct Forged {
    const char* what;
    std::function<journal::ToolCallChange(const ContentId& notice)> change;
    std::string expected;
  };
  // Each variant replaces the genuine closing record with the same parents. Restoring then replays
  // the verifier, which accepts only the genuine record with its reason "stop".
  const Forged forged[] = {
      {"another reason",
       [](const ContentId& e) {
         return change::Closed{e, "because"};
       },
       integrity("recovery notice differs from recorded tool state")},
      {"a host resolution", [](const ContentId& e) { return change::Resolved{e}; },
       integrity("host resolution requires a queued call")},
      {"a delivery", [](const ContentId& e) { return change::Delivered{e}; },
       integrity("delivery requires an observed return")},
      {"the genuine record",
       [](const ContentId& e) {
         return change::Closed{e, "stop"};
       },
       "ok"},
  };
  Batch b("openai");
  ASSERT_EQ(b.ids.size(), 1u);
  // The call is started and then interrupted, so the head is its `Closed` record with an uncertain
  // notice.
  ASSERT_EQ(apply(b, Op::Start), "ok");
  ASSERT_EQ(apply(b, Op::Interrupt), "ok");
  journal::JournalNode closing = b.node(b.s().head());
  ContentId run = b.s().run_id();
  ContentId notice =
      std::get<change::Closed>(std::get<kinds::ToolCall>(closing.payload).change).event;
  // The session is released before the head is rewritten, so that restore can take over the run.
  b.session.reset();
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.what);
    store::SessionStore writer = b.store();
    // Stores a node with the closing record's parents but a replaced change, so it sits at the
    // same position as the genuine record.
    auto head = journal::store_journal_node(
        writer, journal::JournalNode{kinds::ToolCall{b.ids[0], f.change(notice)}, closing.parents});
    ASSERT_TRUE(head.ok()) << outcome(head);
    // Points the run's head at the forged node, so the following restore must replay it.
    ASSERT_EQ(outcome(writer.write_head(run, head.value(), unchecked)), "ok");
    EXPECT_EQ(outcome(Session::restore(b.store(), head.value(), "local-session")), f.expected);
  }
}

}  // namespace
}  // namespace zirm::session
