// The journal verifier: one check per record kind, chosen from a table, then the common
// acceptance step. The same checks run when a record is appended and when a stored journal is
// replayed, and they are the only code that moves the session's indexes, so a replayed session
// ends exactly where the writing one stood.
#include "verify/verify.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "codec/cid.h"
#include "composition/composition.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "json/canonical.h"
#include "render/items.h"
#include "render/render.h"
#include "verify/internal/checks.h"
#include "verify/internal/units.h"

namespace zirm::verify {

using frame::EventKind;
using frame::Origin;
using journal::ControlOutcome;
using journal::JournalKind;
using journal::JournalRecord;
namespace kinds = journal::kinds;

namespace {

using Tag = EventKind::Tag;

bool has_admitted_role_or_type(const json::Value& v) {
  if (v.kind() != json::Value::Kind::Object) return false;
  const json::Object& o = v.as_object();
  auto role = o.find("role");
  if (role != o.end() && role->second.kind() == json::Value::Kind::String) return true;
  auto type = o.find("type");
  if (type == o.end() || type->second.kind() != json::Value::Kind::String) return false;
  const std::string& t = type->second.as_string();
  return t == "message" || t == "reasoning" || t == "function_call" || t == "function_call_output";
}

bool is_model_observation(const EventNode& e) {
  return e.payload.origin == Origin::Model && e.payload.kind.tag == Tag::Observation;
}

// A check returns the events it accepted into the index only after every rule has passed, so a
// refused record leaves the indexes as they were.
using Check = HStatus (*)(SessionState&, const JournalRecord&);

HStatus check_run(SessionState&, const JournalRecord&) {
  return err(integrity("nested run record"));
}

HStatus check_observation(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::Observation>(r);
  SharedBytes payload;
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event, &payload));
  keep_admitted_message(s, event.payload.payload, payload);
  Tag tag = event.payload.kind.tag;
  if (tag != Tag::Observation && tag != Tag::Elision) {
    return err(integrity("journal record relabels the event operation"));
  }
  if (event.payload.origin == Origin::Operator && tag == Tag::Observation) {
    ZIRM_TRY(ensure_tool_batch_complete(s));
    s.active_root = event.payload.root;
  }
  s.events.insert_or_assign(rec.event, std::move(event));
  return Unit{};
}

HStatus check_intervention(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::Intervention>(r);
  SharedBytes payload;
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event, &payload));
  keep_admitted_message(s, event.payload.payload, payload);
  if (event.payload.kind.tag != Tag::Intervention) {
    return err(integrity("journal record relabels the event operation"));
  }
  s.events.insert_or_assign(rec.event, std::move(event));
  return Unit{};
}

HStatus check_transcript(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::Transcript>(r);
  ZIRM_TRY(ensure_tool_batch_complete(s));
  for (const ContentId& id : rec.entries) {
    auto it = s.events.find(id);
    if (it == s.events.end()) return err(integrity("transcript event is absent"));
    ZIRM_ASSIGN_OR_RETURN(const VerifiedSpan* message,
                          verified_span(s, it->second.payload.payload, std::nullopt));
    if (!message->admitted)
      return err(integrity("transcript message has no admitted role or item type"));
  }
  s.verified_spans.end_check();
  s.current_messages = rec.entries;
  s.turn_messages = rec.entries;
  return Unit{};
}

HStatus check_resume(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::Resume>(r);
  if (rec.starting != s.head || rec.authority != s.settings.authority || s.settings.hermetic) {
    return err(HarnessError::access("resume contract mismatch"));
  }
  return Unit{};
}

HStatus check_reply(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::Reply>(r);
  if (s.recorded_requests.count(rec.request) == 0)
    return err(integrity("reply names an unrecorded request"));
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event));
  if (!is_model_observation(event)) return err(integrity("reply is not a model observation"));
  ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord request, stored_request(s, rec.request));
  ZIRM_ASSIGN_OR_RETURN(const journal::Projection* projection,
                        stored_projection(s, request.projection));
  for (const journal::Entry& e : projection->entries) {
    if (!frame::set_contains(event.parents, e.event))
      return err(integrity("reply omits dispatched antecedents"));
  }
  for (const journal::Entry& e : projection->entries) s.dispatched.try_emplace(e.event);
  s.events.insert_or_assign(rec.event, std::move(event));
  s.pending_replies.insert(rec.event);
  s.recorded_replies.insert(rec.event);
  s.current_reply = rec.event;
  return Unit{};
}

