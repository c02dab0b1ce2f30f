"""Migration over the toml-test valid corpus: a file without old labels is left byte for byte; a
file given an old [tenacity] table keeps every byte of its own and gains only the translated
table, and tomllib and tomlkit read the migrated text to the original values plus that change."""
import os
import pathlib
import tomllib

import pytest
import tomlkit

from zirm_agent._zirm_agent import core


def _corpus():
    base = pathlib.Path("/usr/share/gocode/src")
    if base.is_dir():
        for tests in sorted(base.glob("**/toml-test/tests")):
            if (tests / "valid").is_dir():
                return tests / "valid"
    return None


CORPUS = _corpus()
pytestmark = pytest.mark.skipif(CORPUS is None, reason="toml-test corpus not installed "
                                "(apt-get install golang-github-burntsushi-toml-dev)")

OLD = "\n[tenacity]\ndefault = 'standard' # was\n"
NEW = '\n[initiative]\ndefault = "measured" # was\n'


def same(a, b):
    """Equality in which NaN equals NaN and key order counts."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a:
        return b != b
    return type(a) is type(b) and a == b


def corpus_files():
    out = []
    for path in sorted(CORPUS.rglob("*.toml")) if CORPUS else []:
        raw = path.read_bytes()
        try:
            values = tomllib.loads(raw.decode())
        except (UnicodeDecodeError, tomllib.TOMLDecodeError):
            continue
        out.append((path, raw, values))
    return out


def load(path):
    try:
        core.Config.load(path)
    except core.ZirmError:
        pass  # the corpus is no configuration; what matters is what became of the file


def test_the_corpus_without_old_labels_stays_byte_identical(tmp_path, monkeypatch):
    monkeypatch.setenv("ZIRM_CONFIG_DIR", str(tmp_path))
    files = corpus_files()
    assert len(files) > 50
    for src, raw, _ in files:
        target = tmp_path / "config.toml"
        target.write_bytes(raw)
        load(target)
        assert target.read_bytes() == raw, src
        assert sorted(os.listdir(tmp_path)) == ["config.toml"], src


def test_the_corpus_with_old_labels_gains_only_the_translation(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("ZIRM_CONFIG_DIR", str(tmp_path))
    checked = 0
    for src, raw, values in corpus_files():
        text = raw.decode()
        if "tenacity" in values or "initiative" in values or text.endswith("\\") or not text.endswith("\n"):
            continue
        try:
            tomllib.loads(text + OLD)
        except tomllib.TOMLDecodeError:
            continue  # a [tenacity] header cannot follow this text (an array of tables would swallow it)
        target = tmp_path / "config.toml"
        target.write_text(text + OLD)
        load(target)
        migrated = target.read_bytes().decode()
        assert migrated == text + NEW, src
        want = dict(values, initiative={"default": "measured"})
        assert same(tomllib.loads(migrated), want), src
        assert same(tomlkit.loads(migrated).unwrap(), want), src
        checked += 1
    assert checked > 50
    capsys.readouterr()
