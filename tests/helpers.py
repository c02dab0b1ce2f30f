"""Helpers shared by the tests: building event bodies and identifiers through the library."""
import json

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
