"""Helpers shared by the tests: building event bodies and identifiers through the library, finding
the test-only programs of the C++ build, the smallest evaluation case and the processes left
running."""
import json
import os
import pathlib

from zirm_agent._zirm_agent import frame as _frame


def raw_id(material: bytes) -> str:
    """The raw-material identifier text of `material`, as the library computes it."""
    return json.loads(_frame.root("operator_prompt", material, 0))["content"]


ROOT = _frame.root_id(_frame.root("operator_prompt", b"the prompt", 0))


def body(origin="operator", kind="observation", payload=b"material", seq=0, sources=(), depth=0, root=ROOT):
    """An event body as a dict; `payload` is material bytes or an identifier text."""
    return {
        "root": root,
        "origin": origin,
        "kind": kind,
        "payload": raw_id(payload) if isinstance(payload, bytes) else payload,
        "seq": seq,
        "sources": list(sources),
        "depth": depth,
    }


def event(b, parents=None):
    return _frame.Event(json.dumps(b), parents)


REPO = pathlib.Path(__file__).resolve().parents[1]


def built_program(name):
    """The path of a test-only program of the C++ build: in $ZIRM_BUILD_DIR when it is set (the
    test scripts set it, and then a missing program is a failure, not a reason to skip), else in
    build/unit where a developer's own unit build puts it; None when it is not there."""
    build = os.environ.get("ZIRM_BUILD_DIR")
    path = pathlib.Path(build or REPO / "build" / "unit") / name
    if os.access(path, os.X_OK):
        return str(path)
    assert not build, f"{path} is missing from the build the tests were told to use"
    return None


# The smallest case.toml that loads.
MINIMAL_CASE = '''name = "n"
description = "d"
language = "rust"
prompt = "p"
evaluators = []
[mock_response]
content = "c"
'''


def running_with(word):
    """Whether a live process has `word` in one of its arguments (a zombie has none)."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if any(word.encode() in arg for arg in f.read().split(b"\0")):
                    return True
        except (FileNotFoundError, NotADirectoryError, ProcessLookupError, PermissionError):
            pass
    return False
