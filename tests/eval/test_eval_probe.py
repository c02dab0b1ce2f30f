"""The evaluators' child processes against Python's own: the command runner of output_matches
against subprocess on the same argument lists (exit status, bytes, timing), and diff_applies
against real git. Driven through the test-only tool eval_probe (helpers.built_program finds it);
every call has a time limit, so a hang fails the test instead of stalling the run."""

import json
import os
import shutil
import subprocess
import time

import pytest

from helpers import built_program, running_with

TOOL = built_program("eval_probe")
pytestmark = pytest.mark.skipif(TOOL is None, reason="eval_probe not built (cmake -DZIRM_BUILD_TESTS=ON)")


def probe(*args, cwd=None, env=None, timeout=60):
    done = subprocess.run([TOOL, *args], capture_output=True, timeout=timeout, cwd=cwd, env=env, check=True)
    return json.loads(done.stdout)


def run(argv, timeout_ms=None, **kw):
    extra = ["--timeout", str(timeout_ms)] if timeout_ms is not None else []
    return probe("run", *extra, "--", *argv, **kw)


ARGVS = [
    ["true"],
    ["false"],
    ["sh", "-c", "printf 'out\\377put'; printf 'err\\n' >&2; exit 3"],
    ["sh", "-c", "kill -9 $$"],
    ["sh", "-c", "head -c 1048576 /dev/urandom | od -An -tx1 | head -c 2000000"],
    ["cat"],
    ["sh", "-c", "printf '\\342\\202'; exit 255"],
]


@pytest.mark.parametrize("argv", ARGVS, ids=lambda a: " ".join(a)[:40])
def test_exit_status_and_bytes_match_subprocess(argv):
    ours = run(argv)
    theirs = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert ours["exit_code"] == (theirs.returncode if theirs.returncode >= 0 else None)
    if "urandom" not in " ".join(argv):
        assert ours["stdout"] == theirs.stdout.decode("utf-8", "replace")
    else:
        assert len(ours["stdout"]) == len(theirs.stdout) == 2000000
    assert ours["stderr"] == theirs.stderr.decode("utf-8", "replace")
    assert not ours["timed_out"]


def test_a_missing_program_is_reported_not_run():
    ours = run(["no-such-program-anywhere"])
    assert ours["exit_code"] is None
    assert ours["stderr"] == "runtime not found: no-such-program-anywhere (No such file or directory (os error 2))"
    with pytest.raises(FileNotFoundError):
        subprocess.run(["no-such-program-anywhere"])


def test_timing_follows_the_child_and_the_limit():
    start = time.monotonic()
    subprocess.run(["sleep", "0.3"], timeout=10)
    python_ms = (time.monotonic() - start) * 1000
    ours = run(["sleep", "0.3"])
    assert ours["exit_code"] == 0
    assert 290 <= ours["elapsed_ms"] <= python_ms + 500

    ours = run(["sleep", "5"], timeout_ms=200)
    assert ours["timed_out"] and ours["exit_code"] is None
    assert 200 <= ours["elapsed_ms"] < 1500


# The two roads of confinement: namespaces of its own, and (forced by the setting, as where the
# kernel refuses namespaces) the subreaper.
ROADS = {"namespace": {}, "subreaper": {"ZIRM_EVAL_NO_NAMESPACES": "1"}}


@pytest.fixture(params=list(ROADS))
def road_env(request):
    return dict(os.environ, **ROADS[request.param])


def test_nothing_the_command_left_behind_survives_it(tmp_path, road_env):
    ours = run(["sh", "-c", "sleep 30 & echo started"], env=road_env)
    assert ours["stdout"] == "started\n" and ours["elapsed_ms"] < 1500
    # A sleeper in a session of its own, holding the pipes, ends with the command: the run neither
    # waits out a grace nor leaves it running.
    word = f"300.{os.getpid()}{time.monotonic_ns() % 100000}"
    script = f"echo before; setsid sh -c 'touch m; exec sleep {word}' & until [ -e m ]; do sleep 0.01; done"
    ours = run(["sh", "-c", script], cwd=tmp_path, env=road_env)
    assert ours["exit_code"] == 0
    assert ours["stdout"] == "before\n"
    assert ours["elapsed_ms"] < 1500
    assert not running_with(word)


