#!/usr/bin/env python3
"""Writes src/codec/cid_oracle_vectors.inc: test vectors for content identifiers, multibase texts
and BLAKE3-256, computed by independent implementations so the C++ tests do not grade themselves.

Oracles:
  * PyPI `multiformats` (and `bases`, the base-encoding library underneath it): identifiers, their
    binary form and their texts in every multibase encoding both it and our parser know; it must
    also refuse every text listed as an error row (our expected reason is set by how the row was
    broken, the oracle only has to agree that it is broken).
  * PyPI `blake3` and Debian's `b3sum`: BLAKE3-256 digests; both must agree before anything is
    written.

Where `multiformats` knows an encoding differently from our parser, the row is adapted or left out:
  * base8: `multiformats` pads with '='; ours (like the other multibase implementations) does not,
    so its output is taken with the padding stripped.
  * identity: `multiformats` only carries UTF-8 text in it; rows are built as the NUL prefix
    followed by the identifier's binary form (taken from `multiformats`).
  * base45: not in `multiformats`' table; encoded with `bases.base45`.
  * base256emoji: named in `multiformats`' table but without an encoder in this version; it is
    covered by hand-written tests instead.
  * `multiformats` also accepts mixed-case base32/base16 texts, multibase-wrapped CIDv0 and digests
    longer than 64 bytes; our parser does not, so such rows are hand-written tests, not oracle rows.

Usage: gen_cid_vectors.py [--check] [--out PATH]
  --check  regenerate in memory and fail if PATH differs (the file is deterministic).
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import bases
import blake3
from multiformats import CID, multibase, multicodec, multihash

REPO = Path(__file__).resolve().parents[2]
DEFAULT_OUT = REPO / "src" / "codec" / "cid_oracle_vectors.inc"
SEED = 20240611

# Encodings taken from multiformats as they are; the rest are handled as described above.
MF_BASES = [
    "base2", "base10", "base16", "base16upper", "base32", "base32upper", "base32pad",
    "base32padupper", "base32hex", "base32hexupper", "base32hexpad", "base32hexpadupper",
    "base32z", "base36", "base36upper", "base58btc", "base58flickr", "base64", "base64pad",
    "base64url", "base64urlpad",
]


def encode_all(data: bytes) -> list[tuple[str, bytes]]:
    """(name, full multibase text as UTF-8 bytes) of `data` in every oracle-backed encoding."""
    out = [("identity", b"\x00" + data)]
    for name in MF_BASES:
        text = multibase.encode(data, name)
        assert multibase.decode(text) == data, name
        out.append((name, text.encode()))
    b8 = multibase.encode(data, "base8")
    assert multibase.decode(b8) == data
    out.append(("base8", b8.rstrip("=").encode()))
    b45 = bases.base45.encode(data)
    assert bases.base45.decode(b45) == data
    out.append(("base45", ("R" + b45).encode()))
    return out


def c_bytes(data: bytes) -> str:
    """A C++ string literal of exactly `data` (octal escapes for anything not plain ASCII)."""
    parts = []
    for b in data:
        ch = chr(b)
        if 0x20 <= b < 0x7F and ch not in '"\\?':
            parts.append(ch)
        else:
            parts.append("\\%03o" % b)
    return '"' + "".join(parts) + '"sv'


def try_wrap(digest: bytes, code: int) -> bytes | None:
    """The multihash of `digest` under `code`, or None where multiformats has no implementation
    of that hash function here or refuses that digest size for it."""
    try:
        return multihash.wrap(digest, code)
    except Exception:  # noqa: BLE001
        return None


def make_identities(rng: random.Random) -> list[CID]:
    codecs = [c.code for c in multicodec.table()]
    hashes = [c.code for c in multicodec.table(tag="multihash")]
    ids = []

    def digest(n: int) -> bytes:
        return bytes(rng.randrange(256) for _ in range(n))

    def add(codec: int, size: int, hash_choices: list[int]) -> None:
        usable = [h for h in hash_choices if try_wrap(bytes(size), h) is not None]
        mh = try_wrap(digest(size), rng.choice(usable))
        assert mh is not None
        ids.append(CID("base32", 1, codec, mh))

    # The profile identifiers, a V1 identifier over sha2-256, the largest codes (multi-byte
    # varints), an empty digest, then random ones.
    add(0x71, 32, [0x1E])
    add(0x55, 32, [0x1E])
    add(0x70, 32, [0x12])
    add(max(codecs), 64, [max(h for h in hashes if try_wrap(bytes(64), h) is not None)])
    add(0x55, 0, [0x00])
    for _ in range(20):
        size = rng.choice([0, 1, 16, 20, 28, 32, 32, 48, 63, 64, rng.randrange(65)])
        add(rng.choice(codecs), size, hashes)
    return ids


def make_v0(rng: random.Random) -> list[CID]:
    def sha256_mh() -> bytes:
        return multihash.wrap(bytes(rng.randrange(256) for _ in range(32)), 0x12)

    return [CID("base58btc", 0, "dag-pb", sha256_mh()) for _ in range(3)]


def oracle_rejects(text: bytes) -> bool:
    try:
        if text[:1] == b"\x00":
            CID.decode(text[1:])
        else:
            CID.decode(text.decode())
    except Exception:  # noqa: BLE001 - any refusal counts
        return True
    return False


def make_errors(rng: random.Random, ids: list[CID]) -> list[tuple[bytes, str]]:
    fpm = "Failed to parse multihash"
    rows: list[tuple[bytes, str]] = []

    def replace_at(s: str, ch: str) -> str:
        pos = rng.randrange(1, len(s))
        return s[:pos] + ch + s[pos + 1:]

    def set_low_bit(s: str, alphabet: str) -> str:
        return s[:-1] + alphabet[alphabet.index(s[-1]) | 1]

    b32_alpha = "abcdefghijklmnopqrstuvwxyz234567"
    b32z_alpha = "ybndrfg8ejkmcpqxot1uwisza345h769"
    b64_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    profile = [c for c in ids if c.hashfun.code == 0x1E and len(c.raw_digest) == 32]
    for cid in profile:
        raw = bytes(cid)  # 36 bytes: base32 texts carry 2 unused trailing bits
        s32 = multibase.encode(raw, "base32")
        s32z = multibase.encode(raw, "base32z")
        s16 = multibase.encode(raw, "base16")
        s58 = multibase.encode(raw, "base58btc")
        s64 = multibase.encode(raw, "base64")
        # Characters outside the alphabet.
        rows.append((replace_at(s32, "1").encode(), fpm))
        rows.append((replace_at(s32, "=").encode(), fpm))
        rows.append((replace_at(s16, "g").encode(), fpm))
        rows.append((replace_at(s58, "0").encode(), fpm))
        rows.append((replace_at(s58, "l").encode(), fpm))
        # Lengths no byte string encodes to.
        rows.append((s32[:-1].encode(), fpm))  # 57 chars: 5 bits left over, a whole character
        rows.append((s16[:-1].encode(), fpm))
        rows.append(((s64 + "A").encode(), fpm))  # 49 chars: 1 mod 4
        # Non-zero trailing bits in the last character.
        rows.append((set_low_bit(s32, b32_alpha).encode(), fpm))
        rows.append((set_low_bit(s32z, b32z_alpha).encode(), fpm))
        # Unknown prefixes.
        rows.append((("x" + s32[1:]).encode(), fpm))
        rows.append((("A" + s32[1:]).encode(), fpm))
        # Broken binary forms, each in a different encoding.
        rows.append((multibase.encode(raw[:-1], "base32").encode(), fpm))  # digest one short
        rows.append((multibase.encode(raw + b"\x00", "base58btc").encode(), fpm))  # trailing byte
        rows.append((multibase.encode(b"\x02" + raw[1:], "base16").encode(),
                     "Unrecognized CID version"))
        rows.append((multibase.encode(b"\x00" + raw[1:], "base64").encode(),
                     "CIDv0 cannot be specified in CIDv1 format"))
        rows.append((multibase.encode(raw[:1], "base32").encode(), "unexpected end of file"))
        # Non-minimal codec varint: 0x71 written as 0xf1 0x00.
        nm = raw[:1] + bytes([raw[1] | 0x80, 0x00]) + raw[2:]
        rows.append((multibase.encode(nm, "base32").encode(),
                     "Failed to decode unsigned varint format"))
        # Non-minimal multihash code varint: inside the multihash, so the multihash reason.
        nm_mh = raw[:2] + bytes([raw[2] | 0x80, 0x00]) + raw[3:]
        rows.append((multibase.encode(nm_mh, "base36").encode(), fpm))
    # base64 trailing bits need a binary form whose length is not a multiple of 3.
    for cid in [c for c in ids if len(bytes(c)) % 3 != 0][:3]:
        rows.append((set_low_bit(multibase.encode(bytes(cid), "base64"), b64_alpha).encode(), fpm))
    for text, _ in rows:
        assert oracle_rejects(text), text
    return rows


def multibase_inputs(rng: random.Random) -> list[bytes]:
    out = [b"", b"\x00", b"\x00\x00", b"\x00\x00\x01", b"\x01", b"\xff", b"yes mani !",
           bytes(range(95))]
    for _ in range(12):
        n = rng.randrange(1, 48)
        body = bytes(rng.randrange(256) for _ in range(n))
        out.append(bytes(rng.randrange(3)) + body)
    return out


def blake3_rows() -> list[tuple[int, str]]:
    rows = []
    for n in [0, 1, 1023, 1024, 1025, 2048, 2049, 8193, 1024 * 1024 + 1]:
        data = bytes(i % 251 for i in range(n))
        py = blake3.blake3(data).hexdigest()
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(data)
            path = f.name
        try:
            cli = subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True,
                                 text=True).stdout.strip()
        finally:
            os.unlink(path)
        assert py == cli, (n, py, cli)
        rows.append((n, py))
    return rows


def generate() -> str:
    rng = random.Random(SEED)
    ids = make_identities(rng)
    v0s = make_v0(rng)
    lines = [
        "// Generated by tests/codec/gen_cid_vectors.py from the PyPI `multiformats` and `bases`",
        "// packages (identifiers and multibase texts) and PyPI `blake3` checked against Debian's",
        "// `b3sum` (digests). Do not edit; regenerate with that script.",
        "// The including file declares CidOracleId, CidOracleText, CidOracleError,",
        "// MultibaseOracle, Blake3Oracle and brings std::string_view literals into scope.",
        "",
        "// {canonical text, binary form (hex), version, codec, multihash code, digest size,",
        "//  digest (hex)}",
        "inline const CidOracleId kCidOracleIds[] = {",
    ]
    texts: list[tuple[bytes, int]] = []
    for idx, cid in enumerate(ids + v0s):
        raw = bytes(cid)
        lines.append('    {"%s"sv, "%s"sv, %d, 0x%xu, 0x%xu, %d, "%s"sv},' % (
            str(cid), raw.hex(), cid.version, cid.codec.code, cid.hashfun.code,
            len(cid.raw_digest), cid.raw_digest.hex()))
        assert CID.decode(raw) == cid and CID.decode(str(cid)) == cid
        if cid.version == 1:
            for name, text in encode_all(raw):
                if name in MF_BASES:
                    assert CID.decode(text.decode()) == cid, name
                texts.append((text, idx))
        else:
            assert str(cid).startswith("Qm") and len(str(cid)) == 46
            texts.append((str(cid).encode(), idx))
    lines.append("};")
    lines.append("")
    lines.append("// {text, index into kCidOracleIds}")
    lines.append("inline const CidOracleText kCidOracleTexts[] = {")
    for text, idx in texts:
        lines.append("    {%s, %d}," % (c_bytes(text), idx))
    lines.append("};")
    lines.append("")
    lines.append("// {text, the parser's reason}: texts the oracle refuses too.")
    lines.append("inline const CidOracleError kCidOracleErrors[] = {")
    for text, reason in make_errors(rng, ids):
        lines.append('    {%s, "%s"sv},' % (c_bytes(text), reason))
    lines.append("};")
    lines.append("")
    lines.append("// {bytes (hex), full multibase text}")
    lines.append("inline const MultibaseOracle kMultibaseOracle[] = {")
    for data in multibase_inputs(rng):
        for name, text in encode_all(data):
            lines.append('    {"%s"sv, %s},' % (data.hex(), c_bytes(text)))
    lines.append("};")
    lines.append("")
    lines.append("// {length of the input i % 251 for i in [0, length), BLAKE3-256 (hex),")
    lines.append("//  raw and dag-cbor identifier texts over that digest}")
    lines.append("inline const Blake3Oracle kBlake3Oracle[] = {")
    for n, hexd in blake3_rows():
        d = bytes.fromhex(hexd)
        raw_t = str(CID("base32", 1, "raw", multihash.wrap(d, "blake3")))
        cbor_t = str(CID("base32", 1, "dag-cbor", multihash.wrap(d, "blake3")))
        lines.append('    {%d, "%s"sv, "%s"sv, "%s"sv},' % (n, hexd, raw_t, cbor_t))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    text = generate()
    if args.check:
        if not args.out.exists() or args.out.read_text() != text:
            print(f"{args.out} is out of date; run {Path(__file__).name}", file=sys.stderr)
            return 1
        return 0
    args.out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
