// The tool-call lifecycle: a batch commits the assistant envelope and one invocation per call
// before anything runs; each call then moves through started, returned and sources attached as
// the host's real work happens, and its provider slot is filled exactly once, in call order, by a
// delivery, a host resolution or a harness notice. Every operation checks, admits its event and
// appends one record; the verifier applies the record to the invocation table.
#include "codec/cid.h"
#include "common/text.h"
#include "frame/frame_json.h"
#include "session/internal/recording.h"
#include "session/session.h"
#include "verify/tool_wire.h"

namespace zirm::session {

// The tool wire rules, which the verifier applies again to what is recorded here.
using verify::batch_envelope_tail;
using verify::check_batch_envelope;
using verify::check_source_attachment;
using verify::delivery_for_return;
using verify::EventShape;
using verify::match_tool_wire_slot;
using verify::notice_provenance;
using verify::return_provenance;
using verify::ReturnProvenance;
using verify::tool_return_notice;

using frame::EventKind;
using frame::Origin;
namespace kinds = journal::kinds;
namespace change = journal::change;

namespace {

// The checks right before a write: an aborted session is refused, and a writer that lost the run
// leaves the session aborted.
HStatus ready_to_write(SessionState& s) {
  if (s.aborted) return err(aborted_error());
  if (auto st = ensure_writer(s.store, s.writer, s.head); !st.ok()) {
    s.aborted = true;
    return err(std::move(st).error());
  }
  return Unit{};
}

// Admits the event of a return or a slot. Past the checks nothing may leave a half-recorded call
// behind in a usable session, so a failure here aborts it.
HResult<ContentId> admit_or_abort(SessionState& s, std::string_view bytes, const EventShape& how) {
  ZIRM_TRY(ready_to_write(s));
  auto event =
      admit_event(s, how.origin, kind_of_tag(how.kind), bytes, how.parents, how.sources, how.depth);
  if (!event.ok()) s.aborted = true;
  return event;
}

}  // namespace

HResult<std::vector<ContentId>> Session::begin_tool_batch(const ContentId& reply,
                                                          const std::vector<json::Value>& calls,
                                                          MessageList messages) {
  SessionState& s = *s_;
  remember(messages);
  ZIRM_TRY(ensure_tool_batch_complete(s));
  ZIRM_TRY(ready_to_write(s));
  if (s.pending_replies.count(reply) == 0 || s.current_reply != reply) {
    return err(integrity("tool batch requires the current unadjudicated reply"));
  }
  ZIRM_ASSIGN_OR_RETURN(
      std::vector<json::Value> envelope,
      batch_envelope_tail(s.provider_format, messages.prepared_.size(),
                          [&messages](size_t i) { return messages.take_value(i); }));
  ZIRM_TRY(check_batch_envelope(s.provider_format, calls, envelope));
  ZIRM_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries,
                        session_transcript(s, messages.prepared_));
  std::vector<ContentId> invocations;
  invocations.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string occurrence;
    frame::write_occurrence_json(frame::Occurrence{i, calls[i]}, occurrence);
    ZIRM_ASSIGN_OR_RETURN(ContentId id,
                          admit_event(s, Origin::Harness, kind_of_tag(EventKind::Tag::Intervention),
                                      occurrence, {reply}, {reply}, 1));
    invocations.push_back(id);
  }
  std::vector<ContentId> entry_events;
  entry_events.reserve(entries.size());
  for (const journal::Entry& e : entries) entry_events.push_back(e.event);
  ZIRM_TRY(append_record(s, kinds::ToolBatch{reply, invocations, std::move(entry_events)}));
  return invocations;
}

HStatus Session::start_tool_call(const ContentId& invocation) {
  SessionState& s = *s_;
  ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(s, invocation));
  if (inv.state != CallState::Queued) return err(integrity("only a queued tool call can start"));
  // The append's writer check is what the host relies on before it starts external effects.
  return append_record(s, kinds::ToolCall{invocation, change::Started{}});
}

