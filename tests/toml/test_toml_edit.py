"""The lossless editor against the toml-test corpus, with Python's tomllib as the value oracle.

Every valid file renders back to its bytes when nothing is edited; every root key, and every key
of a root table, moved to a new name or removed, leaves a text that tomllib reads as the file's
values with exactly that change. The C++ side is the test tool toml_edit.
"""
import copy
import json
import subprocess
import tomllib

import pytest

from helpers import built_program
from test_toml_corpus import CORPUS, _files, _same

TOOL = built_program("toml_edit")
pytestmark = [
    pytest.mark.skipif(CORPUS is None, reason="toml-test corpus not installed"),
    pytest.mark.skipif(TOOL is None, reason="toml_edit not built"),
]


def _edited():
    files = _files("valid")
    out = subprocess.run([TOOL, *map(str, files)], check=True, capture_output=True).stdout
    return [json.loads(line) for line in out.decode().splitlines()]


def _expected(values, edit, got):
    """The values with the edit made. A table that only its sub-tables wrote is gone once the last
    of them is, so an emptied parent may be absent from what the editor gave (`got`)."""
    v = copy.deepcopy(values)
    *parents, last = edit["from"]
    holders = [v]
    for k in parents:
        holders.append(holders[-1][k])
    item = holders[-1].pop(last)
    if edit["to"] is not None:
        holders[-1][edit["to"][-1]] = item
    for depth in range(len(parents), 0, -1):
        owner, key = holders[depth - 1], parents[depth - 1]
        place = got
        for k in parents[:depth - 1]:
            place = place.get(k, {})
        if owner[key] == {} and key not in place:
            del owner[key]
    return v


def test_unedited_files_render_their_bytes():
    results = _edited()
    assert len(results) >= 100
    assert [r["path"] for r in results if not r["renders"]] == []


def test_moved_and_removed_keys_change_exactly_those_values():
    checked = refused = 0
    for r in _edited():
        text = open(r["path"], encoding="utf-8").read()
        try:
            values = tomllib.loads(text)
        except tomllib.TOMLDecodeError:
            continue  # a file of the next TOML version, which tomllib does not read
        for edit in r["edits"]:
            if edit["error"] is not None:
                refused += 1
                continue
            got = tomllib.loads(edit["text"])
            assert _same(got, _expected(values, edit, got)), (r["path"], edit)
            checked += 1
    assert checked > 300
    assert refused == 0
