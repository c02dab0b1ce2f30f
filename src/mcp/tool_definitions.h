// The built-in tool definitions the MCP server registers, as the JSON text callers receive: an
// array of four {"name", "description"} objects, one per line, with no input schema.
#ifndef ZIRM_MCP_TOOL_DEFINITIONS_H_
#define ZIRM_MCP_TOOL_DEFINITIONS_H_

#include <string_view>

namespace zirm::mcp {

inline constexpr std::string_view kDefaultToolDefinitions =
    "[\n"
    "        {\"name\":\"code_read\",\"description\":\"Read a file's contents\"},\n"
    "        {\"name\":\"code_edit\",\"description\":\"Apply a unified diff patch to a file\"},\n"
    "        {\"name\":\"code_search\",\"description\":\"Search files for a regex pattern\"},\n"
    "        {\"name\":\"goal_run\",\"description\":\"Run a tier-routed inference turn\"}\n"
    "    ]";

}  // namespace zirm::mcp

#endif  // ZIRM_MCP_TOOL_DEFINITIONS_H_
