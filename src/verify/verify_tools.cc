// The verifier's checks of the tool records. They re-apply, to what was stored, the same wire,
// provenance and state rules the tool operations apply before writing, and only then move the
// invocation table, so a restored run rebuilds its whole tool state from these checks alone.
#include "frame/frame_json.h"
#include "json/reader.h"
#include "verify/internal/checks.h"
#include "verify/tool_wire.h"

namespace zirm::verify {

using frame::EventKind;
using frame::Origin;
using Tag = EventKind::Tag;
namespace kinds = journal::kinds;
namespace change = journal::change;

namespace {

HResult<frame::Occurrence> read_occurrence_material(std::string_view material) {
  json::Reader reader(material, true);
  auto occurrence = frame::read_occurrence(reader);
  if (!occurrence.ok()) return err(HarnessError::from_json(occurrence.error()));
  // The end check rejects material that has anything after the occurrence, so a valid occurrence
  // followed by extra text does not pass on its prefix alone; both kinds of JSON failure come back
  // as HarnessError.
  if (auto end = reader.end(); !end.ok()) return err(HarnessError::from_json(end.error()));
  return std::move(occurrence).value();
}

// Moves the first-open-slot position past the slots now filled.
void advance_open_slot(SessionState& s) {
  // The position only moves forward and stops at the first invocation whose slot is still open or
  // that is missing from the table; for example, with order [a, b, c], a and b closed and c open,
  // a position of 0 becomes 2.
  while (s.first_open_slot < s.invocation_order.size()) {
    auto it = s.invocations.find(s.invocation_order[s.first_open_slot]);
    if (it == s.invocations.end() || it->second.slot_open()) break;
    ++s.first_open_slot;
  }
}

HStatus apply_started(ToolInvocation& inv) {
  if (inv.state != CallState::Queued) return err(integrity("only queued calls can start"));
  inv.state = CallState::Started;
  return Unit{};
}

HStatus apply_returned(SessionState& s, ToolInvocation& inv, const change::Returned& c) {
  // When a native execution class is recorded, the return kind must be Failed exactly when that
  // class is Failed or TimedOut; a TimedOut execution reported with a non-Failed kind is rejected
  // before the call state is even looked at.
  if (c.execution &&
      (c.kind == ToolReturnKind::Failed) !=
          (*c.execution == ExecutionClass::Failed || *c.execution == ExecutionClass::TimedOut)) {
    return err(integrity("native execution classification differs from return kind"));
  }
  if (inv.state != CallState::Started) return err(integrity("only started calls can return"));
  SharedBytes material;
  // The admitted event's material is kept so the provenance below is computed from the same bytes
  // that were admitted.
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, c.event, &material));
  ZIRM_ASSIGN_OR_RETURN(ReturnProvenance expected,
                        return_provenance(s, inv, *material, c.sources, c.kind));
  // A producer with Tool origin must yield an Observation; any other origin must yield an
  // Intervention.
  Tag kind = expected.origin == Origin::Tool ? Tag::Observation : Tag::Intervention;
  // The return event must carry no sources of its own, and its parents must equal exactly those
  // the expected provenance names.
  if (event.payload.origin != expected.origin || event.payload.kind.tag != kind ||
      !event.payload.sources.empty() || event.parents != expected.parents) {
    return err(integrity("tool return provenance differs from its admitted producer"));
  }
  // The event table and the invocation change only after every check has passed, so a rejected
  // return leaves both as they were.
  s.events.insert_or_assign(c.event, std::move(event));
  inv.returned = c.event;
  inv.retained_sources = c.sources;
  inv.execution = c.execution;
  inv.state = c.kind == ToolReturnKind::Failed ? CallState::Failed : CallState::Returned;
  return Unit{};
}

HStatus apply_sources(SessionState& s, ToolInvocation& inv, const change::Sources& c) {
  // The attachment is checked before the emptiness test, so an attachment error is the one
  // reported; accepted sources are added after those already retained.
  ZIRM_TRY(check_source_attachment(s, inv, c.sources));
  if (c.sources.empty())
    return err(integrity("empty tool source attachment is not a journal fact"));
  inv.retained_sources.insert(inv.retained_sources.end(), c.sources.begin(), c.sources.end());
  return Unit{};
}

