"""Backend selection, the command-line override step and the process-wide settings, each in a
process of its own: the test tool config_resolve fills the override slot from its flags and
resolves once per home it is given (the library itself never fills the slot, and the settings are
set once per process)."""
import json
import subprocess

import pytest

from helpers import built_program

TOOL = built_program("config_resolve")
pytestmark = pytest.mark.skipif(TOOL is None, reason="config_resolve not built (cmake -DZIRM_BUILD_TESTS=ON)")

TWO = ('[[backends]]\nname = "a"\nendpoint = "http://a"\nkind = "ollama"\ntiers = ["FAST"]\n'
       '[[backends]]\nname = "b"\nendpoint = "http://b"\nkind = "openai"\n')


def run(tmp_path, config, *flags, env=None, homes=None):
    home = tmp_path / "home"
    (home / ".zirm").mkdir(parents=True, exist_ok=True)
    (home / ".zirm" / "config.toml").write_text(config)
    args = [TOOL, *flags]
    for h in homes or []:
        args += ["--home", str(h)]
    out = subprocess.run(args, cwd=home, capture_output=True, text=True, timeout=60, check=True,
                         env={"HOME": str(home), "PATH": "/usr/bin:/bin", **(env or {})})
    return [json.loads(line) for line in out.stdout.splitlines()]


@pytest.mark.parametrize("flags,env,backends,default_backend", [
    # Field-only, no selector: the openai backend with an endpoint is the selected one.
    (["--backend-model", "m2"], {}, [["a", "http://a", None], ["b", "http://b", "m2"]], None),
    # ZIRM_PROVIDER chooses the target of a field-only edit.
    (["--backend-model", "m2"], {"ZIRM_PROVIDER": "a"}, [["a", "http://a", "m2"], ["b", "http://b", None]], None),
    # A destination without a name: one backend, "cli", pinned as the default.
    (["--backend-url", "http://new"], {}, [["cli", "http://new", None]], "cli"),
    # A destination for a named backend: only it stays, its endpoint replaced.
    (["--backend-name", "a", "--backend-url", "http://moved"], {}, [["a", "http://moved", None]], "a"),
])
def test_overrides_edit_or_create_their_target(tmp_path, flags, env, backends, default_backend):
    [r] = run(tmp_path, TWO, *flags, env=env)
    assert r["error"] is None and r["backends"] == backends and r["default_backend"] == default_backend


@pytest.mark.parametrize("flags,env,starts", [
    (["--backend-model", "m2"], {"ZIRM_PROVIDER": "prov"},
     "config error: --backend-* would apply to the selected backend, but $ZIRM_PROVIDER/default_backend names "
     "`prov`, which matches no configured backend"),
    (["--backend-model-path", "/m.gguf", "--backend-kind", "ollama"], {},
     "config error: --backend-model-path with --backend-kind Ollama is contradictory"),
    (["--backend-model", "   "], {}, "config error: --backend-model is empty"),
    (["--backend-kind", "ollama"], {}, "config error: --backend-* would edit `b` (the currently selected backend)"),
])
def test_override_refusals(tmp_path, flags, env, starts):
    [r] = run(tmp_path, TWO, *flags, env=env)
    assert r["error"].startswith(starts) and r["backends"] == []


def test_without_overrides_zirm_provider_changes_nothing(tmp_path):
    [r] = run(tmp_path, TWO, env={"ZIRM_PROVIDER": "nothing-of-that-name"})
    assert r["error"] is None and [b[0] for b in r["backends"]] == ["a", "b"]


def test_set_once_settings_keep_the_first_offer(tmp_path):
    first, second, third = tmp_path / "h1", tmp_path / "h2", tmp_path / "h3"
    for home, text in ((first, '[network]\nowned_suffixes = []\n[scratch]\ndir = "  "\n'),
                       (second, '[network]\nowned_suffixes = [" Corp.Example ", ".lab", " "]\n[scratch]\n'
                                'dir = "/s"\nbuild_dir = "/b"\n[initiative]\ndefault = "eager"\n'),
                       (third, '[network]\nowned_suffixes = ["other"]\n[scratch]\ndir = "/s2"\n'
                               '[initiative]\ndefault = "patient"\n')):
        (home / ".zirm").mkdir(parents=True)
        (home / ".zirm" / "config.toml").write_text(text)
    rows = run(tmp_path, "", homes=[first, second, third])
    assert [(r["suffixes"], r["scratch"], r["build"], r["initiative"]) for r in rows] == [
        ([], None, None, None),
        ([".corp.example", ".lab"], "/s", "/b", "eager"),
        ([".corp.example", ".lab"], "/s", "/b", "patient"),
    ]
