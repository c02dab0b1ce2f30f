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


def code_text(rng, size):
    """Code-like text of `size` bytes or a little more, with the escapes a reply carries: quotes,
    backslashes, tabs, line feeds and some non-ASCII."""
    pieces = ['def f(x):\n', '\treturn "x\\n" + x\n', "# caf\u00e9 \u2014 na\u00efve\n", "print('ok')\n",
              "    value = {\"a\": [1, 2, 3]}\n"]
    parts, total = [], 0
    while total < size:
        piece = rng.choice(pieces)
        parts.append(piece)
        total += len(piece.encode())
    return "".join(parts)


def bench_task_reply(sizes=(1, 4, 16, 64)):
    """to_json and from_json of replies whose content is 1, 4, 16 and 64 MB, against json.dumps and
    json.loads of the same record, and the time per byte of each size against the first's."""
    rng = random.Random(7)
    first = None
    for mb in sizes:
        content = code_text(rng, mb << 20)
        reply = acp_worker.TaskReply("model-x", content, content[: 1 << 16], True, "whole_files")
        record = {"model_id": "model-x", "content": content, "diff": content[: 1 << 16], "empty_diff": False,
                  "diff_applied": True, "emission_shape": "whole_files"}
        text = reply.to_json()
        # The peers write the same text (non-ASCII as it is, no spaces) and read the same record.
        assert json.dumps(record, ensure_ascii=False, separators=(",", ":")) == text
        assert json.loads(text) == record
        assert acp_worker.TaskReply.from_json(text).to_json() == text
        size = len(text.encode())
        runs = 30 if mb <= 4 else 10 if mb <= 16 else 5
        write, dumps, read, loads = best_of_each(
            runs, lambda: reply.to_json(), lambda: json.dumps(record, ensure_ascii=False, separators=(",", ":")),
            lambda: acp_worker.TaskReply.from_json(text), lambda: json.loads(text))
        per_byte = read / size
        first = first or per_byte
        print(f"TaskReply: {size / 1e6:6.2f} MB of JSON")
        print(f"  to_json    zirm {write * 1e3:8.2f} ms   json.dumps {dumps * 1e3:8.2f} ms   zirm is {dumps / write:4.1f}x "
              f"faster (goal >= 2x)")
        print(f"  from_json  zirm {read * 1e3:8.2f} ms   json.loads {loads * 1e3:8.2f} ms   zirm is {loads / read:4.1f}x "
              f"faster (goal >= 2x); {per_byte * 1e9:.2f} ns a byte, {per_byte / first:4.2f}x the first size's")
        del reply, record, text, content


if __name__ == "__main__":
    bench_capture_diff()
    if "--diff-only" not in __import__("sys").argv:
        bench_task_reply()
