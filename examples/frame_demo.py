"""Builds a small event graph with zirm_agent's frame and prints the identifiers.

An operator prompt is anchored by a root record; the model's reply is an observation under that
root; the harness classifies it with a verdict; and part of the reply is elided into a derivation
unit that anyone holding the reply's bytes can re-derive.
"""
import json

from zirm_agent._zirm_agent import frame

prompt = b"Refactor parse_config so that it returns errors instead of raising."
reply = b"I changed parse_config to return Result values; callers now match on them."

root = frame.root("operator_prompt", prompt, 0)
root_id = frame.root_id(root)
print("root record     ", root)
print("root id         ", root_id)

observation = frame.Event(json.dumps({
    "root": root_id, "origin": "model", "kind": "observation",
    "payload": json.loads(frame.root("operator_prompt", reply, 0))["content"],
    "seq": 1, "sources": [], "depth": 0,
}))
print("reply event     ", observation.id())

verdict = frame.Event(json.dumps({
    "root": root_id, "origin": "harness", "kind": {"verdict": {"verdict": "answer"}},
    "payload": json.loads(frame.root("harness_event", b"answer", 2))["content"],
    "seq": 2, "sources": [observation.id()], "depth": 1,
}), [observation])
print("verdict event   ", verdict.id(), "depth", verdict.depth())

unit = frame.elide(reply, 2, 30, root_id)
print("elision unit    ", frame.unit_id(unit))
print("re-derived bytes", frame.verify_unit(unit, reply))
assert frame.canonical_id(verdict.canonical()) == verdict.id()
print("canonical bytes of the verdict re-derive its id: ok")