HStatus check_model_message(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::ModelMessage>(r);
  ZIRM_TRY(ensure_tool_batch_complete(s));
  SharedBytes payload;
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event, &payload));
  keep_admitted_message(s, event.payload.payload, payload);
  ZIRM_ASSIGN_OR_RETURN(json::Value message, parse_json_material(*payload));
  auto member_is_string = [&message](std::string_view key) -> const std::string* {
    if (message.kind() != json::Value::Kind::Object) return nullptr;
    auto it = message.as_object().find(key);
    if (it == message.as_object().end() || it->second.kind() != json::Value::Kind::String)
      return nullptr;
    return &it->second.as_string();
  };
  const std::string* role = member_is_string("role");
  if (s.replies_with_message.count(rec.reply) != 0 || s.recorded_replies.count(rec.reply) == 0 ||
      !is_model_observation(event) || !frame::set_contains(event.parents, rec.reply) ||
      role == nullptr || *role != "assistant" || member_is_string("content") == nullptr) {
    return err(integrity("model message lacks its observed reply or assistant text"));
  }
  s.replies_with_message.insert(rec.reply);
  s.events.insert_or_assign(rec.event, std::move(event));
  s.current_messages.push_back(rec.event);
  s.turn_messages.push_back(rec.event);
  return Unit{};
}

HStatus check_verdict(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::VerdictRecord>(r);
  if (s.pending_replies.count(rec.reply) == 0)
    return err(integrity("verdict requires an unadjudicated reply"));
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event));
  const EventKind& kind = event.payload.kind;
  if (kind.tag != Tag::Verdict || kind.verdict != rec.verdict ||
      !frame::set_contains(event.payload.sources, rec.reply)) {
    return err(integrity("verdict names another observation"));
  }
  s.pending_replies.erase(rec.reply);
  s.verdicts[rec.reply] = rec.verdict;
  s.events.insert_or_assign(rec.event, std::move(event));
  return Unit{};
}

HStatus check_failure(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::Failure>(r);
  if (s.pending_replies.count(rec.reply) == 0)
    return err(integrity("failure requires an unadjudicated reply"));
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event));
  if (event.payload.origin != Origin::Harness || !frame::set_contains(event.parents, rec.reply)) {
    return err(integrity("failure is not parented on its reply"));
  }
  s.pending_replies.erase(rec.reply);
  s.events.insert_or_assign(rec.event, std::move(event));
  return Unit{};
}

HStatus check_outcome(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::Outcome>(r);
  auto reply = s.events.find(rec.reply);
  if (s.recorded_replies.count(rec.reply) == 0 || reply == s.events.end() ||
      !is_model_observation(reply->second)) {
    return err(integrity("control outcome requires a recorded model reply"));
  }
  auto earlier = s.outcomes.find(rec.reply);
  // A dispatched reply whose every slot is filled may go back to the operator without a verdict:
  // the tool exchange itself is what the operator is shown.
  bool recovery = false;
  if (rec.control == ControlOutcome::AwaitOperator && earlier != s.outcomes.end() &&
      earlier->second == ControlOutcome::ToolDispatch) {
    // Only this reply's batch is read: its calls stand together in the invocation order, and
    // filled slots are a prefix of that order.
    auto batch = s.batches.find(rec.reply);
    recovery = batch != s.batches.end() && batch->second.first < batch->second.second &&
               batch->second.second <= s.first_open_slot;
  }
  if (earlier != s.outcomes.end() && !recovery) {
    bool open_before = earlier->second == ControlOutcome::Continue ||
                       earlier->second == ControlOutcome::ToolDispatch;
    bool terminal_now = rec.control == ControlOutcome::Incomplete ||
                        rec.control == ControlOutcome::Cancelled ||
                        rec.control == ControlOutcome::Failed;
    if (!open_before || !terminal_now)
      return err(integrity("reply already has a terminal control outcome"));
  }
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event));
  if (!frame::set_contains(event.payload.sources, rec.reply) ||
      event.payload.origin != Origin::Harness ||
      (recovery && event.payload.kind.tag != Tag::Intervention)) {
    return err(integrity("control outcome has no model observation source"));
  }
  auto verdict = s.verdicts.find(rec.reply);
  auto verdict_is = [&](frame::Verdict v) {
    return verdict != s.verdicts.end() && verdict->second == v;
  };
  switch (rec.control) {
    case ControlOutcome::ToolDispatch:
      return err(integrity("tool dispatch requires a lifecycle batch"));
    case ControlOutcome::AwaitOperator:
      if (!recovery && !verdict_is(frame::Verdict::Question)) {
        return err(integrity("awaiting operator requires a question verdict"));
      }
      break;
    case ControlOutcome::Deliver:
      if (!verdict_is(frame::Verdict::Answer))
        return err(integrity("delivery requires an admitted answer verdict"));
      break;
    default:
      break;
  }
  s.pending_replies.erase(rec.reply);
  s.outcomes[rec.reply] = rec.control;
  s.events.insert_or_assign(rec.event, std::move(event));
  return Unit{};
}

