"""Configuration reading benchmark: parse + file-road read of a 1 MB and a 10 MB configuration by
the C++ core (build/bench/bench_toml, built by scripts/bench.sh) against Python's tomllib.loads of
the same text, in one run. Goals: at least 10x faster than tomllib at 1 MB, time linear in size
(1 MB vs 10 MB), peak heap at most 8x the text."""
import json
import os
import pathlib
import subprocess
import tempfile
import tomllib

from timing import best_of

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOL = os.environ.get("ZIRM_BENCH_TOML") or str(ROOT / "build" / "bench" / "bench_toml")


def config_text(size):
    """A configuration of about `size` bytes: named profiles and a list of backends, with comments."""
    parts, i = ["# Generated configuration for the benchmark\n\n"], 0
    total = len(parts[0])
    while total < size:
        i += 1
        p = (f"# Profile {i}: a profile the benchmark made\n"
             f"[profiles.p{i:06d}]\n"
             f"description = \"Profile {i} for the benchmark, with a few words of text\"\n"
             f"model = \"model-{i % 7}\"\n"
             f"temperature = 0.{i % 10}5\n"
             f"max_tokens = {1024 + i % 4096}\n"
             f"stream = {'true' if i % 2 else 'false'}\n"
             f"mode = \"{('fast', 'balanced', 'thorough')[i % 3]}\"\n"
             f"tags = [\"alpha\", \"beta\", \"t{i % 100}\"]\n"
             f"ports = [{8000 + i % 1000}, 8080]\n"
             f"limits = {{ requests = {i % 1000}, tokens = {200000 + i} }}\n\n")
        if i % 10 == 0:
            p += (f"[[backends]]\nname = \"backend-{i}\"\nendpoint = \"http://127.0.0.1:{10000 + i % 50000}\"\n"
                  f"kind = \"fast\"\nslots = {1 + i % 8}\n\n")
        parts.append(p)
        total += len(p)
    return "".join(parts)


def main():
    if not os.access(TOOL, os.X_OK):
        print(f"bench_toml: skipped, {TOOL} is not built (cmake -DZIRM_BUILD_BENCH=ON, target bench_toml)")
        return
    sizes = {"1 MB": 1 << 20, "10 MB": 10 << 20}
    with tempfile.TemporaryDirectory() as tmp:
        files, texts = [], {}
        for name, size in sizes.items():
            texts[name] = config_text(size)
            path = pathlib.Path(tmp) / f"config-{size}.toml"
            path.write_text(texts[name], encoding="utf-8")
            files.append(str(path))
        out = subprocess.run([TOOL, *files], check=True, capture_output=True, text=True).stdout
        ours = dict(zip(sizes, (json.loads(line) for line in out.splitlines())))
        for name, text in texts.items():
            py = best_of(3 if name == "1 MB" else 1, lambda: tomllib.loads(text))
            r = ours[name]
            print(f"toml {name:>5} ({r['bytes']} bytes, {r['entries']} entries): parse + file-road read "
                  f"{r['file_road_s'] * 1e3:.1f} ms, tomllib.loads {py * 1e3:.1f} ms: {py / r['file_road_s']:.1f}x "
                  f"faster (goal >= 10x); value road (parse, tree, read) {r['value_road_s'] * 1e3:.1f} ms; "
                  f"peak heap {r['peak_heap_bytes'] / r['bytes']:.2f}x the text (goal <= 8x)")
        small, big = ours["1 MB"], ours["10 MB"]
        per_byte = (big["file_road_s"] / big["bytes"]) / (small["file_road_s"] / small["bytes"])
        print(f"toml linearity: time per byte at 10 MB is {per_byte:.2f}x that at 1 MB (goal about 1x)")


if __name__ == "__main__":
    main()
