# Type stubs of the `coder` submodule: the whole-file coding prompt and the classification of a
# model's reply. Prompt failures raise CoderError with one argument, the message.
import os
from typing import Literal, final

__all__ = [
    "Emission", "CoderPrompt", "normalize_emission", "build_prompt", "scan_workspace_for_files",
    "whole_files_emission", "CoderError", "DEFAULT_CONTEXT_CAP_CHARS", "WHOLE_FILE_SYSTEM_PROMPT",
]

_Path = str | os.PathLike[str]

@final
class Emission:
    """Classified emission shape returned by [`normalize_emission`]. Tell the
    shapes apart with `kind` and reach the payloads through `as_whole_files`,
    `as_unified_diff` and `as_prose`."""

    @property
    def kind(self) -> Literal["whole_files", "unified_diff", "prose"]:
        """One of `"whole_files"`, `"unified_diff"`, `"prose"`."""
    def is_whole_files(self) -> bool:
        """True iff this is `Emission::WholeFiles`."""
    def is_unified_diff(self) -> bool:
        """True iff this is `Emission::UnifiedDiff`."""
    def is_prose(self) -> bool:
        """True iff this is `Emission::Prose`."""
    def as_whole_files(self) -> dict[str, str] | None:
        """Return the `{relative_path: contents}` map for a whole-files
        emission, or `None` for the other shapes."""
    def as_unified_diff(self) -> str | None:
        """Return the diff text for a unified-diff emission, or `None`."""
    def as_prose(self) -> str | None:
        """Return the prose text for a prose emission, or `None`."""

@final
class CoderPrompt:
    """Built prompt: `system` + `user` strings ready for inference, plus
    the list of files actually injected."""

    @property
    def system(self) -> str: ...
    @property
    def user(self) -> str: ...
    @property
    def included_files(self) -> list[str]: ...

def normalize_emission(raw: str) -> Emission:
    """Parse a raw model reply into an [`Emission`]."""

def build_prompt(workspace: _Path, task: str) -> CoderPrompt:
    """Build a coder prompt for `task` against `workspace`. Scans for
    relevant files and injects them under `FILE:`/`END-FILE` markers."""

def scan_workspace_for_files(workspace: _Path, task: str) -> list[str]:
    """Scan `workspace` for files relevant to `task`. Returns relative
    path strings."""

def whole_files_emission(files: dict[str, str]) -> Emission:
    """Build an `Emission::WholeFiles` from a `{path: contents}` dict.
    Useful for tests that want to assert apply behavior."""

# The class's own name is PyCoderError, of the module _zirm_agent.
class CoderError(Exception): ...

DEFAULT_CONTEXT_CAP_CHARS: int
WHOLE_FILE_SYSTEM_PROMPT: str
