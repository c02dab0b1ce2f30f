"""Keys found in tables of every size: the parser looks a key up one way in a table of a few keys
and another way in a larger one, so each document below has tables on both sides of that line,
grown by every means TOML has (key/value lines, dotted keys, headers, implicit tables, arrays of
tables, inline tables). Python's tomllib is the oracle: a document it reads must read to the same
value, with every table's keys in ascending byte order; one it refuses must be refused."""
import json
import random
import subprocess
import tomllib

import pytest

from helpers import built_program
from test_toml_corpus import _same, _untag

TOOL = built_program("toml_dump")
pytestmark = pytest.mark.skipif(TOOL is None, reason="toml_dump not built (cmake -DZIRM_BUILD_TESTS=ON, "
                                "target toml_dump)")


def keys(n, prefix="k"):
    """n keys in an order unlike their sorted one."""
    names = [f"{prefix}{i}" for i in range(n)]
    random.Random(n).shuffle(names)
    return names


def lines(names, start=0):
    return "".join(f"{k} = {start + i}\n" for i, k in enumerate(names))


def inline(names):
    return "{ " + ", ".join(f"{k} = {i}" for i, k in enumerate(names)) + " }"


VALID = {
    "many root keys, then headers": lines(keys(30)) + "[t]\n" + lines(keys(12)) + "[u]\n" + lines(keys(3)),
    "a header table grown past the line by dotted keys": "[t]\n" + lines(keys(7)) + "".join(
        f"d{i}.x = {i}\nd{i}.y = {i}\n" for i in range(12)),
    "one dotted table grown key by key": "".join(f"a.b.k{i} = {i}\n" for i in range(40)),
    "implicit tables made under a large table": lines(keys(20)) + "".join(
        f"[x{i}.y.z]\nv = {i}\n" for i in range(15)),
    "sub-tables of a large table found again": "[t]\n" + lines(keys(10)) + "".join(
        f"[t.s{i}]\nv = {i}\n[t.s{i}.deeper]\nw = {i}\n" for i in range(12)),
    "an array of tables with large elements": "".join(
        "[[arr]]\n" + lines(keys(11), i) + f"[arr.sub]\nq = {i}\n" for i in range(5)),
    "an array of tables inside a large table": "[t]\n" + lines(keys(9)) + "".join(
        f"[[t.list]]\nn = {i}\n" for i in range(10)),
    "large inline tables": "".join(f"i{i} = {inline(keys(9 + i))}\n" for i in range(6)),
    "quoted keys that equal bare ones": "[t]\n" + lines(keys(10)) + '"b x" = 1\n\'c.y\' = 2\n"\\u0041" = 3\n',
    "keys that differ only at the end": "".join(f"key_{'x' * 20}{i:03d} = {i}\n" for i in range(50)),
}

INVALID = {
    "a duplicate as the ninth key": lines(keys(8)) + "k3 = 1\n",
    "a duplicate of the first key after many": lines(keys(20)) + "k0 = 1\n",
    "a duplicate in a large header table": "[t]\n" + lines(keys(15)) + "k14 = 0\n",
    "a duplicate of a dotted key after many": "".join(f"a.k{i} = {i}\n" for i in range(12)) + "a.k5 = 0\n",
    "a table header twice after many keys": "[t]\n" + lines(keys(12)) + "[u]\n[t]\n",
    "dotted keys into a large header table": "[a.t]\n" + lines(keys(12)) + "[a]\nt.x = 1\n",
    "a header over a value of a large table": "[t]\n" + lines(keys(12)) + "[t.k4]\n",
    "a value over a sub-table of a large table": "[t]\n" + lines(keys(12)) + "[t.s]\nv = 1\n[u]\n[t]\ns = 2\n",
    "dotted keys into an array of tables": "".join(f"[[a.arr]]\n{lines(keys(10))}" for _ in range(2)) +
                                            "[a]\narr.x = 1\n",
    "an array of tables over a large table": "[t]\n" + lines(keys(10)) + "[[t]]\n",
    "a duplicate in a large inline table": f"i = {inline(keys(12) + ['k7'])}\n",
    "adding to a large inline table": f"i = {inline(keys(12))}\n[i.more]\n",
}


def _run(tmp_path, texts):
    files = []
    for n, text in enumerate(texts):
        f = tmp_path / f"doc{n}.toml"
        f.write_text(text, encoding="utf-8")
        files.append(str(f))
    out = subprocess.run([TOOL, *files], check=True, capture_output=True).stdout
    return [json.loads(line) for line in out.decode().splitlines()]


def _keys_ascending(v):
    if isinstance(v, list):
        return all(_keys_ascending(e) for e in v)
    if isinstance(v, dict) and set(v) != {"type", "value"}:
        names = [k.encode() for k in v]
        return names == sorted(names) and all(_keys_ascending(e) for e in v.values())
    return True


def test_documents_tomllib_reads_read_alike(tmp_path):
    for (name, text), r in zip(VALID.items(), _run(tmp_path, VALID.values())):
        assert r["error"] is None, (name, r["error"])
        assert _same(_untag(r["value"]), tomllib.loads(text)), name
        assert _keys_ascending(r["value"]), name


def test_documents_tomllib_refuses_are_refused(tmp_path):
    for (name, text), r in zip(INVALID.items(), _run(tmp_path, INVALID.values())):
        with pytest.raises(tomllib.TOMLDecodeError):
            tomllib.loads(text)
        assert r["error"] is not None and r["error"].startswith("TOML parse error at line "), name