def test_only_the_namespace_hides_the_host(tmp_path, road_env):
    """A secret of the caller's environment cannot be read from any process the command can see."""
    env = dict(road_env, ZIRM_TEST_SECRET_TOKEN="hunter2-" + str(os.getpid()))
    script = "echo $$; cat /proc/$PPID/environ; for f in /proc/[0-9]*/environ; do cat $f; done; echo"
    ours = run(["sh", "-c", script], env=env)
    pid, seen = ours["stdout"].split("\n", 1)
    if "ZIRM_EVAL_NO_NAMESPACES" in road_env:
        # The fallback hides no process, and the caller's entry is there to read, unless the caller
        # is root: the command, which keeps no capability, may not read a process that has them.
        assert int(pid) > 2
        assert (env["ZIRM_TEST_SECRET_TOKEN"] in seen) == (os.geteuid() != 0)
    else:
        assert int(pid) == 2 and "ZIRM_TEST_SECRET_TOKEN" not in seen
        assert "ZIRM_EVAL_SANDBOX=1" in seen


def test_no_secret_reaches_the_command(tmp_path):
    env = dict(os.environ, OPENAI_API_KEY="sk-x", GH_TOKEN="t", AWS_PROFILE="p", LC_CTYPE="C.UTF-8", TZ="UTC")
    ours = run(["env"], env=env)
    names = {line.split("=", 1)[0] for line in ours["stdout"].splitlines()}
    assert not names & {"OPENAI_API_KEY", "GH_TOKEN", "AWS_PROFILE"}
    assert {"LC_CTYPE", "TZ", "ZIRM_EVAL_SANDBOX"} <= names


def test_the_command_runs_in_its_directory(tmp_path):
    (tmp_path / "f.txt").write_bytes(b"here")
    assert run(["cat", "f.txt"], cwd=tmp_path)["stdout"] == "here"


def git_apply_check(baseline, diff, scratch):
    """The same check through subprocess: cp -a, git init, git apply --check."""
    copy = scratch / "copy"
    shutil.copytree(baseline, copy, symlinks=True)
    env = {"PATH": os.environ["PATH"], "HOME": str(scratch), "LC_ALL": "C", "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_CONFIG_GLOBAL": "/dev/null"}
    subprocess.run(["git", "init", "-q", "-b", "main"], cwd=copy, env=env, check=True, timeout=60)
    return subprocess.run(["git", "apply", "--check", "--ignore-space-change"], cwd=copy, env=env, input=diff,
                          capture_output=True, timeout=60)


@pytest.mark.parametrize("diff", [
    b"--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n",
    b"--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-three\n+TWO\n",
    b"--- a/missing.txt\n+++ b/missing.txt\n@@ -1 +1 @@\n-x\n+y\n",
    b"--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n",
    b"not a diff at all\n",
], ids=["applies", "mismatch", "missing file", "truncated hunk", "garbage"])
def test_git_apply_check_verdict_and_stderr_match_real_git(tmp_path, diff):
    baseline = tmp_path / "base"
    (baseline / "sub").mkdir(parents=True)
    (baseline / "a.txt").write_bytes(b"one\ntwo\n")
    (baseline / "sub" / "b.txt").write_bytes(b"b\n")
    (tmp_path / "diff").write_bytes(diff)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    ours = probe("diff-applies", str(baseline), str(tmp_path / "diff"), env=env)
    assert list(scratch.iterdir()) == []
    theirs = git_apply_check(baseline, diff, scratch)
    assert ours["passed"] == (theirs.returncode == 0)
    if ours["passed"]:
        assert ours["details"] == "git apply --check accepted the captured diff"
    else:
        stderr = theirs.stderr.decode("utf-8", "replace").strip()
        assert ours["details"] == "git apply --check rejected the captured diff: " + stderr


def test_git_reads_nothing_of_the_baselines_repository(tmp_path):
    """A baseline whose .git names a FIFO in its configuration, or links its attributes to one, would
    keep git waiting for ever; the copy leaves .git out, so the check runs as on a plain tree."""
    baseline = tmp_path / "base"
    (baseline / ".git" / "info").mkdir(parents=True)
    (baseline / "a.txt").write_bytes(b"one\ntwo\n")
    os.mkfifo(tmp_path / "fifo")
    (baseline / ".git" / "config").write_text(f"[include]\n\tpath = {tmp_path}/fifo\n")
    os.symlink(tmp_path / "fifo", baseline / ".git" / "info" / "attributes")
    (tmp_path / "diff").write_bytes(b"--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    ours = probe("diff-applies", str(baseline), str(tmp_path / "diff"), env=dict(os.environ, TMPDIR=str(scratch)),
                 timeout=20)
    assert ours == {"passed": True, "details": "git apply --check accepted the captured diff"}
    assert list(scratch.iterdir()) == []