HStatus check_projection(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::ProjectionRecorded>(r);
  ZIRM_ASSIGN_OR_RETURN(const journal::Projection* read, stored_projection(s, rec.projection));
  const journal::Projection& projection = *read;
  for (const journal::Entry& e : projection.entries) {
    ZIRM_ASSIGN_OR_RETURN(const EventNode* node, projected_event(s, e.event));
    if (node->payload.payload != e.source)
      return err(integrity("projection substituted an event's material"));
  }
  ZIRM_ASSIGN_OR_RETURN(SessionState::RenderedProjection rendered,
                        render_verified(s, rec.projection, projection));
  s.verified_spans.end_check();
  s.turn_messages.clear();
  for (const journal::Entry& e : projection.entries) s.turn_messages.push_back(e.event);
  s.recorded_projections.insert(rec.projection);
  s.rendered_projection = std::move(rendered);
  return Unit{};
}

HStatus check_request(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::RequestRecorded>(r);
  ZIRM_TRY(ensure_tool_batch_complete(s));
  ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord request, stored_request(s, rec.request));
  ZIRM_TRY(check_provider_format(s, request.format));
  if (s.recorded_projections.count(request.projection) == 0) {
    return err(integrity("request names an unrecorded projection"));
  }
  ZIRM_TRY(check_request_binding(s, request));
  // The request path refuses a context that drops a pinned event before it records anything, so
  // a recorded request that drops one was not made by it.
  ZIRM_ASSIGN_OR_RETURN(const journal::Projection* projection,
                        stored_projection(s, request.projection));
  ZIRM_TRY(check_semantic_pins(s, projection->entries));
  std::optional<SessionState::RenderedProjection> rendered = std::move(s.rendered_projection);
  s.rendered_projection.reset();
  if (rendered && rendered->projection == request.projection) {
    if (request.composition) ZIRM_TRY(check_composition_chain(s.store, request));
    // The store hands out material only under its own identifier, so a body equal to the material
    // the commitment names has that identifier; only a body that differs is hashed, to refuse it as
    // the comparison of identifiers refuses it. The material is compared as it is read, not kept:
    // nothing reads it again.
    auto committed = s.store.source_equals(request.commitment, rendered->body.pieces());
    const bool same = committed.ok() && committed.value();
    if (!same)
      ZIRM_TRY(check_commitment(request, codec::raw_cid_of_pieces(rendered->body.pieces())));
    ZIRM_TRY(committed);
    if (!same) return err(integrity("request replay differs from dispatch commitment"));
  } else {
    ZIRM_TRY(check_dispatch_commitment(s.store, request));
  }
  s.latest_request = rec.request;
  if (!request.composition) s.current_composition.reset();
  s.recorded_requests.insert(rec.request);
  if (request.format != kCompositionContextFormat) s.provider_format = request.format;
  return Unit{};
}

