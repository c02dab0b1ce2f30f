# Type stubs of the `inference` submodule: chat requests and replies, the local Ollama and
# OpenAI-compatible (vLLM) backends with their awaitable calls, and the backend registry.
import asyncio
from typing import final

from .core import Tier

__all__ = [
    "Message", "ChatRequest", "ChatReply", "ModelInfo", "LocalOllamaBackend", "LocalVllmBackend", "BackendRegistry",
    "duration_millis", "ZirmError",
]

@final
class Message:
    """One chat message (role + content)."""

    def __new__(cls, role: str, content: str) -> Message: ...
    @classmethod
    def system(cls, content: str) -> Message: ...
    @classmethod
    def user(cls, content: str) -> Message: ...
    @classmethod
    def assistant(cls, content: str) -> Message: ...
    @property
    def role(self) -> str: ...
    @property
    def content(self) -> str: ...

@final
class ChatRequest:
    """A chat completion request: messages + optional `max_tokens`."""

    def __new__(cls) -> ChatRequest: ...
    def system(self, content: str) -> ChatRequest:
        """Append a system message and return `self` for chaining."""
    def user(self, content: str) -> ChatRequest:
        """Append a user message and return `self` for chaining."""
    def assistant(self, content: str) -> ChatRequest:
        """Append an assistant message and return `self` for chaining."""
    def with_max_tokens(self, n: int) -> ChatRequest:
        """Set `max_tokens` and return `self` for chaining.

        Raises OverflowError when `n` is negative or above 4294967295."""
    @property
    def messages(self) -> list[Message]:
        """A new list of new messages on every read."""
    @property
    def max_tokens(self) -> int | None: ...

@final
class ChatReply:
    """A chat completion reply (content + model id)."""

    def __new__(cls, content: str, model_id: str) -> ChatReply: ...
    @property
    def content(self) -> str: ...
    @property
    def model_id(self) -> str: ...
    def audit_string(self, backend_name: str) -> str:
        """"backend=<name> model_id=<id>" — audit-trail line."""

@final
class ModelInfo:
    """One row from `LocalVllmBackend.list_models`."""

    @property
    def id(self) -> str: ...

# The awaitable methods return a future of the running event loop at once (RuntimeError when no
# loop runs in the calling thread); a failed call fails it with RuntimeError "{method}: {message}".

@final
class LocalOllamaBackend:
    """Ollama-compatible HTTP backend."""

    def __new__(cls, endpoint: str, model: str) -> LocalOllamaBackend: ...
    def name(self) -> str: ...
    def endpoint(self) -> str:
        """Endpoint URL the backend is bound to."""
    def model_id(self) -> str: ...
    def supports_tier(self, tier: Tier) -> bool: ...
    def complete(self, request: ChatRequest) -> asyncio.Future[ChatReply]:
        """Issue one chat completion. Returns an awaitable yielding a
        `ChatReply`. Retries 5xx/connection errors transparently."""
    @classmethod
    def discover(cls, model: str) -> asyncio.Future[LocalOllamaBackend]:
        """Probe endpoints (env first, then defaults) and return a
        backend bound to the first reachable one. Awaitable."""
    @classmethod
    def discover_strict(cls, model: str) -> asyncio.Future[LocalOllamaBackend]:
        """Strict probe: every candidate (including any env override)
        must respond to `/api/tags` for selection. Awaitable."""
    @classmethod
    def default_endpoints(cls) -> list[str]:
        """The built-in fallback endpoint list: an in-cluster proxy, private names
        and the local host, in probing order. Pass it as the candidate list to
        `discover_with_candidates`."""

@final
class LocalVllmBackend:
    """vLLM (OpenAI-compatible) HTTP backend."""

    def __new__(cls, endpoint: str, model: str, api_key: str | None = None) -> LocalVllmBackend: ...
    def name(self) -> str: ...
    def endpoint(self) -> str: ...
    def model_id(self) -> str: ...
    def supports_tier(self, tier: Tier) -> bool: ...
    def complete(self, request: ChatRequest) -> asyncio.Future[ChatReply]: ...
    def list_models(self) -> asyncio.Future[list[ModelInfo]]:
        """`GET /v1/models`. Returns an awaitable yielding `list[ModelInfo]`."""

@final
class BackendRegistry:
    """Registry of inference backends; pick by tier."""

    def __new__(cls) -> BackendRegistry: ...
    def register_vllm(self, backend: LocalVllmBackend) -> asyncio.Future[None]:
        """Register a `LocalVllmBackend`."""
    def register_ollama(self, backend: LocalOllamaBackend) -> asyncio.Future[None]:
        """Register a `LocalOllamaBackend`."""
    def names(self) -> asyncio.Future[list[str]]:
        """Backend names in registration order. Awaitable."""
    def len(self) -> asyncio.Future[int]:
        """Backend count. Awaitable."""

def duration_millis(ms: int) -> int:
    """`Duration` builder exported for tests that want to tweak timeouts."""

# The one class object `core.ZirmError` also names; this submodule raises it nowhere.
from .core import ZirmError as ZirmError
