"""Random hostile inputs for the evaluators, in a short version here and a long one in
scripts/reliability.sh (ZIRM_HOSTILE_ROUNDS, from the seed ZIRM_HOSTILE_SEED):

- baselines whose .git (or a nested one) names FIFOs, devices and other repositories, runs hooks,
  or holds what cannot be copied, checked with diff_applies;
- case directories whose case.toml is a link leading out to a secret, a FIFO, a device, a
  directory, a huge or broken file, loaded with load_dir;
- case commands that leave children behind: in sessions of their own, double-forked, daemonised,
  deaf to SIGTERM, stopped, holding the pipes; run on both roads of confinement.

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
