"""Migration of old initiative labels through Config.load, on files of the configuration directory:
the exact texts written for each example, and the notices that say so."""
import pytest

from zirm_agent._zirm_agent import core

CASES = [
    ("# top\n[tenacity] # head\n# before\ndefault = 'standard' # after\n\n[other]\nx = 1\n",
     '# top\n[initiative] # head\n# before\ndefault = "measured" # after\n\n[other]\nx = 1\n',
     "tenacity.default 'standard' -> initiative.default 'measured'"),
    ('[tenacity.families]\na = "relaxed"\nb = "relentless"\n',
     '[initiative.families]\na = "patient"\nb = "eager"\n',
     "tenacity.families.a 'relaxed' -> initiative.families.a 'patient', "
     "tenacity.families.b 'relentless' -> initiative.families.b 'eager'"),
    ('[tenacity]\ndefault = "standard"\nkeep = 1\n',
     '[tenacity]\nkeep = 1\n\n[initiative]\ndefault = "measured"\n',
     "tenacity.default 'standard' -> initiative.default 'measured'"),
    ('# above\n[tenacity]\ndefault = "relaxed" # old\n\n[initiative]\ndefault = "eager"\n',
     '\n[initiative]\ndefault = "eager"\n\n# above\n # old\n',
     "tenacity.default 'relaxed' -> initiative.default 'patient', kept the existing [initiative] default"),
    ('[tenacity]\ndefault = "Standard"\n', '[initiative]\ndefault = "Standard"\n', ""),
]


@pytest.mark.parametrize("old,new,changes", CASES)
def test_examples(tmp_path, monkeypatch, capsys, old, new, changes):
    monkeypatch.setenv("ZIRM_CONFIG_DIR", str(tmp_path))
    path = tmp_path / "config.toml"
    path.write_text(old)
    try:
        core.Config.load(path)
    except core.ZirmError:
        pass  # `other`, `keep` and an unknown level are the schema's business, not migration's
    assert path.read_text() == new
    assert capsys.readouterr().err == f"zirm: migrated config {path}: {changes}; loaded translated original text\n"


@pytest.mark.parametrize("text", [
    "x = 1\n",
    'tenacity = "standard"\n',
    "[tenacity]\nother = 1\n",
    "initiative = 3\n[tenacity]\ndefault = 'standard'\n",
    "[tenacity]\nfamilies = { a = 'relaxed' }\n[initiative]\nfamilies = 'x'\n",
])
def test_nothing_to_translate_leaves_the_file_and_says_nothing(tmp_path, monkeypatch, capsys, text):
    monkeypatch.setenv("ZIRM_CONFIG_DIR", str(tmp_path))
    path = tmp_path / "config.toml"
    path.write_text(text)
    try:
        core.Config.load(path)
    except core.ZirmError:
        pass
    assert path.read_text() == text and capsys.readouterr().err == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.toml"]
