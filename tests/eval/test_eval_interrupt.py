"""Ctrl-C while an evaluator or capture_diff waits for its child: a real SIGINT is sent to a child
interpreter once the child program (a stand-in for cargo or git on PATH) has started; the interpreter
must raise KeyboardInterrupt within a couple of seconds, and leave no process and no scratch
directory behind. A SIGTERM, which ends the interpreter at once, must leave no process behind
either."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import MINIMAL_CASE, running_with

SCRIPT = textwrap.dedent("""
    import signal
    import sys
    # A test run started in the background of a non-interactive shell inherits SIGINT ignored, and
    # the interpreter then installs no handler of its own: Ctrl-C must be what it is at a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from zirm_agent._zirm_agent import acp_worker
    from zirm_agent._zirm_agent import eval as ev

    what, case_dir, workspace = sys.argv[1:]
    diff = "--- a/a.txt\\n+++ b/a.txt\\n@@ -1 +1 @@\\n-a\\n+b\\n"
    try:
        if what == "capture_diff":
            acp_worker.capture_diff(workspace)
        else:
            ctx = ev.EvalContext(ev.TestCase.load_dir(case_dir), workspace, workspace,
                                 acp_worker.TaskReply("m", "c", diff, False))
            getattr(ev, what)().evaluate(ctx)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
""")


ROADS = {"namespace": {}, "subreaper": {"ZIRM_EVAL_NO_NAMESPACES": "1"}}


# capture_diff's git is not confined: the road does not matter to it.
@pytest.mark.parametrize("what, program, road", [
    *[(what, program, road) for what, program in [
        ("TestsPassEvaluator", "cargo"), ("RustCompilesEvaluator", "cargo"), ("DiffAppliesEvaluator", "git")]
      for road in ROADS],
    ("capture_diff", "git", "namespace"),
])
def test_ctrl_c_ends_the_wait_and_everything_it_waited_for(tmp_path, what, program, road):
    bin_dir, case, workspace, scratch = (tmp_path / n for n in ("bin", "case", "ws", "scratch"))
    for d in (bin_dir, case / "workspace", workspace / "src", scratch):
        d.mkdir(parents=True)
    (case / "case.toml").write_text(MINIMAL_CASE)
    (workspace / "Cargo.toml").write_text("[package]\n")
    (workspace / "src" / "lib.rs").write_text("#[test] fn t() {}\n")
    (workspace / "a.txt").write_text("a\n")
    started = tmp_path / "started"
    # An evaluator's stand-in leaves a sleeper in a session of its own too: it must not outlive the
    # interrupt either.
    word = f"3600{os.getpid()}{time.monotonic_ns() % 100000}"  # a number, and with ".1" one too
    start = f"touch {started}"
    if what != "capture_diff":
        start = f"setsid sh -c '{start}; exec sleep {word}.1' &"
    (bin_dir / program).write_text(f"#!/bin/sh\n{start}\nexec sleep {word}\n")
    (bin_dir / program).chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TMPDIR=str(scratch), **ROADS[road])
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, what, str(case), str(workspace)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not started.exists():
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the stand-in never started"
            time.sleep(0.02)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)
        assert time.monotonic() - sent < 2.5
        assert out == "interrupted\n", err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert not running_with(word)
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
@pytest.mark.parametrize("road", list(ROADS))
def test_a_killed_interpreter_leaves_nothing_of_the_run(tmp_path, road, sig):
    """The interpreter dies of the signal without running any code of ours; the keeper that stood
    for the command ends it, and what it left in a session of its own, by itself."""
    bin_dir, case, workspace = (tmp_path / n for n in ("bin", "case", "ws"))
    for d in (bin_dir, case / "workspace", workspace):
        d.mkdir(parents=True)
    (case / "case.toml").write_text(MINIMAL_CASE)
    (workspace / "Cargo.toml").write_text("[package]\n")
    started = tmp_path / "started"
    word = f"3700{os.getpid()}{time.monotonic_ns() % 100000}"  # a number, and with ".1" one too
    (bin_dir / "cargo").write_text(f"#!/bin/sh\nsetsid sh -c 'touch {started}; exec sleep {word}.1' &\n"
                                   f"exec sleep {word}\n")
    (bin_dir / "cargo").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", **ROADS[road])
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, "RustCompilesEvaluator", str(case), str(workspace)],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not started.exists():
            assert child.poll() is None, "the interpreter ended before the stand-in started"
            assert time.monotonic() < deadline, "the stand-in never started"
            time.sleep(0.02)
        child.send_signal(sig)
        assert child.wait(timeout=10) == -sig
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # The keeper ends them once its parent is gone; give it a generous bound to do so.
    deadline = time.monotonic() + 10
    while running_with(word) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not running_with(word)
