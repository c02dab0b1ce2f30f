"""Helpers of the file tools' tests."""
import errno
import os

import pytest

from zirm_agent._zirm_agent import tools as _tools

ToolsError = _tools.ToolsError


def os_text(code):
    """The text the tools give for an operating-system error."""
    return f"{os.strerror(code)} (os error {code})"


ENOENT, EISDIR, ENOTDIR, ELOOP = (os_text(c) for c in (errno.ENOENT, errno.EISDIR, errno.ENOTDIR, errno.ELOOP))
# The refusal of a path that leads out of the workspace: "..", an absolute path or a link.
ESCAPES = "refusing to write '{}': path escapes the workspace (absolute or `..` component)"


def write_tree(root, files):
    """Creates `files` (relative path -> str or bytes) below `root`."""
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data.encode() if isinstance(data, str) else data)


def snapshot(root):
    """Every entry below `root`: a link's target, a file's bytes and mode, a directory's mode."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir", st.st_mode)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read(), st.st_mode)
    return out


def error_of(call, *args):
    """The message of the ToolsError that `call(*args)` raises (it has exactly one argument)."""
    with pytest.raises(ToolsError) as caught:
        call(*args)
    (message,) = caught.value.args
    return message
