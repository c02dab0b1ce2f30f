// The provider-facing shapes of a tool exchange and the provenance rules of tool returns,
// deliveries and notices. The tool operations apply them before they write and the journal
// verifier applies them again to what was stored, so both sides reach the same verdict.
//
// Not part of the public API; the tool operations and the verifier use it. Every function only
// reads the session (the store reads verify what they load) and reports a refusal as an Integrity
// HarnessError unless it passes one through.
#ifndef ZIRM_VERIFY_TOOL_WIRE_H_
#define ZIRM_VERIFY_TOOL_WIRE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "session_state/state.h"

namespace zirm::verify {

using codec::ContentId;
using frame::CidSet;
using frame::EventNode;
using journal::HResult;
using journal::HStatus;
using session_state::SessionState;
using session_state::ToolInvocation;
using session_state::ToolReturnKind;

// The function name of the harness's own bounded re-read tool.
inline constexpr std::string_view kReReadTool = "re_read";

// --- Wire formats ---

// The one normalized form of a call: {"function": {"arguments": object, "name": text}, "id": text}.
// Reads chat tool calls (arguments as JSON text or an object), calls without an identifier,
// Responses function_call items ("call_id" wins over "id") and calls whose arguments are "input".
HResult<json::Value> normalize_tool_call(const json::Value& call);

// The calls of a batch against the assistant envelope the host retained at the end of
// `messages`, under the provider format `format` (none: refused). The calls must already be in
// normalized form, non-empty, and (except under "ollama") carry unique non-empty ids.
HStatus check_batch_envelope(const std::optional<std::string>& format,
                             const std::vector<json::Value>& calls,
                             const std::vector<json::Value>& messages);

// `message` may fill the slot of `invocation`: the slot is open, every slot admitted before it is
// filled, and the message has exactly the slot shape of the session's provider format.
HStatus match_tool_wire_slot(const SessionState& s, const ToolInvocation& invocation,
                             const json::Value& message);

// Of a list of `count` messages, the last ones check_batch_envelope reads under the provider
// format `format`, in order, each fetched by `message(i)` (whose failures pass through): the last
// message for a chat format (or no format), and for Responses the items from the last user message
// or function_call_output item on (all of them when there is none). The envelope check of the tail
// is the check of the whole list.
HResult<std::vector<json::Value>> batch_envelope_tail(
    const std::optional<std::string>& format, size_t count,
    FunctionRef<HResult<json::Value>(size_t i)> message);

// The messages a tool_batch record names, each an admitted event whose material is loaded and
// read as one JSON value by verified_span, and of them the batch_envelope_tail under the session's
// provider format, read back as values.
HResult<std::vector<json::Value>> load_batch_transcript(SessionState& s,
                                                        const std::vector<ContentId>& entries);

// --- Returns, sources and notices ---

struct ReturnProvenance {
  frame::Origin origin;  // Tool or Harness
  CidSet parents;
};

// Who produced a return and which events it rests on; refuses a return its call cannot have. A
// retrieval return must be the exact text of a page a recorded re-read returned.
HResult<ReturnProvenance> return_provenance(SessionState& s, const ToolInvocation& invocation,
                                            std::string_view bytes,
                                            const std::vector<ContentId>& sources,
                                            ToolReturnKind kind);

// Sources a return may cite: distinct, admitted tool observations parented on the call's reply.
HStatus check_retained_source(const SessionState& s, const ToolInvocation& invocation,
                              const std::vector<ContentId>& sources);
// More sources for a tool-origin return whose slot is still open.
HStatus check_source_attachment(const SessionState& s, const ToolInvocation& invocation,
                                const std::vector<ContentId>& sources);

// How a return, slot or notice event must be admitted.
struct EventShape {
  frame::Origin origin;
  frame::EventKind::Tag kind;
  uint32_t depth;
  CidSet parents;
  CidSet sources;

  bool matches(const EventNode& e) const {
    return e.payload.origin == origin && e.payload.kind.tag == kind && e.payload.depth == depth &&
           e.payload.sources == sources && e.parents == parents;
  }
};

// The delivery of a returned or failed call: verbatim (its first tool output text is the return's
// bytes) or a presentation derived from a raw return; a presentation of generated material is
// refused.
HResult<EventShape> delivery_for_return(SessionState& s, const ToolInvocation& invocation,
                                        const json::Value& message);

// The slot message with which the harness closes the call's slot, naming the call's state and
// `reason`. A pure function of the invocation, the provider format and the reason.
HResult<json::Value> tool_return_notice(const SessionState& s, const ToolInvocation& invocation,
                                        std::string_view reason);
// The notice event: a harness intervention of depth 1 resting on the call, its return and its
// retained sources, derived from a raw return.
EventShape notice_provenance(const SessionState& s, const ToolInvocation& invocation);

}  // namespace zirm::verify

#endif  // ZIRM_VERIFY_TOOL_WIRE_H_