HResult<std::string> Session::tool_call(const ContentId& invocation) const {
  ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(*s_, invocation));
  return tool_invocation_json(inv);
}

HResult<ContentId> Session::record_tool_return(const ContentId& invocation, const ToolReturn& ret) {
  SessionState& s = *s_;
  ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(s, invocation));
  if (inv.state != CallState::Started)
    return err(integrity("tool return requires a started invocation"));
  ToolReturnKind kind = ret.effective_kind();
  ZIRM_ASSIGN_OR_RETURN(ReturnProvenance provenance,
                        return_provenance(s, inv, ret.bytes, ret.sources, kind));
  bool tool = provenance.origin == Origin::Tool;
  EventShape how{provenance.origin,
                 tool ? EventKind::Tag::Observation : EventKind::Tag::Intervention,
                 tool ? 0u : 1u,
                 std::move(provenance.parents),
                 {}};
  ZIRM_ASSIGN_OR_RETURN(ContentId event, admit_or_abort(s, ret.bytes, how));
  ZIRM_TRY(append_record(
      s, kinds::ToolCall{invocation, change::Returned{event, ret.sources, kind, ret.execution}}));
  return event;
}

HStatus Session::record_tool_sources(const ContentId& invocation,
                                     const std::vector<ContentId>& sources) {
  SessionState& s = *s_;
  ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(s, invocation));
  ZIRM_TRY(check_source_attachment(s, inv, sources));
  // Attaching nothing is no fact worth a journal record.
  if (sources.empty()) return Unit{};
  return append_record(s, kinds::ToolCall{invocation, change::Sources{sources}});
}

HStatus Session::record_tool_delivery(const ContentId& invocation, const json::Value& message) {
  SessionState& s = *s_;
  ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(s, invocation));
  ZIRM_TRY(match_tool_wire_slot(s, inv, message));
  ZIRM_ASSIGN_OR_RETURN(EventShape slot, delivery_for_return(s, inv, message));
  ZIRM_ASSIGN_OR_RETURN(ContentId event, admit_or_abort(s, json::to_text(message), slot));
  return append_record(s, kinds::ToolCall{invocation, change::Delivered{event}});
}

HStatus Session::resolve_tool_call(const ContentId& invocation, const json::Value& message) {
  SessionState& s = *s_;
  ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(s, invocation));
  ZIRM_TRY(match_tool_wire_slot(s, inv, message));
  if (inv.state != CallState::Queued)
    return err(integrity("host resolution requires a queued invocation"));
  EventShape slot{Origin::Harness, EventKind::Tag::Intervention, 1, {invocation}, {}};
  ZIRM_ASSIGN_OR_RETURN(ContentId event, admit_or_abort(s, json::to_text(message), slot));
  return append_record(s, kinds::ToolCall{invocation, change::Resolved{event}});
}

HResult<std::vector<json::Value>> Session::interrupt_tool_batch(std::string_view reason) {
  SessionState& s = *s_;
  if (s.aborted) return err(aborted_error());
  // Open slots are always the tail of the invocation order, from first_open_slot on.
  const std::vector<ContentId> open(
      s.invocation_order.begin() + static_cast<std::ptrdiff_t>(s.first_open_slot),
      s.invocation_order.end());
  // Closed in call order, each with the notice its own state calls for; one closed before a
  // failure stays closed.
  for (const ContentId& id : open) {
    ZIRM_ASSIGN_OR_RETURN(ToolInvocation inv, admitted_invocation(s, id));
    ZIRM_ASSIGN_OR_RETURN(json::Value notice, tool_return_notice(s, inv, reason));
    ZIRM_TRY(match_tool_wire_slot(s, inv, notice));
    ZIRM_ASSIGN_OR_RETURN(ContentId event,
                          admit_or_abort(s, json::to_text(notice), notice_provenance(s, inv)));
    ZIRM_TRY(append_record(s, kinds::ToolCall{id, change::Closed{event, std::string(reason)}}));
  }
  return session::restored_messages(s);
}

}  // namespace zirm::session
