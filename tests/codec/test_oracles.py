"""Cross-checks of the canonical codec, the identifiers and BLAKE3 against independent
implementations: PyPI dag-cbor, multiformats and blake3, and Debian's b3sum."""
import json
import random
import subprocess

import blake3
import dag_cbor
import pytest
from multiformats import CID, multibase

from zirm_agent._zirm_agent import frame


def cid_of(data: bytes, codec: str) -> str:
    return str(CID("base32", 1, codec, ("blake3", blake3.blake3(data).digest())))


def random_value(rng: random.Random, depth: int = 0, links: bool = True):
    choices = ["int", "text", "bytes", "bool", "null", "float"]
    if depth < 4:
        choices += ["list", "map", "map"]
    if links:
        choices.append("link")
    kind = rng.choice(choices)
    if kind == "int":
        edge = [0, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1, -1, -24, -25, -256, -257, -2**64]
        return rng.choice(edge) if rng.random() < 0.4 else rng.randint(-2**64, 2**64 - 1) >> rng.randint(0, 64)
    if kind == "text":
        return "".join(rng.choice("ab\u00e9\u4e2d\U0001f600\n\"\\") for _ in range(rng.randint(0, 30)))
    if kind == "bytes":
        return rng.randbytes(rng.randint(0, 40))
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "null":
        return None
    if kind == "float":
        return rng.choice([0.0, -0.0, 1.5, 1e300, -2.5e-300, rng.uniform(-1e9, 1e9)])
    if kind == "list":
        return [random_value(rng, depth + 1, links) for _ in range(rng.randint(0, 5))]
    if kind == "map":
        keys = ("".join(rng.choice("abcdefghij") for _ in range(rng.randint(0, 8))) for _ in range(rng.randint(0, 6)))
        return {k: random_value(rng, depth + 1, links) for k in keys}
    codec = rng.choice(["raw", "dag-cbor", "dag-pb"])
    hash_name, size = rng.choice([("blake3", 32), ("sha2-256", 32), ("blake3", 20)])
    return CID("base32", 1, codec, (hash_name, rng.randbytes(size)))


def our_verdict(data: bytes):
    try:
        return frame.canonical_id(data)
    except ValueError:
        return None


def oracle_verdict(data: bytes):
    try:
        value = dag_cbor.decode(data)
    except Exception:  # the oracle refuses with several exception classes
        return None
    return cid_of(data, "dag-cbor") if dag_cbor.encode(value) == data else None


def test_canonical_bytes_agree_with_dag_cbor():
    rng = random.Random(1234)
    for _ in range(600):
        data = dag_cbor.encode(random_value(rng))
        assert frame.canonical_id(data) == cid_of(data, "dag-cbor"), data.hex()


def mutations(rng: random.Random, data: bytes):
    for _ in range(6):
        i = rng.randrange(len(data))
        op = rng.choice(["flip", "set", "insert", "delete", "truncate"])
        b = bytearray(data)
        if op == "flip":
            b[i] ^= 1 << rng.randrange(8)
        elif op == "set":
            b[i] = rng.choice([0x00, 0x17, 0x18, 0x1f, 0x5f, 0x7f, 0x9f, 0xbf, 0xd8, 0xf7, 0xf9, 0xfa, 0xfb, 0xff, rng.randrange(256)])
        elif op == "insert":
            b.insert(i, rng.randrange(256))
        elif op == "delete":
            del b[i]
        else:
            del b[i:]
        yield bytes(b)


def test_mutated_inputs_are_accepted_and_refused_alike():
    # Links are left out here: the oracle refuses multicodec codes outside its table, which this
    # codec accepts as any identifier that parses (their profile is checked by each reader).
    rng = random.Random(99)
    checked = accepted = 0
    for _ in range(400):
        data = dag_cbor.encode(random_value(rng, links=False))
        for mutated in mutations(rng, data):
            ours, theirs = our_verdict(mutated), oracle_verdict(mutated)
            assert ours == theirs, mutated.hex()
            checked += 1
            accepted += ours is not None
    assert checked > 2000 and 0 < accepted < checked


