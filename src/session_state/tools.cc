// The JSON form of a tool invocation.
#include "session_state/tools.h"

#include "common/text.h"

namespace zirm::session_state {

namespace {

void append_optional_cid(const std::optional<ContentId>& id, std::string& out) {
  if (!id) {
    out += "null";
    return;
  }
  codec::append_quoted_cid_text(*id, out);
}

}  // namespace

std::string tool_invocation_json(const ToolInvocation& inv) {
  std::string out = "{\"id\":";
  append_optional_cid(inv.id, out);
  out += ",\"reply\":";
  append_optional_cid(inv.reply, out);
  out += ",\"ordinal\":";
  append_u64(inv.ordinal, out);
  out += ",\"call\":";
  json::write_value(inv.call, out);
  out += ",\"state\":";
  json::write_escaped_str(kCallStateNames[static_cast<size_t>(inv.state)], out);
  out += ",\"execution\":";
  if (inv.execution) {
    json::write_escaped_str(journal::kExecutionClassNames[static_cast<size_t>(*inv.execution)],
                            out);
  } else {
    out += "null";
  }
  out += ",\"returned\":";
  append_optional_cid(inv.returned, out);
  out += ",\"retained_sources\":[";
  for (size_t i = 0; i < inv.retained_sources.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_optional_cid(inv.retained_sources[i], out);
  }
  out += "],\"delivery\":";
  append_optional_cid(inv.delivery, out);
  out.push_back('}');
  return out;
}

}  // namespace zirm::session_state
