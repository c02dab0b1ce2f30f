"""The build progress the scripts show (scripts/progress.py): a few lines however many steps, the
whole output in the log, the command's status, and the failing step's output when it fails."""
import pathlib
import subprocess
import sys

import pytest

PROGRESS = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "progress.py"


def build(tmp_path, body):
    """Runs progress.py over a stand-in build whose output is `body` (Python code); stderr is a pipe,
    as in a CI log."""
    log = tmp_path / "logs" / "build.log"
    done = subprocess.run([sys.executable, str(PROGRESS), "build", str(log), "--", sys.executable, "-c", body],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout == ""
    return done.returncode, done.stderr.splitlines(), log.read_text()


def test_a_long_build_shows_a_line_a_tenth(tmp_path):
    # A configure step's own small build, then the build proper, as pip's build of the extension runs.
    body = ("print('-- Configuring done')\n"
            "for i in range(1, 4): print(f'[{i}/3] Building C object probe.o')\n"
            "for i in range(1, 501): print(f'[{i}/500] Building CXX object src/f{i}.o')\n"
            "print('warning: something the log keeps')")
    status, shown, log = build(tmp_path, body)
    assert status == 0
    assert shown[0] == f"build: building (the whole output goes to {tmp_path / 'logs' / 'build.log'})"
    assert shown[-1].startswith("build: done in ")
    # 3 steps show each; 500 show one line a tenth: 12 lines for 503 steps.
    assert shown[1:-1] == ["build: 33% (1/3 steps)", "build: 67% (2/3 steps)", "build: 100% (3/3 steps)",
                           "build: 0% (1/500 steps)"] + [f"build: {p}% ({p * 5}/500 steps)" for p in range(10, 101, 10)]
    assert "[250/500] Building CXX object src/f250.o" in log and log.endswith("warning: something the log keeps\n")


@pytest.mark.parametrize("tail, status, expected", [
    # Ninja marks the failing step: its output is shown from there.
    ("print('FAILED: src/f3.o'); print('src/f3.cc:1:1: error: boom'); raise SystemExit(1)", 1,
     ["FAILED: src/f3.o", "src/f3.cc:1:1: error: boom"]),
    # Without a marked step, the last lines are shown.
    ("print('CMake Error: no compiler'); raise SystemExit(2)", 2,
     ["[1/9] Building CXX object src/f1.o", "[2/9] Building CXX object src/f2.o", "CMake Error: no compiler"]),
    # A build killed by a signal fails as a shell reports it.
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", 137,
     ["[1/9] Building CXX object src/f1.o", "[2/9] Building CXX object src/f2.o"]),
], ids=["marked step", "unmarked", "signal"])
def test_a_failed_build_shows_its_failure(tmp_path, tail, status, expected):
    body = "for i in (1, 2): print(f'[{i}/9] Building CXX object src/f{i}.o', flush=True)\n" + tail
    got, shown, _ = build(tmp_path, body)
    assert got == status
    failed = [i for i, line in enumerate(shown) if line.startswith("build: FAILED")]
    assert len(failed) == 1 and shown[failed[0]].startswith(f"build: FAILED (exit status {status}) after ")
    assert shown[failed[0] + 1:] == expected