enum class SlotChange { Delivered, Resolved, Closed };

// delivered, resolved and closed: the slot event, checked against the shape the operation that
// wrote it would have used. `reason` is set for closed only.
HStatus apply_slot(SessionState& s, ToolInvocation& inv, SlotChange which, const ContentId& id,
                   const std::string* reason) {
  // The admitted payload is kept as a message before it is parsed, and the wire slot match runs
  // before any branch changes state.
  SharedBytes payload;
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, id, &payload));
  keep_admitted_message(s, event.payload.payload, payload);
  ZIRM_ASSIGN_OR_RETURN(json::Value message, parse_json_material(*payload));
  ZIRM_TRY(match_tool_wire_slot(s, inv, message));
  // A resolved slot keeps this default shape; the delivered and closed branches replace it with
  // the shape their operation would have written.
  EventShape expected{Origin::Harness, Tag::Intervention, 1, {inv.id}, {}};
  if (which == SlotChange::Delivered) {
    ZIRM_ASSIGN_OR_RETURN(expected, delivery_for_return(s, inv, message));
  } else if (which == SlotChange::Resolved) {
    if (inv.state != CallState::Queued)
      return err(integrity("host resolution requires a queued call"));
    inv.state = CallState::HostResolved;
  } else {
    // The notice is rebuilt from the invocation's state before that state changes, and it must
    // equal the recorded message exactly.
    ZIRM_ASSIGN_OR_RETURN(json::Value notice, tool_return_notice(s, inv, *reason));
    if (notice != message)
      return err(integrity("recovery notice differs from recorded tool state"));
    expected = notice_provenance(s, inv);
    // Closing moves Queued to NotStarted and Started to Uncertain and leaves Returned and Failed
    // as they are; a slot that is already closed cannot be closed again.
    switch (inv.state) {
      case CallState::NotStarted:
      case CallState::Uncertain:
      case CallState::HostResolved:
        return err(integrity("tool slot is already closed"));
      case CallState::Queued:
        inv.state = CallState::NotStarted;
        break;
      case CallState::Started:
        inv.state = CallState::Uncertain;
        break;
      case CallState::Returned:
      case CallState::Failed:
        break;
    }
  }
  // The shape is checked after `inv` may have changed, but `inv` is the caller's copy, which is
  // written back only if this call succeeds.
  if (!expected.matches(event))
    return err(integrity("tool delivery origin, sources, or causal links differ"));
  s.events.insert_or_assign(id, std::move(event));
  // The slot message joins both the current transcript and the turn transcript, and it becomes the
  // invocation's delivery.
  s.current_messages.push_back(id);
  s.turn_messages.push_back(id);
  inv.delivery = id;
  return Unit{};
}

}  // namespace

HStatus check_tool_output(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::ToolOutput>(r);
  ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, rec.event));
  // The output must be named, must be a Tool observation, and must count the current reply among
  // its parents; without a current reply it is rejected.
  if (rec.name.empty() || event.payload.origin != Origin::Tool ||
      event.payload.kind.tag != Tag::Observation || !s.current_reply ||
      !frame::set_contains(event.parents, *s.current_reply)) {
    return err(integrity("tool output lacks its name, origin, or invocation parent"));
  }
  s.events.insert_or_assign(rec.event, std::move(event));
  return Unit{};
}

