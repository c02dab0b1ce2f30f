// The JSON form of a tool invocation, one row per member.
#include "session_state/tools.h"

#include "frame/frame_json.h"
#include "json/record.h"

namespace zirm::session_state {

namespace {

using fields::field;
using fields::optional;
using fields::Writing;

constexpr auto kJsonCallState = json::enumeration<CallState, kCallStateNames>();
constexpr auto kJsonExecution = json::enumeration<ExecutionClass, journal::kExecutionClassNames>();
constexpr auto kJsonIdList = json::list_of(frame::kJsonStructuredId);

// What has not happened yet is written as null, so that every member is always there.
constexpr json::Field kToolInvocationFields[] = {
    field<&ToolInvocation::id>("id", frame::kJsonStructuredId).required(),
    field<&ToolInvocation::reply>("reply", frame::kJsonStructuredId).required(),
    field<&ToolInvocation::ordinal>("ordinal", json::kU64).required(),
    field<&ToolInvocation::call>("call", json::kAny).required(),
    field<&ToolInvocation::state>("state", kJsonCallState).required(),
    optional<&ToolInvocation::execution>("execution", kJsonExecution).writing(Writing::Always),
    optional<&ToolInvocation::returned>("returned", frame::kJsonStructuredId)
        .writing(Writing::Always),
    field<&ToolInvocation::retained_sources>("retained_sources", kJsonIdList),
    optional<&ToolInvocation::delivery>("delivery", frame::kJsonStructuredId)
        .writing(Writing::Always),
};
constexpr std::string_view kToolInvocationName = "struct ToolInvocation";
constexpr auto kToolInvocation =
    json::record<ToolInvocation, kToolInvocationFields, kToolInvocationName>();

}  // namespace

std::string tool_invocation_json(const ToolInvocation& inv) {
  std::string out;
  // Room for the members around the call: their keys, a state and five identifiers' texts.
  out.reserve(448);
  json::write(kToolInvocation, inv, out);
  return out;
}

}  // namespace zirm::session_state
