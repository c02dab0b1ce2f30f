import json

import dag_cbor
import pytest

from helpers import ROOT, raw_id

SOURCE = b"0123456789"


@pytest.fixture
def unit(frame):
    return frame.elide(SOURCE, 2, 5, ROOT)


def test_elide_mints_an_elision(frame, unit):
    assert json.loads(unit) == {
        "op": "elide", "source": raw_id(SOURCE), "span": {"start": 2, "end": 5},
        "elided": raw_id(b"234"), "root": ROOT, "depth": 0, "life": "live",
    }
    assert unit == ('{"op":"elide","source":"%s","span":{"start":2,"end":5},"elided":"%s","root":"%s",'
                    '"depth":0,"life":"live"}' % (raw_id(SOURCE), raw_id(b"234"), ROOT))
    whole = json.loads(frame.elide(SOURCE, 0, len(SOURCE), ROOT))
    assert whole["source"] == whole["elided"]
    assert frame.verify_unit(frame.elide(SOURCE, 9, 10, ROOT), SOURCE) == b"9"


@pytest.mark.parametrize("start, end, root, message", [
    (5, 5, ROOT, "span [5, 5) covers no bytes: a unit that addresses nothing cannot be re-derived"),
    (7, 3, ROOT, "span [7, 3) covers no bytes: a unit that addresses nothing cannot be re-derived"),
    (2, 11, ROOT, "span [2, 11) does not lie within a source of 10 bytes"),
    (5, 5, raw_id(b"x"), "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55"),
    (2, 3, "bad", "invalid CID: Failed to parse multihash"),
])
def test_elide_refusals(frame, start, end, root, message):
    with pytest.raises(ValueError) as caught:
        frame.elide(SOURCE, start, end, root)
    assert str(caught.value) == message


def test_identity_ignores_depth_and_life(frame, unit):
    withdrawn = json.dumps({**json.loads(unit), "life": "withdrawn"})
    assert frame.unit_id(unit) == frame.unit_id(withdrawn) == frame.canonical_id(frame.unit_identity_canonical(unit))
    assert frame.unit_identity_canonical(unit) == frame.unit_identity_canonical(withdrawn)
    assert frame.unit_canonical(unit) != frame.unit_canonical(withdrawn)
    assert frame.verify_unit(withdrawn, SOURCE) == b"234"
    identity = dag_cbor.decode(frame.unit_identity_canonical(unit))
    assert list(identity) == ["op", "root", "span", "elided", "source"]
    wire = dag_cbor.decode(frame.unit_canonical(unit))
    assert list(wire) == ["op", "life", "root", "span", "depth", "elided", "source"]
    assert list(wire["span"]) == ["end", "start"]


def test_wire_bytes_round_trip(frame, unit):
    assert frame.unit_from_canonical(frame.unit_canonical(unit)) == unit
    with pytest.raises(ValueError) as caught:
        frame.unit_from_canonical(frame.unit_identity_canonical(unit))
    assert str(caught.value) == 'failed to decode value from canonical dag-cbor: Msg("missing field `depth`")'
    with pytest.raises(ValueError) as caught:
        frame.unit_from_canonical(frame.unit_canonical(unit) + b"\x00")
    assert str(caught.value) == "failed to decode value from canonical dag-cbor: TrailingData"
    concise = dag_cbor.decode(frame.unit_canonical(unit))
    concise["op"] = "concise"
    with pytest.raises(ValueError) as caught:
        frame.unit_from_canonical(dag_cbor.encode(concise))
    assert str(caught.value).startswith("decoded unit declares `Concise` (verification class `Ground`)")
    raw_root = dag_cbor.decode(frame.unit_canonical(unit))
    raw_root["root"] = raw_root["source"]
    with pytest.raises(ValueError) as caught:
        frame.unit_from_canonical(dag_cbor.encode(raw_root))
    assert str(caught.value) == ('failed to decode value from canonical dag-cbor: Msg("CID is not the content-addressable '
                                 'profile: expected dag-cbor codec 0x71, got 0x55")')