HStatus check_request_intervention(SessionState& s, const JournalRecord& r) {
  const auto& rec = std::get<kinds::RequestIntervention>(r);
  if (s.recorded_requests.count(rec.request) == 0)
    return err(HarnessError::access("intervention has no admitted request"));
  ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord request, stored_request(s, rec.request));
  if (s.recorded_projections.count(request.projection) == 0) {
    return err(integrity("request intervention has no admitted projection"));
  }
  ZIRM_TRY(check_dispatch_commitment(s.store, request));
  ZIRM_ASSIGN_OR_RETURN(const journal::Projection* projection,
                        stored_projection(s, request.projection));
  std::vector<ContentId> shown;
  for (const journal::Entry& e : projection->entries) shown.push_back(e.event);
  CidSet expected = frame::make_cid_set(std::move(shown));
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event));
  if (event.payload.origin != Origin::Harness || event.payload.kind.tag != Tag::Intervention ||
      !event.payload.sources.empty() || event.parents != expected) {
    return err(integrity("request intervention has invalid provenance or antecedents"));
  }
  s.events.insert_or_assign(rec.event, std::move(event));
  return Unit{};
}

// What the common acceptance step does after a kind's check.
enum class Revision : uint8_t {
  Keep,     // the record does not change the context
  Move,     // the context revision becomes this record's node
  View,     // moves unless the projection is the view of the bound composition
  Request,  // moves unless the request carries a composition
  Pins,     // moves, and the pin revision moves with it
};

struct KindRule {
  Check check;
  Revision revision;
};

// Indexed by JournalKind.
constexpr KindRule kRules[journal::kJournalKindCount] = {
    {check_composition_queued, Revision::Keep},    // composition_queued
    {check_composition_page, Revision::Keep},      // composition_page
    {check_composition_catalog, Revision::Keep},   // composition_catalog
    {check_composition_proposed, Revision::Keep},  // composition_proposed
    {check_composition, Revision::Keep},           // composition
    {check_semantic_pin_record, Revision::Pins},   // semantic_pins
    {check_run, Revision::Move},                   // run
    {check_observation, Revision::Move},           // observation
    {check_tool_output, Revision::Move},           // tool_output
    {check_tool_batch, Revision::Move},            // tool_batch
    {check_tool_call, Revision::Move},             // tool_call
    {check_reply, Revision::Move},                 // reply
    {check_model_message, Revision::Move},         // model_message
    {check_verdict, Revision::Move},               // verdict
    {check_failure, Revision::Move},               // failure
    {check_intervention, Revision::Move},          // intervention
    {check_request_intervention, Revision::Move},  // request_intervention
    {check_unit, Revision::Move},                  // unit
    {check_packet, Revision::Move},                // packet
    {check_projection, Revision::View},            // projection
    {check_request, Revision::Request},            // request
    {check_resume, Revision::Keep},                // resume
    {check_transcript, Revision::Move},            // transcript
    {check_outcome, Revision::Move},               // outcome
    {check_retrieval, Revision::Move},             // retrieval
};

// An elision stands in for bytes of material the journal already holds. It is trusted only once
// its unit is derived again from that material and the event agrees with the unit: same unit, same
// root, the source event carrying exactly the unit's source.
HStatus check_replayed_elision(SessionState& s, const EventNode& event) {
  const frame::EventBody& body = event.payload;
  // A unit this verifier accepted from its `unit` record was derived from its sources then, and
  // its identifier names exactly those bytes: it is not derived a second time. The elision is
  // still checked against the material below.
  std::optional<frame::RawUnit> derived;
  auto known = s.units.find(body.kind.unit);
  if (known == s.units.end()) {
    ZIRM_ASSIGN_OR_RETURN(derived, derive_unit_from_sources(s, body.kind.unit));
  }
  const frame::RawUnit& unit = known != s.units.end() ? known->second : *derived;
  // Admission has already required exactly one source among the indexed parents; both refusals
  // below keep that an explicit precondition here rather than an assumption.
  if (body.sources.empty()) return err(integrity("elision has no source"));
  auto source = s.events.find(body.sources.front());
  if (source == s.events.end()) return err(integrity("elision source absent"));
  ZIRM_ASSIGN_OR_RETURN(auto material, load_material(s, unit.source));
  auto checked = frame::check_elision(body, unit, source->second, *material);
  if (!checked.ok()) return err(HarnessError::from_frame(checked.error()));
  return Unit{};
}

}  // namespace