def test_link_mutations_outside_the_identifier_agree():
    rng = random.Random(7)
    for _ in range(200):
        link = random_value(rng)
        while not isinstance(link, CID):
            link = random_value(rng)
        data = dag_cbor.encode({"l": link, "n": [link]})
        assert frame.canonical_id(data) == cid_of(data, "dag-cbor")
        tag = data.index(b"\xd8\x2a")
        zero = tag + 4  # tag 42 (two bytes), the byte string head (two bytes), then the 0x00
        for mutated in (data + b"\x00", data[:-1], data[:tag + 1] + b"\x2b" + data[tag + 2:],
                        data[:zero] + b"\x01" + data[zero + 1:]):
            assert our_verdict(mutated) == oracle_verdict(mutated) is None, mutated.hex()


LENGTHS = [0, 1, 1023, 1024, 1025, 2048, 2049, 8193, 1024 * 1024 + 1]


@pytest.mark.parametrize("length", LENGTHS)
def test_blake3_digests_agree_with_pypi_blake3_and_b3sum(length, tmp_path):
    data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(length))
    content = json.loads(frame.root("user_action", data, 0))["content"]
    ours = CID.decode(content).digest[2:]  # strip the multihash code and size
    assert ours == blake3.blake3(data).digest()
    path = tmp_path / "data"
    path.write_bytes(data)
    b3sum = subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, text=True, check=True)
    assert ours.hex() == b3sum.stdout.strip()
    assert content == cid_of(data, "raw")


# identity carries the binary form itself (not text for these bytes), and this multiformats release
# has no raw base256emoji encoder; both are covered by the C++ vectors.
BASES = [e.name for e in multibase.table() if e.name not in ("proquint", "identity", "base256emoji")]


@pytest.mark.parametrize("base", BASES)
def test_every_multibase_text_of_an_identifier_is_read(base):
    record = json.loads(frame.root("harness_event", b"payload", 3))
    cid = CID.decode(record["content"])
    text = cid.encode(base)
    assert frame.root_id(json.dumps({**record, "content": text})) == frame.root_id(json.dumps(record))
    assert frame.root_id(json.dumps({**record, "content": "/ipfs/" + text})) == frame.root_id(json.dumps(record))


def test_identifier_texts_agree_with_multiformats():
    rng = random.Random(5)
    for _ in range(100):
        data = rng.randbytes(rng.randint(0, 100))
        content = json.loads(frame.root("user_action", data, 0))["content"]
        parsed = CID.decode(content)
        assert (parsed.version, parsed.codec.name, parsed.hashfun.name) == (1, "raw", "blake3")
        assert str(parsed) == content and content.startswith("bafkr4i") and len(content) == 59
        root_id = frame.root_id(json.dumps({"kind": "user_action", "content": content, "seq": 0}))
        assert CID.decode(root_id).codec.name == "dag-cbor" and root_id.startswith("bafyr4i")


@pytest.mark.parametrize("content, message", [
    ("x", "invalid CID: Input too short"),
    ("QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG", "CID is not the content-addressable profile: expected CIDv1, got V0"),
    (str(CID("base32", 1, "raw", ("sha2-256", bytes(32)))),
     "CID is not the content-addressable profile: expected BLAKE3 multihash 0x1e, got 0x12"),
    (str(CID("base32", 1, "raw", ("blake3", bytes(20)))),
     "CID is not the content-addressable profile: expected a 32-byte digest, got 20 bytes"),
    ("b" + "a" * 5000, "invalid CID: Failed to parse multihash"),
    ("z" + "1" * 5000, "invalid CID: Failed to parse multihash"),
])
def test_identifier_refusals(content, message):
    with pytest.raises(ValueError) as caught:
        frame.root_id(json.dumps({"kind": "user_action", "content": content, "seq": 0}))
    assert str(caught.value).startswith(message + " at line 1 column ")
