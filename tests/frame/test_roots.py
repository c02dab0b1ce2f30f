import json

import blake3
import dag_cbor
import pytest
from multiformats import CID

from helpers import raw_id


def test_root_record_and_its_identifier(frame):
    text = frame.root("operator_prompt", b"", 0)
    empty = "b" + CID("base32", 1, "raw", ("blake3", blake3.blake3(b"").digest())).encode("base32")[1:]
    assert text == '{"kind":"operator_prompt","content":"%s","seq":0}' % empty
    root_id = frame.root_id(text)
    # The identifier covers the 76 canonical bytes: seq, kind, content in canonical key order.
    canonical = dag_cbor.encode({"seq": 0, "kind": "operator_prompt", "content": CID.decode(empty)})
    assert len(canonical) == 76 and canonical.startswith(b"\xa3\x63seq\x00\x64kind\x6foperator_prompt\x67content")
    assert frame.canonical_id(canonical) == root_id
    assert root_id == str(CID("base32", 1, "dag-cbor", ("blake3", blake3.blake3(canonical).digest())))
    assert root_id.startswith("bafyr4i") and len(root_id) == 59
    assert json.loads(frame.root("user_action", b"x", 2**64 - 1))["seq"] == 2**64 - 1


def test_root_id_reads_every_form_of_one_record(frame):
    text = frame.root("harness_event", b"tick", 42)
    record = json.loads(text)
    forms = [
        text,
        json.dumps(dict(reversed(list(record.items())))),
        json.dumps(record, indent=4) + "\n\t ",
        json.dumps([record["kind"], record["content"], record["seq"]]),
        json.dumps({**record, "kind": {"harness_event": None}}),
    ]
    assert {frame.root_id(f) for f in forms} == {frame.root_id(text)}


@pytest.mark.parametrize("kind", ["Operator_prompt", "", "operator_prompt "])
def test_root_refuses_unknown_kinds(frame, kind):
    with pytest.raises(ValueError) as caught:
        frame.root(kind, b"", 0)
    assert str(caught.value) == ("unknown variant `%s`, expected one of `operator_prompt`, `user_action`, `harness_event`" % kind)


def test_root_checks_arguments_before_the_kind(frame):
    with pytest.raises(OverflowError):
        frame.root("nonsense", b"", -1)


@pytest.mark.parametrize("text, message", [
    ('{"kind":"user_action","seq":1}', "missing field `content` at line 1 column 30"),
    ('{"kind":"user_action","seq":1,"seq":2}', "duplicate field `seq` at line 1 column 35"),
    ('{"kind":"user_action","extra":1}', "unknown field `extra`, expected one of `kind`, `content`, `seq` at line 1 column 29"),
    ('["user_action", "%s"]' % raw_id(b""), "invalid length 2, expected struct RootEvent with 3 elements at line 1 column 78"),
    ('"user_action"', 'invalid type: string "user_action", expected struct RootEvent at line 1 column 13'),
    ("3", "invalid type: integer `3`, expected struct RootEvent at line 1 column 1"),
    ("null", "invalid type: null, expected struct RootEvent at line 1 column 4"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("?", "expected value at line 1 column 1"),
])
def test_root_id_refusals(frame, text, message):
    with pytest.raises(ValueError) as caught:
        frame.root_id(text)
    assert str(caught.value) == message


def test_root_id_refuses_a_structured_content_and_trailing_text(frame):
    record = json.loads(frame.root("user_action", b"a", 1))
    structured = frame.root_id(frame.root("user_action", b"a", 1))
    with pytest.raises(ValueError, match=r"^CID is not the content-addressable profile: expected raw codec 0x55, got 0x71 at line 1 column \d+$"):
        frame.root_id(json.dumps({**record, "content": structured}))
    with pytest.raises(ValueError, match=r"^trailing characters at line 1 column \d+$"):
        frame.root_id(json.dumps(record) + "x")


@pytest.mark.parametrize("data, message", [
    (b"", "failed to decode value from canonical dag-cbor: Eof"),
    (b"\x00\x00", "failed to decode value from canonical dag-cbor: TrailingData"),
    (b"\xa2\x64kind\x00\x63seq\x00", "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"),
    (b"\xa2\x61a\x00\x61a\x01", 'failed to decode value from canonical dag-cbor: Msg("Duplicate map key")'),
    (b"\xa1\x61a\xfb\x7f\xf8\x00\x00\x00\x00\x00\x00", 'failed to encode value as canonical dag-cbor: Msg("Struct value cannot be serialized.")'),
    (b"\xfb\x7f\xf8\x00\x00\x00\x00\x00\x00", 'failed to encode value as canonical dag-cbor: Msg("Float must be a finite number, not Infinity or NaN")'),
])
def test_canonical_id_refusals(frame, data, message):
    with pytest.raises(ValueError) as caught:
        frame.canonical_id(data)
    assert str(caught.value) == message