HResult<const VerifiedSpan*> verified_span(SessionState& s, const ContentId& source,
                                           std::optional<frame::Span> span) {
  if (const VerifiedSpan* known = s.verified_spans.find(source, span)) return known;
  ZIRM_ASSIGN_OR_RETURN(SharedBytes material, load_material(s, source));
  return derive_verified_span(s, source, std::move(material), span);
}

void keep_admitted_message(SessionState& s, const ContentId& source, const SharedBytes& material) {
  if (s.verified_spans.find(source, std::nullopt) != nullptr) return;
  (void)derive_verified_span(s, source, material, std::nullopt);
}

HResult<const VerifiedSpan*> derive_verified_span(SessionState& s, const ContentId& source,
                                                  SharedBytes material,
                                                  std::optional<frame::Span> span) {
  const frame::Span at = span ? *span : frame::Span{0, material->size()};
  ZIRM_ASSIGN_OR_RETURN(const std::string_view bytes, selected_span(*material, at));
  // A span already in compact form is its own text: only the members its role is read from are
  // needed, and they are judged on a value holding just them, by the same rules as the whole.
  std::optional<std::string_view> role_members[std::size(render::kRoleMembers)];
  json::CompactTop top{false, role_members};
  if (json::is_compact_text(bytes, render::kRoleMembers, top)) {
    if (std::optional<json::Value> members = render::role_members_of(top.object, role_members)) {
      VerifiedSpan out{std::string(render::item_role(*members)),
                       has_admitted_role_or_type(*members), material, bytes};
      return s.verified_spans.insert(source, material, at, std::move(out));
    }
  }
  auto value = json::parse_bytes(bytes);
  if (!value.ok()) return err(HarnessError::from_json(value.error()));
  VerifiedSpan out{std::string(render::item_role(value.value())),
                   has_admitted_role_or_type(value.value()),
                   {},
                   {}};
  std::string text = json::to_text(value.value());
  if (text == bytes) {
    out.held = material;
    out.text = bytes;
  } else {
    out.held = SharedBytes(std::move(text));
    out.text = *out.held;
  }
  return s.verified_spans.insert(source, material, at, std::move(out));
}

HResult<SessionState::RenderedProjection> render_verified(SessionState& s, const ContentId& id,
                                                          const journal::Projection& projection) {
  std::vector<SharedBytes> held;
  auto resolve = [&]() -> HResult<std::vector<render::MessageText>> {
    std::vector<render::MessageText> texts;
    texts.reserve(projection.entries.size());
    held.reserve(projection.entries.size());
    for (const journal::Entry& e : projection.entries) {
      ZIRM_ASSIGN_OR_RETURN(const VerifiedSpan* message, verified_span(s, e.source, e.span));
      ZIRM_TRY(check_recorded_role(e, message->role));
      texts.push_back({message->text, message->role == "system"});
      held.push_back(message->held);
    }
    return texts;
  };
  // A format that rebuilds a message reads it from its span, as it was always read.
  auto read = [&](size_t i) -> HResult<json::Value> {
    const journal::Entry& e = projection.entries[i];
    ZIRM_ASSIGN_OR_RETURN(auto material, load_material(s, e.source));
    auto value = json::parse_bytes(
        std::string_view(*material).substr(e.span.start, e.span.end - e.span.start));
    if (!value.ok()) return err(HarnessError::from_json(value.error()));
    return std::move(value).value();
  };
  // Requests usually name one template, read once.
  auto load = [&](const ContentId& id) -> HResult<SharedBytes> {
    if (s.template_read && s.template_read->first == id) return s.template_read->second;
    ZIRM_ASSIGN_OR_RETURN(SharedBytes bytes, load_material(s, id));
    s.template_read.emplace(id, bytes);
    return bytes;
  };
  ZIRM_ASSIGN_OR_RETURN(render::Body body,
                        render::lay_out_request_texts(projection, load, resolve, read));
  return SessionState::RenderedProjection{id, std::move(body), std::move(held)};
}

