# Type stubs of the `acp_worker` submodule: the ACP reply record with its JSON wire form, per-session
# ACP settings, and git diff capture as the ACP worker makes it after a turn.
import os
from typing import final

__all__ = ["Session", "TaskReply", "is_empty_diff", "capture_diff"]

_Path = str | os.PathLike[str]

@final
class Session:
    """Per-session ACP state."""

    def __new__(cls, workspace_path: _Path, coder_enabled: bool = False, model_override: str | None = None) -> Session: ...
    @property
    def workspace_path(self) -> str: ...
    @property
    def coder_enabled(self) -> bool: ...
    @property
    def model_override(self) -> str | None: ...

@final
class TaskReply:
    """One ACP `prompt` reply. `model_id` is mandatory — the constructor
    raises if it's empty."""

    def __new__(
        cls, model_id: str, content: str, diff: str, diff_applied: bool, emission_shape: str | None = None
    ) -> TaskReply: ...
    def to_json(self) -> str:
        """Serialize to a JSON string (the ACP wire format)."""
    @classmethod
    def from_json(cls, s: str) -> TaskReply:
        """Parse a JSON string in ACP wire format back into a `TaskReply`.

        Raises RuntimeError "decode: {message} at line {l} column {c}"."""
    @property
    def model_id(self) -> str: ...
    @property
    def content(self) -> str: ...
    @property
    def diff(self) -> str: ...
    @property
    def empty_diff(self) -> bool: ...
    @property
    def diff_applied(self) -> bool: ...
    @property
    def emission_shape(self) -> str | None: ...

def is_empty_diff(diff: str) -> bool:
    """True if `diff` is empty per the worker's definition."""

def capture_diff(workspace: _Path) -> str:
    """Capture `git diff --no-color` at `workspace`. Mirrors what the ACP
    worker does post-turn.

    Untracked files that are not ignored are shown as new files. A capture that fails raises
    RuntimeError "capture_diff: ..."; the empty str means git found no change."""