HStatus check_tool_batch(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::ToolBatch>(r);
  // A new batch is accepted only once the previous one is complete.
  ZIRM_TRY(ensure_tool_batch_complete(s));
  if (s.pending_replies.count(rec.reply) == 0 || s.current_reply != rec.reply ||
      rec.invocations.empty()) {
    return err(integrity("tool batch lacks its current pending reply or calls"));
  }
  ZIRM_ASSIGN_OR_RETURN(std::vector<json::Value> messages, load_batch_transcript(s, rec.entries));
  std::vector<EventNode> events;
  std::vector<json::Value> calls;
  events.reserve(rec.invocations.size());
  calls.reserve(rec.invocations.size());
  // Each invocation must have this reply as its only source and its only parent.
  const CidSet from_reply{rec.reply};
  for (size_t k = 0; k < rec.invocations.size(); ++k) {
    const ContentId& id = rec.invocations[k];
    SharedBytes material;
    ZIRM_ASSIGN_OR_RETURN(EventNode event, admit_replayed_event(s, id, &material));
    ZIRM_ASSIGN_OR_RETURN(frame::Occurrence occurrence, read_occurrence_material(*material));
    // The ordinal must equal the invocation's position in the record, and the identifier must not
    // already be known. Events are held back until the envelope check has passed.
    if (occurrence.ordinal != k || s.events.count(id) != 0 ||
        event.payload.origin != Origin::Harness || event.payload.kind.tag != Tag::Intervention ||
        event.payload.sources != from_reply || event.parents != from_reply) {
      return err(integrity("tool invocation identity, occurrence, or reply provenance differs"));
    }
    events.push_back(std::move(event));
    calls.push_back(std::move(occurrence.call));
  }
  // The calls are checked against the transcript entries before any state moves.
  ZIRM_TRY(check_batch_envelope(s.provider_format, calls, messages));
  // The batch is stored as a half-open range of positions in invocation_order; with 3 invocations
  // already present and 2 new ones, the range is (3, 5).
  s.batches.insert_or_assign(rec.reply,
                             std::make_pair(s.invocation_order.size(),
                                            s.invocation_order.size() + rec.invocations.size()));
  for (size_t k = 0; k < rec.invocations.size(); ++k) {
    const ContentId& id = rec.invocations[k];
    s.events.insert_or_assign(id, std::move(events[k]));
    ToolInvocation inv;
    inv.id = id;
    inv.reply = rec.reply;
    inv.ordinal = k;
    inv.call = std::move(calls[k]);
    s.invocations.insert_or_assign(id, std::move(inv));
    s.invocation_order.push_back(id);
  }
  // The reply stops being pending and is recorded as a tool dispatch, and both transcripts restart
  // from the batch's entries.
  s.pending_replies.erase(rec.reply);
  s.outcomes[rec.reply] = journal::ControlOutcome::ToolDispatch;
  s.verified_spans.end_check();
  s.current_messages = rec.entries;
  s.turn_messages = rec.entries;
  return Unit{};
}

HStatus check_tool_call(SessionState& s, const journal::JournalRecord& r) {
  const auto& rec = std::get<kinds::ToolCall>(r);
  // Each change is applied to this copy of the invocation, and the copy replaces the table entry
  // only if the change passes, so a rejected change leaves the table untouched.
  ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(s, rec.invocation));
  const journal::ToolCallChange& c = rec.change;
  if (std::holds_alternative<change::Started>(c)) {
    ZIRM_TRY(apply_started(inv));
  } else if (const auto* returned = std::get_if<change::Returned>(&c)) {
    ZIRM_TRY(apply_returned(s, inv, *returned));
  } else if (const auto* sources = std::get_if<change::Sources>(&c)) {
    ZIRM_TRY(apply_sources(s, inv, *sources));
  } else if (const auto* delivered = std::get_if<change::Delivered>(&c)) {
    ZIRM_TRY(apply_slot(s, inv, SlotChange::Delivered, delivered->event, nullptr));
  } else if (const auto* resolved = std::get_if<change::Resolved>(&c)) {
    ZIRM_TRY(apply_slot(s, inv, SlotChange::Resolved, resolved->event, nullptr));
  } else {
    // Every remaining alternative is Closed, and only Closed passes a reason.
    const auto& closed = std::get<change::Closed>(c);
    ZIRM_TRY(apply_slot(s, inv, SlotChange::Closed, closed.event, &closed.reason));
  }
  s.invocations.insert_or_assign(rec.invocation, std::move(inv));
  // The open-slot position is advanced after every accepted change, since any of them may have
  // filled the slot it points at.
  advance_open_slot(s);
  return Unit{};
}

}  // namespace zirm::verify
