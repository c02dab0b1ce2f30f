# Type stubs of the `frame` submodule: content-addressed events, roots and derivation units.
from typing import Sequence, final

__all__ = [
    "Event", "root", "root_id", "elide", "unit_id", "verify_unit", "unit_canonical",
    "unit_identity_canonical", "canonical_id", "unit_from_canonical",
]

@final
class Event:
    """Structural admission does not grant host authority or verify payload bytes."""

    def __new__(cls, body_json: str, parent_events: Sequence[Event] | None = None) -> Event: ...
    @staticmethod
    def from_json(raw_json: str, parent_events: Sequence[Event] | None = None) -> Event: ...
    @staticmethod
    def from_canonical(canonical: bytes, parent_events: Sequence[Event] | None = None) -> Event: ...
    def id(self) -> str: ...
    def to_json(self) -> str: ...
    def body(self) -> str: ...
    def depth(self) -> int: ...
    def parents(self) -> list[str]: ...
    def canonical(self) -> bytes: ...

def root(kind: str, material: bytes, seq: int) -> str:
    """Address an operator_prompt, user_action, or harness_event by its bytes."""

def root_id(root: str) -> str:
    """Derive a structured root CID from a JSON root record."""

def canonical_id(canonical: bytes) -> str:
    """Validate canonical structured bytes and derive their CID through the shared codec."""

def elide(source: bytes, start: int, end: int, root_id: str) -> str:
    """Seal an elision over the half-open byte range [start, end)."""

def unit_id(unit: str) -> str:
    """Admit a JSON unit and return its derivation CID."""

def verify_unit(unit: str, source: bytes) -> bytes:
    """Verify the admitted unit against source bytes and return the selected bytes."""

def unit_canonical(unit: str) -> bytes:
    """Encode the admitted unit's wire form, including lifecycle, for transfer."""

def unit_identity_canonical(unit: str) -> bytes:
    """The derivation bytes that define the unit CID, independent of lifecycle."""

def unit_from_canonical(canonical: bytes) -> str:
    """Decode canonical bytes, then cross the same unit admission boundary."""
