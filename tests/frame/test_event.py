import json

import dag_cbor
import pytest
from multiformats import CID

from helpers import ROOT, body, event, raw_id


def ids_in_identifier_order(*events):
    return sorted((e.id() for e in events), key=lambda t: bytes(CID.decode(t)))


@pytest.fixture
def reply(frame):
    return event(body(origin="model", payload=b"the reply", seq=1))


@pytest.fixture
def tool_result(frame):
    return event(body(origin="tool", payload=b"tool output", seq=2))


def test_three_ways_build_the_same_event(frame, reply):
    verdict_body = body(origin="harness", kind={"verdict": {"verdict": "answer"}}, seq=3,
                        sources=[reply.id()], depth=1)
    built = frame.Event(body_json=json.dumps(verdict_body), parent_events=[reply])
    from_json = frame.Event.from_json(built.to_json(), [reply])
    from_canonical = frame.Event.from_canonical(built.canonical(), parent_events=(reply,))
    for e in (from_json, from_canonical):
        assert (e.id(), e.to_json(), e.canonical()) == (built.id(), built.to_json(), built.canonical())
    assert built is not from_json and built != from_json
    assert frame.canonical_id(built.canonical()) == built.id()
    assert built.parents() == [reply.id()]
    assert frame.Event(built.body(), [reply]).id() == built.id()


def test_parents_are_a_set_in_identifier_order(frame, reply, tool_result):
    b = json.dumps(body(origin="tool", seq=9))
    one = frame.Event(b, [reply, tool_result, reply])
    two = frame.Event(b, (tool_result, reply))
    assert one.id() == two.id()
    assert one.parents() == ids_in_identifier_order(reply, tool_result)
    no_parents = [frame.Event(b), frame.Event(b, None), frame.Event(b, [])]
    assert len({e.id() for e in no_parents}) == 1
    assert no_parents[0].parents() == []
    assert no_parents[0].id() != one.id()
    assert no_parents[0].to_json().endswith(',"parents":[]}')


def test_written_forms(frame, reply):
    verdict = event(body(origin="harness", kind={"verdict": ["narration"]}, seq=3,
                         sources=[reply.id()], depth=1), [reply])
    assert json.loads(verdict.body())["kind"] == {"verdict": {"verdict": "narration"}}
    assert verdict.body() == (
        '{"root":"%s","origin":"harness","kind":{"verdict":{"verdict":"narration"}},"payload":"%s",'
        '"seq":3,"sources":["%s"],"depth":1}' % (ROOT, raw_id(b"material"), reply.id()))
    assert verdict.to_json() == '{"payload":%s,"parents":["%s"]}' % (verdict.body(), reply.id())
    canonical = verdict.canonical()
    assert canonical.startswith(b"\xa2\x67parents\x81\xd8\x2a\x58\x25\x00\x01\x71\x1e\x20")
    assert b"\x67payload\xa7\x63seq\x03" in canonical
    assert b"\xa1\x67verdict\xa1\x67verdict\x69narration" in canonical
    assert dag_cbor.encode(dag_cbor.decode(canonical)) == canonical
    big = event(body(seq=2**32))
    assert b"\x63seq\x1b\x00\x00\x00\x01\x00\x00\x00\x00" in big.canonical()
    lone = event(body())
    assert b"\x67parents\x80" in lone.canonical() and b"\x67sources\x80" in lone.canonical()


def test_body_members_in_any_order_or_as_array(frame):
    b = body(origin="historical", seq=5)
    reordered = json.dumps(dict(reversed(list(b.items()))), indent=2)
    as_array = json.dumps([b[k] for k in ("root", "origin", "kind", "payload", "seq", "sources", "depth")])
    assert frame.Event(reordered).id() == frame.Event(as_array).id() == event(b).id()
    assert frame.Event({"x": json.dumps(b)}["x"] + "\n").id() == event(b).id()
    assert frame.Event(json.dumps({**b, "origin": {"model": None}})).body() == event(body(origin="model", seq=5)).body()


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{}", "missing field `root` at line 1 column 2"),
    ("[]", "invalid length 0, expected struct EventBody with 7 elements at line 1 column 2"),
    ("7", "invalid type: integer `7`, expected struct EventBody at line 1 column 1"),
])
def test_body_text_refusals(frame, text, message):
    with pytest.raises(ValueError) as caught:
        frame.Event(text)
    assert str(caught.value) == message


