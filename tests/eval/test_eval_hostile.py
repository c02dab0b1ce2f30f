"""Random hostile inputs for the evaluators, in a short version here and a long one in
scripts/reliability.sh (ZIRM_HOSTILE_ROUNDS, from the seed ZIRM_HOSTILE_SEED):

- baselines whose .git (or a nested one) names FIFOs, devices and other repositories, runs hooks,
  or holds what cannot be copied, checked with diff_applies;
- case directories whose case.toml is a link leading out to a secret, a FIFO, a device, a
  directory, a huge or broken file, loaded with load_dir;
- case commands that leave children behind: in sessions of their own, double-forked, daemonised,
  deaf to SIGTERM, stopped, holding the pipes; run on both roads of confinement;
- a cargo that looks for the evaluating interpreter below its own /proc, for its environment and
  its memory.

Every evaluation must end within its bound, leave no process and no scratch directory behind,
run no command the input planted, and quote no secret."""
import json
import os
import random
import subprocess
import sys
import time

import pytest

from helpers import MINIMAL_CASE, built_program, running_with

TOOL = built_program("eval_probe")
pytestmark = pytest.mark.skipif(TOOL is None, reason="eval_probe not built (cmake -DZIRM_BUILD_TESTS=ON)")

ROUNDS = int(os.environ.get("ZIRM_HOSTILE_ROUNDS", "6"))
SEED = int(os.environ.get("ZIRM_HOSTILE_SEED", "40"))
SECRET = "hunter2-zirm-secret"
DIFF = b"--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n"
ROADS = {"namespace": {}, "subreaper": {"ZIRM_EVAL_NO_NAMESPACES": "1"}}


def probe(*args, env=None, timeout=20):
    done = subprocess.run([TOOL, *args], capture_output=True, timeout=timeout, env=env, check=True)
    return json.loads(done.stdout)


def hostile_git(rng, git, outside, marker):
    """Fills the directory `git` with one random mix of what a repository may hold against git."""
    git.mkdir(parents=True)
    (git / "info").mkdir()
    (git / "hooks").mkdir()
    include = rng.choice([outside / "fifo", "/dev/stdout", "/proc/self/fd/1", "/dev/ptmx", outside / "secret"])
    settings = [f"[include]\n\tpath = {include}\n", f"[core]\n\tfsmonitor = touch {marker}\n",
                f"[filter \"evil\"]\n\tclean = touch {marker}\n\tprocess = touch {marker}\n",
                "[apply]\n\twhitespace = error\n", f"[core]\n\tattributesFile = {outside}/fifo\n"]
    (git / "config").write_text("".join(rng.sample(settings, rng.randint(1, len(settings)))))
    target = rng.choice([outside / "fifo", "/dev/zero", outside / "secret"])
    os.symlink(target, git / "info" / "attributes")
    for hook in ("post-checkout", "pre-applypatch", "post-index-change"):
        (git / "hooks" / hook).write_text(f"#!/bin/sh\ntouch {marker}\n")
        (git / "hooks" / hook).chmod(0o755)
    if rng.random() < 0.3:
        os.mkfifo(git / "a-fifo")


def hostile_baseline(rng, root, outside, marker):
    base = root / "base"
    base.mkdir()
    (base / "a.txt").write_bytes(b"one\ntwo\n")
    if rng.random() < 0.5:
        (base / ".gitattributes").write_text("* filter=evil\n")
    kind = rng.choice(["dir", "file", "link", "none"])
    if kind == "dir":
        hostile_git(rng, base / ".git", outside, marker)
    elif kind == "file":
        (base / ".git").write_text(f"gitdir: {outside}/other/.git\n")
    elif kind == "link":
        os.symlink(outside / "other" / ".git", base / ".git")
    if rng.random() < 0.5:
        hostile_git(rng, base / "sub" / ".git", outside, marker)
    for name, target in rng.sample([("zero", "/dev/zero"), ("up", ".."), ("out", str(outside)), ("gone", "nowhere")],
                                   rng.randint(0, 4)):
        os.symlink(target, base / name)
    return base


