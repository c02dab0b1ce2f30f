"""ACP worker benchmarks: capture_diff against a bare `git diff` run through subprocess.run on a
repository of 10,000 files (with tracked changes only, where both show the same diff, and with
untracked files as well, which only the capture shows), and TaskReply.to_json / from_json with
1 MB of content against json.dumps / json.loads of the same record. Every result is checked
against its peer's before it is timed. The repository is made once under build/bench-acp and kept
for later runs."""
import json
import os
import random
import shutil
import subprocess
import time

from timing import best_of
from zirm_agent._zirm_agent import acp_worker

HERE = os.path.dirname(os.path.abspath(__file__))
SCRATCH = os.path.join(os.path.dirname(HERE), "build", "bench-acp")  # on disk, not a tmpfs
GIT = shutil.which("git")
DIFF = ["diff", "--no-color", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"]
FILES = 10_000


def best_of_each(runs, *fns):
    """The fastest of `runs` timed calls of each of `fns`, the calls taken in turn so that a busy
    spell of the machine falls on all of them alike; in seconds."""
    best = [float("inf")] * len(fns)
    for _ in range(runs):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def git(ws, *args):
    done = subprocess.run([GIT, "-c", "user.name=b", "-c", "user.email=b@b", *args], cwd=ws, capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def make_repository(ws):
    """10,000 files of about 2 KB in 100 directories, committed; 50 of them changed afterwards."""
    marker = os.path.join(ws, ".git", "bench-ready")
    if os.path.exists(marker):
        return
    shutil.rmtree(ws, ignore_errors=True)
    rng = random.Random(19)
    for i in range(FILES):
        path = os.path.join(ws, f"pkg{i % 100}", f"mod{i}.py")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("".join(f"value_{i}_{n} = {rng.randrange(10**9)}\n" for n in range(80)))
    git(ws, "init", "-q")
    git(ws, "add", "-A")
    git(ws, "commit", "-qm", "base")
    for i in rng.sample(range(FILES), 50):
        path = os.path.join(ws, f"pkg{i % 100}", f"mod{i}.py")
        with open(path, "a") as f:
            f.write(f"changed_{i} = True\n")
    git(ws, "status", "--porcelain")  # refreshes the index, as a user's would be
    open(marker, "w").close()


def bench_capture_diff(runs=40):
    ws = os.path.join(SCRATCH, "repo")
    make_repository(ws)
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "LANG": "C", "GIT_CONFIG_GLOBAL": "/dev/null",
           "GIT_CONFIG_SYSTEM": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1"}

    def bare():
        done = subprocess.run([GIT, *DIFF], cwd=ws, capture_output=True, env=env)
        assert done.returncode == 0, done.stderr
        return done.stdout

    untracked = [os.path.join(ws, "new", f"added{i}.py") for i in range(20)]
    for path in untracked:
        if os.path.exists(path):
            os.remove(path)
    print(f"capture_diff: a repository of {FILES} files, 50 of them changed")
    expected = bare().decode()
    assert acp_worker.capture_diff(ws) == expected and expected.count("diff --git") == 50
    def listing_then_bare():
        # The capture must list the filter drivers before its diff may run: this is its floor.
        subprocess.run([GIT, "config", "-z", "--get-regexp", r"^filter\."], cwd=ws, capture_output=True, env=env)
        return bare()

    mine, theirs, floor = best_of_each(runs, lambda: acp_worker.capture_diff(ws), bare, listing_then_bare)
    print(f"  tracked changes only")
    print(f"    zirm capture_diff      {mine * 1e3:8.1f} ms")
    print(f"    git diff (subprocess)  {theirs * 1e3:8.1f} ms   zirm takes {mine / theirs:4.2f}x its time (goal <= 1.1x)")
    print(f"    git config, git diff   {floor * 1e3:8.1f} ms   {floor / theirs:4.2f}x: the filter-driver listing "
          f"that must come first")

    os.makedirs(os.path.dirname(untracked[0]), exist_ok=True)
    for n, path in enumerate(untracked):
        with open(path, "w") as f:
            f.write(f"added = {n}\n")
    try:
        got = acp_worker.capture_diff(ws)
        assert got.count("diff --git") == 70 and got.count("new file mode") == 20
        mine, = best_of_each(runs // 4, lambda: acp_worker.capture_diff(ws))
        print(f"  with 20 untracked files as well (shown as new files; a bare git diff leaves them out)")
        print(f"    zirm capture_diff      {mine * 1e3:8.1f} ms   {mine / theirs:4.2f}x the bare git diff above")
    finally:
        for path in untracked:
            os.remove(path)


def bench_task_reply(runs=30):
    rng = random.Random(7)
    # Code-like text with the escapes a reply carries: quotes, backslashes, tabs, line feeds and
    # some non-ASCII.
    pieces = ['def f(x):\n', '\treturn "x\\n" + x\n', "# caf\u00e9 \u2014 na\u00efve\n", "print('ok')\n",
              "    value = {\"a\": [1, 2, 3]}\n"]
    content = ""
    while len(content.encode()) < 1 << 20:
        content += rng.choice(pieces)
    reply = acp_worker.TaskReply("model-x", content, content[: 1 << 16], True, "whole_files")
    record = {"model_id": "model-x", "content": content, "diff": content[: 1 << 16], "empty_diff": False,
              "diff_applied": True, "emission_shape": "whole_files"}
    text = reply.to_json()
    # The peers write the same text (non-ASCII as it is, no spaces) and read the same record.
    assert json.dumps(record, ensure_ascii=False, separators=(",", ":")) == text
    assert json.loads(text) == record
    assert acp_worker.TaskReply.from_json(text).to_json() == text
    print(f"TaskReply: {len(text.encode()) / 1e6:.2f} MB of JSON")
    for label, mine, theirs in (
            ("to_json ", lambda: reply.to_json(),
             lambda: json.dumps(record, ensure_ascii=False, separators=(",", ":"))),
            ("from_json", lambda: acp_worker.TaskReply.from_json(text), lambda: json.loads(text))):
        a, b = best_of(runs, mine), best_of(runs, theirs)
        peer = "json.dumps" if label.startswith("to") else "json.loads"
        print(f"  {label}  zirm {a * 1e3:7.2f} ms   {peer} {b * 1e3:7.2f} ms   zirm is {b / a:4.1f}x faster "
              f"(goal >= 2x)")


if __name__ == "__main__":
    bench_capture_diff()
    if "--diff-only" not in __import__("sys").argv:
        bench_task_reply()
