# Type stubs of the `mcp` submodule: a registry of MCP method handlers and the built-in tool
# definitions.
from typing import Any, Callable, final

__all__ = ["McpServer", "default_tool_definitions"]

@final
class McpServer:
    """A registry of MCP method handlers for Python: JSON-RPC method names mapped to synchronous
    Python callables, each called with the request's `params` as a JSON string and returning a
    value that `json.dumps` can serialise. It describes what a handler set looks like, for tests
    and for shims that proxy to a Python-side implementation."""

    def __new__(cls) -> McpServer: ...
    def register(self, method: str, callback: Callable[[str], Any]) -> None:
        """Register a Python callable for `method`. The callable receives
        `(params: str)` (JSON-encoded) and must return a value that
        `json.dumps` accepts."""
    def handle(self, method: str, params_json: str) -> str | None:
        """Lookup-and-call: synchronously dispatch one request through a
        registered Python callback and return its JSON-encoded result.
        Returns `None` if no handler is registered."""
    def registered_methods(self) -> list[str]:
        """Names of registered methods."""

def default_tool_definitions() -> str:
    """Return the static tool definitions the MCP server registers, so that
    Python callers can list the canonical tool schema without reaching into the
    server's dispatch."""
