// The values of the tool-call lifecycle that cross the session's public API: one admitted
// invocation with its state, and what the host reports when a call returns.
//
// Plain values; no operation here reads or writes a session.
#ifndef ZIRM_SESSION_STATE_TOOLS_H_
#define ZIRM_SESSION_STATE_TOOLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cid.h"
#include "journal/records.h"
#include "json/json.h"

namespace zirm::session_state {

using codec::ContentId;
using journal::ExecutionClass;
using journal::ToolReturnKind;

// Where a call stands. NotStarted, Uncertain and HostResolved are final: the call's provider slot
// is filled and nothing more can happen to it.
enum class CallState : uint8_t {
  Queued,
  Started,
  Returned,
  Failed,
  NotStarted,
  Uncertain,
  HostResolved
};
inline constexpr std::string_view kCallStateNames[] = {
    "queued", "started", "returned", "failed", "not_started", "uncertain", "host_resolved"};

// One admitted tool call. Its slot (the tool result message the provider expects for it) is open
// while `delivery` is absent.
struct ToolInvocation {
  ContentId id;          // the invocation event; how the host names the call
  ContentId reply;       // the model reply whose batch holds the call
  uint64_t ordinal = 0;  // position in its batch, from 0
  json::Value call;      // the normalized call {"function": {"arguments", "name"}, "id"}
  CallState state = CallState::Queued;
  std::optional<ExecutionClass> execution;
  std::optional<ContentId> returned;        // the return event
  std::vector<ContentId> retained_sources;  // in the order given
  std::optional<ContentId> delivery;        // the event that filled the slot

  bool slot_open() const { return !delivery.has_value(); }
};

// What a call returned. With `execution` present the kind is taken from it (failed and timed_out
// give Failed, the other classes Observed) and `kind` is not read. Retrieval and host returns
// carry UTF-8 text and no sources.
struct ToolReturn {
  ToolReturnKind kind = ToolReturnKind::Observed;
  std::string bytes;
  std::vector<ContentId> sources;  // retained external sources the return cites
  std::optional<ExecutionClass> execution;

  ToolReturnKind effective_kind() const {
    return execution ? journal::return_kind_of(*execution) : kind;
  }
};

// The JSON form of an invocation, members in field order: "id", "reply", "ordinal", "call",
// "state", "execution" (text or null), "returned" (text or null), "retained_sources",
// "delivery" (text or null). Identifiers as their text form.
std::string tool_invocation_json(const ToolInvocation& invocation);

}  // namespace zirm::session_state

#endif  // ZIRM_SESSION_STATE_TOOLS_H_
