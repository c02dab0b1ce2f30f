# Type stubs of the `tools` submodule: reading, searching and writing a workspace's files, and
# applying unified diffs. Every failure raises ToolsError with one argument, the message.
import os
from typing import final

__all__ = ["Hit", "read", "edit", "search", "apply_patch", "apply_whole_files", "ToolsError"]

_Path = str | os.PathLike[str]

@final
class Hit:
    """One search result row."""

    @property
    def path(self) -> str: ...
    @property
    def line_number(self) -> int: ...
    @property
    def line(self) -> str: ...

def read(path: _Path) -> str:
    """Read a UTF-8 file from disk with size + encoding validation."""

def edit(path: _Path, patch: str) -> None:
    """Apply a single-file unified diff to `path`."""

def search(pattern: str, root: _Path) -> list[Hit]:
    """Regex-search every text file under `root`. Returns the list of
    hits (capped at the internal `MAX_HITS` limit)."""

def apply_patch(diff: str, root: _Path) -> None:
    """Apply a multi-file unified diff under `root`."""

def apply_whole_files(workspace: _Path, files: dict[str, str]) -> list[str]:
    """Atomically write a set of `(relative_path -> contents)` pairs into
    `workspace`. Returns the list of relative paths written."""

# The class's own name is PyToolsError, of the module _zirm_agent.
class ToolsError(Exception): ...
