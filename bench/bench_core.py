"""Configuration loading benchmark, in one run:

1. Config.load of a 1 MB configuration of every section against tomllib.loads of the same text
   (goal: at least 10x faster);
2. Config.resolve with backend drop-ins, 50 to 400 files, against Config.resolve of one global
   file holding the same backends (goal: linear in the number of files, and 200 drop-ins within
   2x of the one file).
"""
import os
import pathlib
import sys
import tempfile
import tomllib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_config import config_text  # noqa: E402
from timing import best_of  # noqa: E402

from zirm_agent._zirm_agent import core  # noqa: E402


def backend(i):
    return f'endpoint = "http://gpu-{i}.lab:8000"\nmodel = "model-{i}"\ntiers = ["FAST", "REVIEW"]\nkind = "openai"\n'


def resolve_in(home):
    os.environ["HOME"] = str(home)
    os.environ.pop("ZIRM_CONFIG_DIR", None)
    os.environ.pop("ZIRM_CONFIG", None)
    os.chdir(home)
    c = core.Config.resolve()
    return c


def main():
    text = config_text(1 << 20)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "zirm.toml"
        path.write_text(text, encoding="utf-8")
        assert len(core.Config.load(path).backends) > 100
        ours = best_of(10, lambda: core.Config.load(path))
        theirs = best_of(5, lambda: tomllib.loads(text))
        print(f"Config.load 1 MB: {ours * 1e3:.2f} ms; tomllib.loads {theirs * 1e3:.2f} ms; "
              f"{theirs / ours:.1f}x (goal >= 10x)")

        times = {}
        for n in (50, 100, 200, 400):
            home = pathlib.Path(tmp) / f"drop-{n}"
            (home / ".zirm" / "backends").mkdir(parents=True)
            # An empty global file: no backend configured, so the built-in one does not stand in.
            (home / ".zirm" / "config.toml").write_text("")
            for i in range(n):
                (home / ".zirm" / "backends" / f"b{i:04}.toml").write_text(backend(i))
            assert len(resolve_in(home).backends) == n
            times[n] = best_of(10, lambda: resolve_in(home))
        one = pathlib.Path(tmp) / "one"
        (one / ".zirm").mkdir(parents=True)
        (one / ".zirm" / "config.toml").write_text(
            "".join(f'[[backends]]\nname = "b{i:04}"\n' + backend(i) for i in range(200)))
        assert len(resolve_in(one).backends) == 200
        single = best_of(10, lambda: resolve_in(one))
        per = {n: t / n * 1e6 for n, t in times.items()}
        print("Config.resolve with backend drop-ins: " +
              ", ".join(f"{n}: {t * 1e3:.2f} ms ({per[n]:.1f} us/file)" for n, t in times.items()))
        print(f"  linearity: 400 files / 50 files per-file cost {per[400] / per[50]:.2f} (1.0 is linear)")
        print(f"  200 drop-ins {times[200] * 1e3:.2f} ms vs one file of the same backends {single * 1e3:.2f} ms: "
              f"{times[200] / single:.2f}x (goal <= 2x)")


if __name__ == "__main__":
    main()