@pytest.mark.parametrize("change, message", [
    ({"note": 1}, "unknown field `note`, expected one of `root`, `origin`, `kind`, `payload`, `seq`, `sources`, `depth`"),
    ({"origin": "Model"}, "unknown variant `Model`, expected one of `operator`, `model`, `tool`, `historical`, `harness`"),
    ({"kind": "verdict"}, "invalid type: unit variant, expected struct variant"),
    ({"kind": {"verdict": {"verdict": "maybe"}}}, "unknown variant `maybe`, expected one of `answer`, `narration`, `question`"),
    ({"kind": {"verdict": {}}}, "missing field `verdict`"),
    ({"kind": {"verdict": []}}, "invalid length 0, expected struct variant EventKind::Verdict with 1 element"),
    ({"kind": {"elision": {"unit": 5}}}, "invalid type: integer `5`, expected a string"),
    ({"kind": {"observation": 1}}, "invalid type: integer `1`, expected unit"),
    ({"depth": 4294967296}, "invalid value: integer `4294967296`, expected u32"),
    ({"seq": -1}, "invalid value: integer `-1`, expected u64"),
    ({"seq": 1.0}, "invalid type: floating point `1.0`, expected u64"),
    ({"seq": "1"}, 'invalid type: string "1", expected u64'),
    ({"sources": "x"}, 'invalid type: string "x", expected a sequence'),
    ({"sources": [1]}, "invalid type: integer `1`, expected a string"),
    ({"payload": ROOT}, "CID is not the content-addressable profile: expected raw codec 0x55, got 0x71"),
    ({"root": raw_id(b"x")}, "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55"),
    ({"root": "not a cid"}, "invalid CID: Failed to parse multihash"),
])
def test_body_member_refusals(frame, change, message):
    with pytest.raises(ValueError) as caught:
        frame.Event(json.dumps({**body(), **change}))
    assert str(caught.value).startswith(message + " at line 1 column ")


def test_body_refusal_positions(frame):
    text = json.dumps(body())
    with pytest.raises(ValueError, match=r"^trailing characters at line 1 column %d$" % (len(text) + 2)):
        frame.Event(text + " x")
    with pytest.raises(ValueError, match=r"^missing field `root` at line 3 column 1$"):
        frame.Event("{\n  \n}")


def test_event_json_form(frame, reply):
    e = event(body(origin="tool", seq=4), [reply])
    as_object = json.loads(e.to_json())
    assert frame.Event.from_json(json.dumps({"id": "ignored", **as_object}), [reply]).id() == e.id()
    assert frame.Event.from_json(json.dumps([as_object["payload"], as_object["parents"] * 2]), [reply]).id() == e.id()
    with pytest.raises(ValueError) as caught:
        frame.Event.from_json(e.to_json())
    assert str(caught.value) == "event reference is absent or unauthorized: " + reply.id()
    with pytest.raises(ValueError) as caught:
        frame.Event.from_json('{"parents":[]}')
    assert str(caught.value) == "missing field `payload` at line 1 column 14"
    with pytest.raises(ValueError) as caught:
        frame.Event.from_json('{"payload":%s}' % e.body(), [reply])
    assert str(caught.value).startswith("missing field `parents` at line 1 column ")
    with pytest.raises(ValueError, match="^invalid length 1, expected struct MerkleNode with 2 elements"):
        frame.Event.from_json("[%s]" % e.body())
    with pytest.raises(ValueError, match="^invalid type: null, expected struct MerkleNode at line 1 column 4$"):
        frame.Event.from_json("null")
    with pytest.raises(ValueError, match="^duplicate field `parents`"):
        frame.Event.from_json('{"parents":[],"parents":[]}')


def test_from_canonical_refuses_what_does_not_round_trip(frame, reply, tool_result):
    e = event(body(origin="tool", seq=4), [reply, tool_result])
    value = dag_cbor.decode(e.canonical())
    mismatch = "typed round-trip mismatch: re-encoding the decoded value differs from the input"
    descending = dag_cbor.encode({**value, "parents": list(reversed(value["parents"]))})
    repeated = dag_cbor.encode({**value, "parents": value["parents"] + value["parents"][:1]})
    extra = dag_cbor.encode({**value, "zz": 1})
    for bad in (descending, repeated, extra):
        with pytest.raises(ValueError) as caught:
            frame.Event.from_canonical(bad, [reply, tool_result])
        assert str(caught.value) == mismatch
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(e.canonical() + b"\x00")
    assert str(caught.value) == "failed to decode value from canonical dag-cbor: TrailingData"
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(dag_cbor.encode({"parents": [], "payload": {**value["payload"], "note": 1}}))
    assert str(caught.value) == ('failed to decode value from canonical dag-cbor: Msg("unknown field `note`, expected one of '
                                 '`root`, `origin`, `kind`, `payload`, `seq`, `sources`, `depth`")')
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(dag_cbor.encode({"parents": []}))
    assert str(caught.value) == 'failed to decode value from canonical dag-cbor: Msg("missing field `payload`")'
    no_seq = {k: v for k, v in value["payload"].items() if k != "seq"}
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(dag_cbor.encode({"parents": [], "payload": no_seq}))
    assert str(caught.value) == 'failed to decode value from canonical dag-cbor: Msg("missing field `seq`")'
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(dag_cbor.encode({"parents": [], "payload": {**value["payload"], "origin": "agent"}}))
    assert "unknown variant `agent`" in str(caught.value)
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(dag_cbor.encode({"parents": [], "payload": {**value["payload"], "kind": 3}}))
    assert str(caught.value) == 'failed to decode value from canonical dag-cbor: TypeMismatch { name: "enum", byte: 3 }'
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(b"\xa1\x61a\x18\x05")
    assert str(caught.value) == "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"


