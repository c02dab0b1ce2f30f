"""Loading large configurations: core.Config.load of a configuration with every section, of 1, 4, 16
and 64 MB (bench_config.py's document, its repeated sections repeated further), and its TOML layer
(our parse, and parse with the configuration read, in build/bench/bench_toml_peer, built by
scripts/bench.sh) against toml++'s parse of the same files, each parser in its own process, the
runs alternated. Goals: the time per byte of each size about that of the first (linear), and the
TOML layer at least 2x faster than toml++ at 16 MB."""
import json
import os
import pathlib
import subprocess
import tempfile
import time

from bench_config import config_text
from zirm_agent._zirm_agent import core

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = os.environ.get("ZIRM_BENCH_TOML_PEER") or str(ROOT / "build" / "bench" / "bench_toml_peer")
SIZES_MB = (1, 4, 16, 64)


def load_time(path, runs):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        core.Config.load(str(path))
        best = min(best, time.perf_counter() - t0)
    return best


def peer_runs(paths, rounds=3):
    """The best of `rounds` alternated runs of our parser and toml++ over all the files."""
    best = {}
    for _ in range(rounds):
        for flag in ([], ["--tomlpp"]):
            out = subprocess.run([TOOL, *flag, *map(str, paths)], check=True, capture_output=True, text=True)
            for line in out.stdout.splitlines():
                r = json.loads(line)
                key = (r["path"], r["parser"])
                if key in best:
                    assert {k: r[k] for k in ("tables", "arrays", "scalars")} == \
                        {k: best[key][k] for k in ("tables", "arrays", "scalars")}
                    for k in ("parse_s", "parse_read_s"):
                        r[k] = min(r[k], best[key][k])
                best[key] = r
    return best


def main():
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for mb in SIZES_MB:
            path = pathlib.Path(tmp) / f"config-{mb}mb.toml"
            path.write_text(config_text(mb << 20), encoding="utf-8")
            paths.append(path)
        first = None
        for mb, path in zip(SIZES_MB, paths):
            size = path.stat().st_size
            took = load_time(path, 5 if mb <= 16 else 3)
            per_byte = took / size
            first = first or per_byte
            print(f"Config.load {size / 1e6:6.2f} MB: {took * 1e3:8.1f} ms, {per_byte * 1e9:5.2f} ns a byte, "
                  f"{per_byte / first:4.2f}x the first size's (goal about 1x)")
        if not os.access(TOOL, os.X_OK):
            print(f"toml layer: skipped, {TOOL} is not built (cmake -DZIRM_BUILD_BENCH=ON, target bench_toml_peer)")
            return
        best = peer_runs(paths)
        for mb, path in zip(SIZES_MB, paths):
            ours, theirs = best[(str(path), "zirm")], best[(str(path), "toml++")]
            assert {k: ours[k] for k in ("tables", "arrays", "scalars")} == \
                {k: theirs[k] for k in ("tables", "arrays", "scalars")}, "the parsers read the document otherwise"
            goal = " (goal >= 2x)" if mb == 16 else ""
            print(f"toml layer {ours['bytes'] / 1e6:6.2f} MB: parse {ours['parse_s'] * 1e3:7.1f} ms, parse and read "
                  f"{ours['parse_read_s'] * 1e3:7.1f} ms; toml++ parse {theirs['parse_s'] * 1e3:7.1f} ms: "
                  f"{theirs['parse_s'] / ours['parse_s']:4.1f}x and {theirs['parse_s'] / ours['parse_read_s']:4.1f}x "
                  f"faster{goal}")


if __name__ == "__main__":
    main()