def test_verify_unit_refusals(frame, unit):
    changed = b"0123456780"
    with pytest.raises(ValueError) as caught:
        frame.verify_unit(unit, changed)
    assert str(caught.value) == ("source mismatch (declared %s, recomputed %s) over 10 supplied bytes: this is not the "
                                 "material the unit was derived from" % (raw_id(SOURCE), raw_id(changed)))
    with pytest.raises(ValueError, match="^source mismatch .* over 11 supplied bytes"):
        frame.verify_unit(unit, SOURCE + b"!")
    other = json.dumps({**json.loads(unit), "elided": raw_id(b"xyz")})
    with pytest.raises(ValueError) as caught:
        frame.verify_unit(other, SOURCE)
    assert str(caught.value) == "re-derivation mismatch over source[2..5] (declared %s, recomputed %s)" % (
        raw_id(b"xyz"), raw_id(b"234"))
    outside = json.dumps({**json.loads(unit), "span": {"start": 8, "end": 12}})
    with pytest.raises(ValueError) as caught:
        frame.verify_unit(outside, SOURCE)
    assert str(caught.value) == ("span [8, 12) does not lie within a source of 10 bytes: the address does not resolve, "
                                 "so there is nothing to re-derive")


def test_unit_reading_and_admission(frame, unit):
    u = json.loads(unit)
    forms = [json.dumps(dict(reversed(list(u.items()))), indent=1),
             json.dumps([u[k] for k in ("op", "source", "span", "elided", "root", "depth", "life")]),
             json.dumps({**u, "op": {"elide": None}, "span": [2, 5]})]
    assert {frame.unit_id(f) for f in forms} == {frame.unit_id(unit)}
    for life in ("superseded", "withdrawn"):
        frame.unit_id(json.dumps({**u, "life": life}))


@pytest.mark.parametrize("change, message", [
    ({"life": None}, "missing field `life`"),
    ({"op": None, "root": None}, "missing field `op`"),
    ({"x": 1}, "unknown field `x`, expected one of `op`, `source`, `span`, `elided`, `root`, `depth`, `life`"),
    ({"span": {"start": 2}}, "missing field `end`"),
    ({"span": [2]}, "invalid length 1, expected struct Span with 2 elements"),
    ({"span": {"start": 2, "end": 5, "mid": 3}}, "unknown field `mid`, expected `start` or `end`"),
    ({"op": {"elide": 1}}, "invalid type: integer `1`, expected unit"),
    ({"root": raw_id(b"r")}, "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55"),
    ({"source": ROOT}, "CID is not the content-addressable profile: expected raw codec 0x55, got 0x71"),
    ({"depth": 4294967296}, "invalid value: integer `4294967296`, expected u32"),
])
def test_unit_reading_refusals(frame, unit, change, message):
    u = {**json.loads(unit), **change}
    u = {k: v for k, v in u.items() if v is not None}
    with pytest.raises(ValueError) as caught:
        frame.unit_id(json.dumps(u))
    assert str(caught.value).startswith(message + " at line ")


@pytest.mark.parametrize("change, message", [
    ({"op": "concise"}, "decoded unit declares `Concise` (verification class `Ground`), which v0 does not admit: its "
                        "check has no implementation, so the unit would be unverifiable evidence"),
    ({"op": "generate", "depth": 3}, "decoded unit declares `Generate` (verification class `GroundAttest`)"),
    ({"depth": 1, "span": {"start": 5, "end": 5}}, "decoded unit declares depth 1, but `Elide` over source material implies depth 0."),
    ({"span": {"start": 5, "end": 5}}, "decoded unit's span [5, 5) covers no bytes and so addresses nothing"),
    ({"span": {"start": 9, "end": 4}}, "decoded unit's span [9, 4) covers no bytes and so addresses nothing"),
])
def test_unit_admission_refusals(frame, unit, change, message):
    text = json.dumps({**json.loads(unit), **change})
    for call in (frame.unit_id, frame.unit_canonical, frame.unit_identity_canonical):
        with pytest.raises(ValueError) as caught:
            call(text)
        assert str(caught.value).startswith(message)
        assert " at line " not in str(caught.value)