HResult<EventNode> admit_replayed_event(SessionState& s, const ContentId& id,
                                        SharedBytes* payload) {
  ZIRM_ASSIGN_OR_RETURN(EventNode event, journal::decode_canonical_event(s.store, id));
  auto admitted = frame::admit_event_node(
      event,
      [&s](const ContentId& p) -> const EventNode* {
        auto it = s.events.find(p);
        return it == s.events.end() ? nullptr : &it->second;
      },
      frame::Resolution::ContentAddressed);
  if (!admitted.ok()) return err(HarnessError::from_frame(admitted.error()));
  const frame::EventBody& body = event.payload;
  if (body.seq != s.journal_length)
    return err(integrity("event occurrence differs from its journal position"));
  ZIRM_ASSIGN_OR_RETURN(const frame::RootEvent* root_read, read_root(s, body.root));
  const frame::RootEvent& root = *root_read;
  ZIRM_ASSIGN_OR_RETURN(SharedBytes material, load_material(s, body.payload));
  switch (body.kind.tag) {
    case Tag::Observation:
      if (body.origin == Origin::Operator) {
        if (root.kind != frame::RootKind::OperatorPrompt || root.content != body.payload ||
            root.seq != body.seq) {
          return err(integrity("operator event root differs from its occurrence"));
        }
        break;
      }
      [[fallthrough]];
    case Tag::Intervention:
    case Tag::Verdict:
      if (body.root != s.active_root) return err(integrity("event names a different active root"));
      break;
    case Tag::Retrieval:
      break;
    case Tag::Elision:
      ZIRM_TRY(check_replayed_elision(s, event));
      break;
  }
  if (payload != nullptr) *payload = std::move(material);
  return event;
}

HStatus verify_journal_record(SessionState& s, const journal::JournalNode& node,
                              const ContentId& stored_as) {
  const JournalRecord& record = node.payload;
  const KindRule& rule = kRules[record.index()];
  ZIRM_TRY(rule.check(s, record));
  Revision revision = rule.revision;
  if (revision == Revision::View) {
    const journal::Decision* bound = bound_composition(s);
    revision =
        bound != nullptr && bound->after == std::get<kinds::ProjectionRecorded>(record).projection
            ? Revision::Keep
            : Revision::Move;
  } else if (revision == Revision::Request) {
    ZIRM_ASSIGN_OR_RETURN(journal::RequestRecord request,
                          stored_request(s, std::get<kinds::RequestRecorded>(record).request));
    revision = request.composition ? Revision::Keep : Revision::Move;
  }
  if (revision == Revision::Keep) return Unit{};
  // The revision names the node this record is stored under: the record behind the journal head.
  ContentId own;
  if (node.parents.size() == 1 && node.parents.front() == s.head) {
    own = stored_as;
  } else {
    auto bytes = journal::to_canonical_journal_node(journal::JournalNode{record, CidSet{s.head}});
    if (!bytes.ok()) return err(HarnessError::from_codec(bytes.error()));
    own = codec::structured_cid_unchecked(bytes.value());
  }
  s.context_revision = own;
  if (revision == Revision::Pins) s.pin_revision = own;
  return Unit{};
}

HResult<std::string> check_dispatch_commitment(store::SessionStore& store,
                                               const journal::RequestRecord& request) {
  if (request.composition) ZIRM_TRY(check_composition_chain(store, request));
  ZIRM_ASSIGN_OR_RETURN(journal::Projection projection,
                        journal::decode_canonical_projection(store, request.projection));
  ZIRM_ASSIGN_OR_RETURN(std::string rendered, render_projection(store, projection));
  ZIRM_TRY(check_commitment(request, codec::raw_cid_of(rendered)));
  // The retained body must be there; equal identifiers make it these very bytes.
  ZIRM_TRY(store.load_source(request.commitment));
  return rendered;
}

HStatus check_commitment(const journal::RequestRecord& request, const ContentId& body) {
  // `body` is a raw identifier, so equality also holds the commitment to that profile.
  if (request.commitment != body)
    return err(integrity("request replay differs from dispatch commitment"));
  return Unit{};
}

}  // namespace zirm::verify
