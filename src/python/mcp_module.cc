// The `mcp` submodule: a registry of MCP method handlers (Python callables) and the built-in tool
// definitions. The registry's table is core state (mcp/handler_table.h) holding the callables as
// opaque handles; this file owns their references. While the table's lock is held no Python code
// runs and no Python object is made or released: a handler is retained with a plain increment
// inside find, and a replaced handler is released after put has returned, so a finaliser or a
// handler may use the same registry again.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/handler_table.h"
#include "mcp/tool_definitions.h"
#include "python/call.h"
#include "python/submodules.h"

namespace zirm::py {

// One registry; it holds a reference to each handler in its table.
struct McpRegistry {
  std::unique_ptr<mcp::HandlerTable> table = std::make_unique<mcp::HandlerTable>();

  McpRegistry() = default;
  McpRegistry(McpRegistry&&) = default;
  ~McpRegistry() {
    if (table == nullptr) return;
    for (void* handler : table->take_all()) Py_DECREF(static_cast<PyObject*>(handler));
  }
};

namespace {

constexpr char kModule[] = "zirm_agent._zirm_agent.mcp";
constexpr Instance<McpRegistry> kServer;
constexpr auto kShared = Access::Shared;

void retain(void* handler) { Py_INCREF(static_cast<PyObject*>(handler)); }

constexpr auto kNew = declare<>(
    Constructor<McpRegistry>{}, "__new__", Access::None, {},
    "A registry of MCP method handlers for Python: JSON-RPC method names mapped to synchronous\n"
    "Python callables, each called with the request's `params` as a JSON string and returning a\n"
    "value that `json.dumps` can serialise. It describes what a handler set looks like, for tests\n"
    "and for shims that proxy to a Python-side implementation.",
    [] { return McpRegistry{}; });

constexpr auto kRegister = declare<Text, Any>(
    kServer, "register", kShared, {"method", "callback"},
    "Register a Python callable for `method`. The callable receives\n`(params: str)` (JSON-encoded) and must return "
    "a value that\n`json.dumps` accepts.",
    [](McpRegistry& r, std::string_view method, PyObject* callback) -> PyObject* {
      std::string name(method);
      Py_INCREF(callback);
      auto replaced = r.table->put(std::move(name), callback);
      if (!replaced.ok()) {
        Py_DECREF(callback);
        return raise(replaced.error());
      }
      Py_XDECREF(static_cast<PyObject*>(replaced.value()));  // the lock is gone: its finaliser may run
      Py_RETURN_NONE;
    });

constexpr auto kHandle = declare<Text, Text>(
    kServer, "handle", kShared, {"method", "params_json"},
    "Lookup-and-call: synchronously dispatch one request through a\nregistered Python callback and return its "
    "JSON-encoded result.\nReturns `None` if no handler is registered.",
    [](McpRegistry& r, std::string_view method, std::string_view params) -> PyObject* {
      auto found = r.table->find(method, retain);
      if (!found.ok()) return raise(found.error());
      auto* handler = static_cast<PyObject*>(found.value());
      if (handler == nullptr) Py_RETURN_NONE;
      PyObject* arg = new_text(params);
      PyObject* result = arg != nullptr ? PyObject_CallOneArg(handler, arg) : nullptr;
      Py_XDECREF(arg);
      Py_DECREF(handler);
      if (result == nullptr) return nullptr;  // the handler's exception, unchanged
      PyObject* json = PyImport_ImportModule("json");
      PyObject* text = json != nullptr ? PyObject_CallMethod(json, "dumps", "O", result) : nullptr;
      Py_XDECREF(json);
      Py_DECREF(result);
      return text;
    });

constexpr auto kMethods = declare<>(kServer, "registered_methods", kShared, {}, "Names of registered methods.",
                                    [](McpRegistry& r) { return r.table->names(); });

constexpr auto kRepr = declare<>(kServer, "__repr__", kShared, {}, nullptr,
                                 [](McpRegistry& r) -> Result<std::string, mcp::LockPoisoned> {
                                   ZIRM_ASSIGN_OR_RETURN(size_t count, r.table->size());
                                   return "McpServer(methods=" + std::to_string(count) + ")";
                                 });

constexpr auto kToolDefinitions = declare<>(
    Function{kModule}, "default_tool_definitions", Access::None, {},
    "Return the static tool definitions the MCP server registers, so that\nPython callers can list the canonical "
    "tool schema without reaching into the\nserver's dispatch.",
    [] { return mcp::kDefaultToolDefinitions; });

}  // namespace

BoxedClass& declared_class(Kind<McpRegistry>) {
  return boxed<McpRegistry>({.name = "zirm_agent._zirm_agent.mcp.McpServer",
                             .module = kModule,
                             .constructor = constructed_by<kNew>(),
                             .methods = method_table<kRegister, kHandle, kMethods>(),
                             .repr = &instance_slot<kRepr>});
}

int build_mcp_module(PyObject* parent) {
  return build_module(parent, "mcp", [](PyObject* module) {
    if (add_class(module, ClassOf<McpRegistry>::klass()) < 0) return -1;
    return add_functions(module, method_table<kToolDefinitions>());
  });
}

}  // namespace zirm::py