def v(kind, origin, sources=(), depth=0, payload=b"p", seq=0):
    return body(origin=origin, kind=kind, sources=sources, depth=depth, payload=payload, seq=seq)


def admission_cases():
    """(name, build) pairs; build(frame) returns (body, parents) or raises the expected refusal."""
    model = lambda: event(v("observation", "model", payload=b"reply"))
    tool = lambda: event(v("observation", "tool", payload=b"tool"))
    verdict = {"verdict": {"verdict": "answer"}}
    return [
        ("operator observation", lambda: (v("observation", "operator"), []), None),
        ("declared depth 1 on an observation", lambda: (v("observation", "operator", depth=1), []),
         "event declares depth 1, but its derivation implies 0"),
        ("harness observation", lambda: (v("observation", "harness"), []),
         "invalid event: observations must be external and have no derivation sources"),
        ("observation with a source", lambda: (lambda t: (v("observation", "tool", [t.id()]), [t]))(tool()),
         "invalid event: observations must be external and have no derivation sources"),
        ("tool observation with a parent", lambda: (v("observation", "tool"), [tool()]), None),
        ("intervention at depth 0", lambda: (v("intervention", "harness"), []),
         "event declares depth 0, but its derivation implies 1"),
        ("intervention at depth 1", lambda: (v("intervention", "harness", depth=1), []), None),
        ("intervention over an intervention", lambda: (lambda i: (v("intervention", "harness", [i.id()], depth=2), [i]))(
            event(v("intervention", "harness", depth=1))), "event generation depth 2 exceeds the bound of one"),
        ("verdict of model origin", lambda: (v(verdict, "model", depth=1), []),
         "invalid event: generated interventions and verdicts must have harness origin"),
        ("verdict without sources", lambda: (v(verdict, "harness", depth=1), []),
         "invalid event: operation requires exactly one derivation source"),
        ("verdict over a model reply", lambda: (lambda m: (v(verdict, "harness", [m.id()], depth=1), [m]))(model()), None),
        ("verdict over a tool result", lambda: (lambda t: (v(verdict, "harness", [t.id()], depth=1), [t]))(tool()),
         "invalid event: a verdict must name exactly one model reply observation as its parent"),
        ("verdict with a second parent", lambda: (lambda m, t: (v(verdict, "harness", [m.id()], depth=1), [m, t]))(model(), tool()),
         "invalid event: a verdict must name exactly one model reply observation as its parent"),
        ("verdict with two sources", lambda: (lambda m, t: (v(verdict, "harness", [m.id(), t.id()], depth=1), [m, t]))(model(), tool()),
         "invalid event: operation requires exactly one derivation source"),
        ("retrieval keeping its origin", lambda: (lambda t: (v("retrieval", "tool", [t.id()]), [t]))(tool()), None),
        ("retrieval changing origin", lambda: (lambda t: (v("retrieval", "model", [t.id()]), [t]))(tool()),
         "invalid event: retrieval and elision must preserve source origin"),
        ("retrieval of a verdict at depth 0", lambda: (lambda m: (lambda vd: (v("retrieval", "harness", [vd.id()]), [vd]))(
            event(v(verdict, "harness", [m.id()], depth=1), [m])))(model()),
         "event declares depth 0, but its derivation implies 1"),
        ("retrieval with two sources", lambda: (lambda m, t: (v("retrieval", "tool", [m.id(), t.id()]), [m, t]))(model(), tool()),
         "invalid event: operation requires exactly one derivation source"),
        ("source that is no parent", lambda: (v("retrieval", "tool", [tool().id()]), [model()]),
         "invalid event: derivation sources must also be causal parents"),
    ]


@pytest.mark.parametrize("name, build, message", admission_cases(), ids=[c[0] for c in admission_cases()])
def test_admission_rules(frame, name, build, message):
    b, parents = build()
    if message is None:
        e = event(b, parents)
        assert e.depth() == b["depth"]
    else:
        with pytest.raises(ValueError) as caught:
            event(b, parents)
        assert str(caught.value) == message


def test_absent_parent_named_is_the_smallest(frame, reply, tool_result):
    e = event(body(origin="tool", seq=7), [reply, tool_result])
    with pytest.raises(ValueError) as caught:
        frame.Event.from_canonical(e.canonical())
    assert str(caught.value) == "event reference is absent or unauthorized: " + ids_in_identifier_order(reply, tool_result)[0]
