"""Evaluator child-process benchmarks, through the test-only tool eval_probe (built with the unit
tests; $ZIRM_BUILD_DIR, else build/tests): spawning and waiting for `true` as output_matches runs a
case command (confined in namespaces of its own, and again on the subreaper road that serves
where namespaces are refused, to show what the namespaces cost) against subprocess.run(["true"]);
16 MiB of standard output against subprocess.run(capture_output=True); and diff_applies on a
1,000-file baseline against the same cp -a + git init + git apply --check through subprocess. The
tool repeats its work in one process and reports the total, so its own start-up is not counted.
Each figure is the best of a few rounds, the two sides taken in turn; every result is checked
against its peer's first."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZIRM_BUILD_DIR") or os.path.join(os.path.dirname(HERE), "build", "tests")
TOOL = os.path.join(BUILD, "eval_probe")
ROUNDS = 5


SUBREAPER = dict(os.environ, ZIRM_EVAL_NO_NAMESPACES="1")


def probe(*args, env=None):
    return json.loads(subprocess.run([TOOL, *args], capture_output=True, check=True, env=env).stdout)


def ours(repeat, *args, env=None):
    """Seconds per run of the tool's work."""
    return probe("--repeat", str(repeat), "--brief", *args, env=env)["total_ns"] / 1e9 / repeat


def theirs(repeat, fn):
    t0 = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - t0) / repeat


def compare(name, goal, repeat, our_args, their_fn, env=None):
    best_ours = best_theirs = float("inf")
    for _ in range(ROUNDS):
        best_ours = min(best_ours, ours(repeat, *our_args, env=env))
        best_theirs = min(best_theirs, theirs(repeat, their_fn))
    ratio = best_ours / best_theirs
    verdict = "ok" if ratio <= goal else "MISSED"
    print(f"{name}: ours {best_ours * 1e3:.3f} ms, python {best_theirs * 1e3:.3f} ms, "
          f"ratio {ratio:.2f} (goal <= {goal}) {verdict}")


def make_baseline(root, files=1000):
    for i in range(files):
        d = os.path.join(root, f"dir{i % 20:02d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"file{i:04d}.txt"), "w") as f:
            f.write("".join(f"line {j} of file {i}\n" for j in range(20)))


def git_peer(baseline, diff):
    scratch = tempfile.mkdtemp()
    try:
        subprocess.run(["cp", "-a", baseline + "/.", scratch], check=True)
        subprocess.run(["git", "init", "-q", "-b", "main"], cwd=scratch, check=True, capture_output=True)
        done = subprocess.run(["git", "apply", "--check", "--ignore-space-change"], cwd=scratch, input=diff,
                              capture_output=True)
        return done.returncode == 0
    finally:
        shutil.rmtree(scratch)


def main():
    if not os.access(TOOL, os.X_OK):
        sys.exit(f"{TOOL} is missing: build the unit tests first (scripts/test.sh)")
    assert probe("run", "--", "true")["exit_code"] == 0
    compare("spawn and wait `true`", 1.5, 200, ["run", "--", "true"], lambda: subprocess.run(["true"]))
    compare("spawn and wait `true`, subreaper road", 1.5, 200, ["run", "--", "true"],
            lambda: subprocess.run(["true"]), env=SUBREAPER)

    big = ["head", "-c", str(16 << 20), "/dev/zero"]
    got = probe("--brief", "run", "--", *big)
    assert got["stdout_bytes"] == 16 << 20 and not got["stdout_truncated"]
    assert len(subprocess.run(big, capture_output=True).stdout) == 16 << 20
    compare("16 MiB of stdout", 1.0, 10, ["run", "--", *big], lambda: subprocess.run(big, capture_output=True))

    with tempfile.TemporaryDirectory() as work:
        baseline = os.path.join(work, "base")
        make_baseline(baseline)
        diff = (b"--- a/dir07/file0007.txt\n+++ b/dir07/file0007.txt\n@@ -1,3 +1,3 @@\n line 0 of file 7\n"
                b"-line 1 of file 7\n+LINE 1\n line 2 of file 7\n")
        diff_path = os.path.join(work, "diff")
        with open(diff_path, "wb") as f:
            f.write(diff)
        assert probe("diff-applies", baseline, diff_path)["passed"] and git_peer(baseline, diff)
        compare("diff_applies, 1,000-file baseline", 1.2, 5, ["diff-applies", baseline, diff_path],
                lambda: git_peer(baseline, diff))


if __name__ == "__main__":
    main()