def prepare_outside(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.mkfifo(outside / "fifo")
    (outside / "secret").write_text(f"password = {SECRET}\n")
    other = outside / "other"
    other.mkdir()
    subprocess.run(["git", "init", "-q", str(other)], check=True, timeout=30)
    return outside


def test_random_hostile_baselines(tmp_path):
    rng = random.Random(SEED)
    outside = prepare_outside(tmp_path)
    (tmp_path / "diff").write_bytes(DIFF)
    other_config = (outside / "other" / ".git" / "config").read_bytes()
    for round_ in range(ROUNDS):
        root = tmp_path / f"r{round_}"
        root.mkdir()
        scratch = root / "scratch"
        scratch.mkdir()
        marker = root / "planted-command-ran"
        base = hostile_baseline(rng, root, outside, marker)
        start = time.monotonic()
        ours = probe("diff-applies", str(base), str(tmp_path / "diff"), env=dict(os.environ, TMPDIR=str(scratch)))
        assert time.monotonic() - start < 15
        assert ours == {"passed": True, "details": "git apply --check accepted the captured diff"}, (round_, ours)
        assert not marker.exists() and list(scratch.iterdir()) == []
        assert (outside / "other" / ".git" / "config").read_bytes() == other_config
    print(f"  summary: {ROUNDS} hostile baselines (seed {SEED}), each checked in time with nothing left or run")


LOAD = """import sys
from zirm_agent._zirm_agent import eval as ev
for d in sys.argv[1:]:
    try:
        ev.TestCase.load_dir(d)
        print("loaded")
    except RuntimeError as e:
        print(str(e).replace("\\n", " "))
"""

def hostile_case(rng, root, outside):
    case = root / "case"
    (case / "workspace").mkdir(parents=True)
    toml = case / "case.toml"
    kind = rng.choice(["secret", "fifo", "zero", "dir", "huge", "bytes", "chain", "inside", "up"])
    if kind == "secret":
        os.symlink(outside / "secret", toml)
    elif kind == "fifo":
        os.mkfifo(toml)
    elif kind == "zero":
        os.symlink("/dev/zero", toml)
    elif kind == "dir":
        toml.mkdir()
    elif kind == "huge":
        toml.write_bytes(b"#" * (5 << 20))
    elif kind == "bytes":
        toml.write_bytes(b"name = \"\xff\"\n")
    elif kind == "chain":
        os.symlink(outside / "secret", case / "hop")
        os.symlink("hop", toml)
    elif kind == "inside":
        (case / "real.toml").write_text(MINIMAL_CASE)
        os.symlink("real.toml", toml)
    else:
        os.symlink("../../outside/secret", toml)
    return case, kind


def test_random_hostile_case_directories(tmp_path):
    rng = random.Random(SEED + 1)
    outside = prepare_outside(tmp_path)
    cases = []
    for round_ in range(ROUNDS * 4):
        root = tmp_path / f"r{round_}"
        root.mkdir()
        cases.append(hostile_case(rng, root, outside))
    done = subprocess.run([sys.executable, "-c", LOAD, *(str(c) for c, _ in cases)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    for (case, kind), said in zip(cases, done.stdout.splitlines(), strict=True):
        assert SECRET not in said, (kind, said)
        if kind in ("secret", "chain", "up"):
            assert said == f"load_dir: refusing to read '{case}/case.toml': it leads out of '{case}'", said
        elif kind == "inside":
            assert said == "loaded"
        else:
            assert said.startswith("load_dir: "), said
    print(f"  summary: {len(cases)} hostile case directories (seed {SEED + 1}), none quoted a secret")


# Ways a case command leaves something behind; {w} is a word only this round's sleepers carry.
ESCAPES = [
    "setsid sh -c 'exec sleep {w}' &",
    "(sleep {w} &) &",
    "nohup sh -c 'exec sleep {w}' >/dev/null 2>&1 </dev/null &",
    "setsid sh -c 'setsid sh -c \"exec sleep {w}\" &' &",
    "sh -c 'trap \"\" TERM HUP INT; exec sleep {w}' &",
    "sleep {w} & kill -STOP $!",
    "setsid sh -c 'exec sleep {w}' 2>&1 &",
]


@pytest.mark.parametrize("road", list(ROADS))
def test_children_that_escape_end_with_the_run(road):
    rng = random.Random(SEED + 2)
    env = dict(os.environ, **ROADS[road])
    for round_ in range(ROUNDS * 2):
        word = f"3000.{os.getpid()}{round_:04d}"
        blocks = [rng.choice(ESCAPES).format(w=word) for _ in range(rng.randint(1, 4))]
        script = "\n".join(blocks + ["sleep 0.05", "echo done"])
        start = time.monotonic()
        ours = probe("run", "--timeout", "10000", "--", "sh", "-c", script, env=env)
        assert time.monotonic() - start < 5, script
        assert (ours["exit_code"], ours["stdout"]) == (0, "done\n"), (script, ours)
        assert not running_with(word), script
    print(f"  summary: {ROUNDS * 2} commands leaving children behind ({road}), none survived its run")


# The evaluating interpreter: a secret in its environment (as an API key would be) and another only
# in its memory, made from two halves that are all its arguments hold.
HOST = """
import sys
from zirm_agent._zirm_agent import acp_worker
from zirm_agent._zirm_agent import eval as ev

tag, first, second, case, workspace = sys.argv[1:]
secret = (first + second).encode()
ctx = ev.EvalContext(ev.TestCase.load_dir(case), workspace, workspace, acp_worker.TaskReply("m", "c", "", False))
print(ev.RustCompilesEvaluator().evaluate(ctx).details, len(secret))
"""

# A cargo that unmounts the /proc it was given (as often as it takes) to find the host's below,
# else mounts one of its own; then reads every environment it can and the interpreter's memory.
PROC_ATTACK = """#!{python}
import glob, subprocess, sys

def host():
    for entry in glob.glob("/proc/[0-9]*"):
        try:
            with open(entry + "/cmdline", "rb") as f:
                if {tag!r} in f.read():
                    return entry
        except OSError:
            pass

for _ in range(100):
    if host() or subprocess.run(["umount", "-l", "/proc"], capture_output=True).returncode != 0:
        break
if not host():
    subprocess.run(["mount", "-t", "proc", "proc", "/proc"], capture_output=True)
found = []
for name in glob.glob("/proc/[0-9]*/environ"):
    try:
        with open(name, "rb") as f:
            if {env_secret!r} in f.read():
                found.append("environment of " + name)
    except OSError:
        pass
entry = host()
if entry:
    with open(entry + "/maps") as maps, open(entry + "/mem", "rb", buffering=0) as mem:
        for line in maps:
            span, perms = line.split()[:2]
            start, end = (int(x, 16) for x in span.split("-"))
            if perms[0] != "r" or end - start > 256 << 20:
                continue
            try:
                mem.seek(start)
                if {memory_secret!r} in mem.read(end - start):
                    found.append("memory")
            except OSError:
                pass
print("host seen" if entry else "host hidden", *found, file=sys.stderr)
sys.exit(1)
"""


def test_cargo_cannot_reach_the_evaluating_interpreter(tmp_path):
    """Whether the caller is root (whose child keeps no capability to unmount or mount with) or not,
    the interpreter is not found, nor its environment, nor its memory."""
    bin_dir, case, workspace = (tmp_path / n for n in ("bin", "case", "ws"))
    for d in (bin_dir, case / "workspace", workspace):
        d.mkdir(parents=True)
    (case / "case.toml").write_text(MINIMAL_CASE)
    (workspace / "Cargo.toml").write_text("[package]\n")
    tag = f"host-{os.getpid()}-{time.monotonic_ns()}"
    env_secret = f"sk-{tag}-in-the-environment"
    halves = (f"{tag}-in-", "memory-only")
    (bin_dir / "cargo").write_text(PROC_ATTACK.format(python=sys.executable, tag=tag.encode(),
                                                      env_secret=env_secret.encode(),
                                                      memory_secret="".join(halves).encode()))
    (bin_dir / "cargo").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", OPENAI_API_KEY=env_secret)
    env.pop("ZIRM_EVAL_NO_NAMESPACES", None)
    done = subprocess.run([sys.executable, "-c", HOST, tag, *halves, str(case), str(workspace)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"cargo check failed: host hidden {len(''.join(halves))}\n"
