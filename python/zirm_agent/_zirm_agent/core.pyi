# Type stubs of the `core` submodule: tiers and the tier router, model and session identifiers,
# backend and provider entries, and the configuration.
import os
from collections.abc import Sequence
from typing import ClassVar, final

__all__ = [
    "Tier", "Classification", "Router", "ModelId", "SessionId", "BackendConfig", "ProviderConfig", "Config",
    "ZirmError",
]

@final
class Tier:
    """Tier label routed by [`PyRouter`].
    Wraps the core `Tier` enumeration."""

    Fast: ClassVar[Tier]
    Standard: ClassVar[Tier]
    Complex: ClassVar[Tier]
    Review: ClassVar[Tier]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @classmethod
    def parse(cls, s: str) -> Tier:
        """Parse a canonical UPPER-CASE label back into a tier.
        Mirrors the upper-case label shape that `case.toml` uses."""
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class Classification:
    """One classification result from [`PyRouter::classify_detailed`]."""

    @property
    def tier(self) -> Tier: ...
    @property
    def confidence(self) -> float: ...
    @property
    def reasons(self) -> list[str]: ...

@final
class Router:
    """Tier router. Construct with `Router()` or `Router.with_override(tier)`."""

    def __new__(cls) -> Router: ...
    @classmethod
    def with_override(cls, tier: Tier) -> Router:
        """Build a router that always returns `tier` (confidence 1.0)."""
    def classify(self, prompt: str) -> Tier:
        """Return just the chosen tier for `prompt`."""
    def classify_detailed(self, prompt: str) -> Classification:
        """Return the full classification (tier + confidence + reasons)."""

@final
class ModelId:
    """Strongly-typed model identifier for audit-trail purposes."""

    def __new__(cls, id: str) -> ModelId: ...
    def as_str(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class SessionId:
    """Opaque session identifier (UUID v4)."""

    def __new__(cls) -> SessionId: ...
    @classmethod
    def parse(cls, s: str) -> SessionId:
        """Parse a session id from its hyphenated string representation."""
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class BackendConfig:
    """One inference backend entry."""

    def __new__(cls, name: str, endpoint: str, model: str, tiers: Sequence[Tier]) -> BackendConfig: ...
    @property
    def name(self) -> str: ...
    @property
    def endpoint(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def tiers(self) -> list[Tier]: ...

@final
class ProviderConfig:
    """One subprocess provider-plugin entry."""

    def __new__(
        cls, name: str, command: str, tiers: Sequence[Tier], env_pass: Sequence[str] | None = None, model: str | None = None
    ) -> ProviderConfig: ...
    @property
    def name(self) -> str: ...
    @property
    def command(self) -> str: ...
    @property
    def model(self) -> str | None: ...
    @property
    def env_pass(self) -> list[str]: ...
    @property
    def tiers(self) -> list[Tier]: ...

@final
class Config:
    """Top-level zirm-agent configuration."""

    def __new__(cls) -> Config: ...
    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Config:
        """Load configuration from an explicit TOML file."""
    @classmethod
    def resolve(cls) -> Config:
        """Resolve configuration via the usual search order:
        `$ZIRM_CONFIG`, `./zirm.toml`, `~/.zirm/config.toml`,
        `/etc/zirm/config.toml`. Falls back to defaults if none exist."""
    @property
    def backends(self) -> list[BackendConfig]: ...
    @property
    def providers(self) -> list[ProviderConfig]: ...
    @property
    def default_tier_order(self) -> list[Tier]: ...

class ZirmError(Exception): ...
