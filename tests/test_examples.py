"""The examples run as a user runs them, in a process of their own, and show what they claim."""
import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# What each example prints, line by line ("name: value"), besides the lines checked on their own.
SHOWN = {
    "agent_loop.py": {
        "tool batch": "2 calls",
        "call states": "returned host_resolved",
        "diff": '-print("hello") | +print("hello, world")',
        "pending replies": "0",
        "restored": "replayed the first request byte for byte",
        "restored roles": "system user assistant tool tool assistant",
    },
    "tool_agent.py": {
        "tool call": 'read_file {"path": "notes.txt"} -> returned',
        "answer": "notes.txt says: Buy milk. Call Ann at 5.",
        "requests sent": "2 (each exactly its receipt's bytes, as replay gives them back)",
        "tools offered": "read_file",
        "pending replies": "0",
        "roles": "system user assistant tool assistant",
    },
}


def run_example(name, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "ok"
    return dict(line.split(": ", 1) for line in lines[:-1])


@pytest.mark.parametrize("name", SHOWN)
def test_example(name, tmp_path):
    out = run_example(name, tmp_path)
    assert {key: out.get(key) for key in SHOWN[name]} == SHOWN[name]
    if name == "agent_loop.py":
        journal = pathlib.Path(out["journal"])
        assert journal.is_relative_to(tmp_path) and (journal / "heads" / out["run"]).is_file()
    if name == "tool_agent.py":
        assert out["server"].startswith("http://127.0.0.1:")
