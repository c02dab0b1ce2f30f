"""The TOML layer against the toml-test corpus, with Python's tomllib as a second value oracle.

The corpus is the one Debian ships in golang-github-burntsushi-toml-dev (scripts/setup.sh installs
it); its files are listed at run time. The C++ side is the test tool toml_dump, built with the
unit tests (helpers.built_program finds it).
"""
import datetime
import json
import math
import pathlib
import subprocess
import tomllib

import pytest

from helpers import built_program



def _corpus():
    for base in (pathlib.Path("/usr/share/gocode/src"),):
        if base.is_dir():
            for tests in sorted(base.glob("**/toml-test/tests")):
                if (tests / "valid").is_dir() and (tests / "invalid").is_dir():
                    return tests
    return None


def _dump_tool():
    return built_program("toml_dump")


CORPUS = _corpus()
TOOL = _dump_tool()
pytestmark = [
    pytest.mark.skipif(CORPUS is None, reason="toml-test corpus not installed "
                       "(apt-get install golang-github-burntsushi-toml-dev)"),
    pytest.mark.skipif(TOOL is None, reason="toml_dump not built (cmake -DZIRM_BUILD_TESTS=ON, "
                       "target toml_dump)"),
]


def _run(files):
    out = subprocess.run([TOOL, *map(str, files)], check=True, capture_output=True).stdout
    results = [json.loads(line) for line in out.decode().splitlines()]
    assert [r["path"] for r in results] == [str(f) for f in files]
    return results


def _files(kind):
    return sorted((CORPUS / kind).rglob("*.toml"))


def _datetime(type_, text):
    """A date-time's text as one comparable object, whatever separator, case and precision."""
    t = text[:10] + "T" + text[11:] if len(text) > 10 and text[10] in " tT" else text
    t = t.upper() if "T" in t else t
    if type_ == "date-local":
        return datetime.date.fromisoformat(t)
    time_part = t.split("T")[-1]
    offset = None
    if type_ == "datetime":
        if time_part.endswith("Z"):
            offset, time_part = datetime.timedelta(0), time_part[:-1]
        else:
            sign = 1 if time_part[-6] == "+" else -1
            h, m = int(time_part[-5:-3]), int(time_part[-2:])
            offset, time_part = sign * datetime.timedelta(hours=h, minutes=m), time_part[:-6]
    hms, _, frac = time_part.partition(".")
    h, m, s = map(int, hms.split(":"))
    micro = int((frac + "000000")[:6]) if frac else 0
    if type_ == "time-local":
        return datetime.time(h, m, s, micro)
    tz = datetime.timezone(offset) if offset is not None else None
    return datetime.datetime.fromisoformat(t[:10]).replace(hour=h, minute=m, second=s,
                                                            microsecond=micro, tzinfo=tz)


def _untag(v):
    """A tagged toml-test value as the Python value tomllib gives."""
    if isinstance(v, list):
        return [_untag(e) for e in v]
    if set(v) == {"type", "value"} and isinstance(v["value"], str):
        t, s = v["type"], v["value"]
        if t == "string":
            return s
        if t == "integer":
            return int(s)
        if t == "float":
            return float(s)
        if t == "bool":
            return s == "true"
        return _datetime(t, s)
    return {k: _untag(e) for k, e in v.items()}


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def test_corpus_is_there():
    assert len(_files("valid")) >= 100 and len(_files("invalid")) >= 200


def test_every_valid_file_reads_to_its_json_and_renders_to_its_bytes():
    files = _files("valid")
    failures = []
    for f, r in zip(files, _run(files)):
        if r["error"] is not None:
            failures.append(f"{f}: refused: {r['error']}")
            continue
        if not r["renders"]:
            failures.append(f"{f}: does not render back to its bytes")
        expected = json.loads(f.with_suffix(".json").read_text(encoding="utf-8"))
        if not _same(_untag(r["value"]), _untag(expected)):
            failures.append(f"{f}: {r['value']} != {expected}")
    assert failures == []


def test_every_invalid_file_is_refused_with_a_framed_error():
    files = _files("invalid")
    accepted = [str(f) for f, r in zip(files, _run(files)) if r["error"] is None]
    assert accepted == []
    for r in _run(files):
        assert r["error"].startswith("TOML parse error at line "), r


def test_tomllib_agrees_on_the_valid_files():
    files = _files("valid")
    compared = 0
    for f, r in zip(files, _run(files)):
        try:
            expected = tomllib.loads(f.read_text(encoding="utf-8"))
        except tomllib.TOMLDecodeError:
            # tomllib reads TOML 1.0 only; the corpus has a few files of the next version.
            continue
        compared += 1
        assert _same(_untag(r["value"]), expected), f
    assert compared >= len(files) - 3


def test_written_values_read_back_alike_in_tomllib():
    """Each valid file's value tree, written out as TOML by the emitter, reads in tomllib as the
    file itself does."""
    files = _files("valid")
    compared = 0
    for f, r in zip(files, _run(files)):
        try:
            expected = tomllib.loads(f.read_text(encoding="utf-8"))
        except tomllib.TOMLDecodeError:
            continue
        assert r["emitted"] is not None, f
        assert _same(tomllib.loads(r["emitted"]), expected), (f, r["emitted"])
        compared += 1
    assert compared >= len(files) - 3
