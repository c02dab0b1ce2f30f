// The `mcp` submodule: a registry of MCP method handlers (Python callables, kept by a
// CallableTable over the core's mcp::HandlerTable) and the built-in tool definitions.
#include <string>
#include <string_view>

#include "mcp/handler_table.h"
#include "mcp/tool_definitions.h"
#include "python/internal/callables.h"
#include "python/internal/docstrings.h"
#include "python/internal/submodules.h"

namespace zirm::py {

// McpRegistry adds nothing to CallableTable; as a type of its own it gets its own declared_class
// overload below, which binds it to the Python class McpServer.
struct McpRegistry : CallableTable<mcp::HandlerTable> {};

namespace {

namespace doc = docs::mcp;
constexpr char kModule[] = "zirm_agent._zirm_agent.mcp";
// Declarations made on kServer become methods of McpRegistry instances, and their callables
// receive the registry itself.
constexpr Instance<McpRegistry> kServer;
constexpr auto kShared = Access::Shared;

// The constructor takes no arguments and returns an empty registry.
constexpr auto kNew = declare<>(Constructor<McpRegistry>{}, "__new__", Access::None, {},
                                doc::kServer, [] { return McpRegistry{}; });
// register takes the method name as text and any object as the callback, and hands both to
// CallableTable::put.
constexpr auto kRegister = declare<Text, Any>(kServer, "register", kShared, {"method", "callback"},
                                              doc::kRegister, &McpRegistry::put);
// handle takes both the method name and the parameters as text and passes them to call_to_json.
constexpr auto kHandle = declare<Text, Text>(kServer, "handle", kShared, {"method", "params_json"},
                                             doc::kHandle, &McpRegistry::call_to_json);
constexpr auto kMethods =
    declare<>(kServer, "registered_methods", kShared, {}, doc::kRegisteredMethods,
              [](McpRegistry& r) { return r.table->names(); });
// size() can fail with LockPoisoned, and ZIRM_ASSIGN_OR_RETURN passes that failure back, so repr
// can raise instead of returning text; with three handlers it gives "McpServer(methods=3)".
constexpr auto kRepr = declare<>(kServer, "__repr__", kShared, {}, nullptr,
                                 [](McpRegistry& r) -> Result<std::string, mcp::LockPoisoned> {
                                   ZIRM_ASSIGN_OR_RETURN(size_t count, r.table->size());
                                   return "McpServer(methods=" + std::to_string(count) + ")";
                                 });
// Declared on Function{kModule}, so this is a module-level function and not a method of McpServer;
// it returns the built-in tool definitions constant.
constexpr auto kToolDefinitions =
    declare<>(Function{kModule}, "default_tool_definitions", Access::None, {},
              doc::kToolDefinitions, [] { return mcp::kDefaultToolDefinitions; });

}  // namespace

// The class gets its constructor from kNew, the three methods register, handle and
// registered_methods, and its repr from kRepr.
BoxedClass& declared_class(Kind<McpRegistry>) {
  return boxed<McpRegistry>({.name = "zirm_agent._zirm_agent.mcp.McpServer",
                             .module = kModule,
                             .constructor = constructed_by<kNew>(),
                             .methods = method_table<kRegister, kHandle, kMethods>(),
                             .repr = &instance_slot<kRepr>});
}

// The class is added first; if that fails the builder returns -1 and the function table is never
// added.
int build_mcp_module(PyObject* parent) {
  return build_module(parent, "mcp", [](PyObject* module) {
    if (add_class(module, ClassOf<McpRegistry>::klass()) < 0) return -1;
    return add_functions(module, method_table<kToolDefinitions>());
  });
}

}  // namespace zirm::py
