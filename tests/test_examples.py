"""The examples run as a user runs them, in a process of their own, and show what they claim."""
import json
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


def run_example(name, tmp_path, *args):
    """The example's output lines, "ok" last."""
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "ok"
    return lines[:-1]


@pytest.mark.parametrize("name", SHOWN)
def test_example(name, tmp_path):
    out = dict(line.split(": ", 1) for line in run_example(name, tmp_path))
    assert {key: out.get(key) for key in SHOWN[name]} == SHOWN[name]
    if name == "agent_loop.py":
        journal = pathlib.Path(out["journal"])
        assert journal.is_relative_to(tmp_path) and (journal / "heads" / out["run"]).is_file()
    if name == "tool_agent.py":
        assert out["server"].startswith("http://127.0.0.1:")


def test_the_tool_agent_reads_nothing_outside_its_workspace(tmp_path):
    ws, outside = tmp_path / "ws", tmp_path / "outside"
    ws.mkdir()
    outside.mkdir()
    (tmp_path / "x").write_text("secret x\n")
    (outside / "f").write_text("secret f\n")
    os.symlink(tmp_path / "x", ws / "link")        # a file link that points out
    os.symlink("../outside", ws / "up")            # a directory link on the way out
    os.symlink("notes.txt", ws / "alias")          # a link that stays inside
    with open("/etc/passwd") as f:
        passwd = f.readline().strip()
    refused = ["/etc/passwd", "../x", "link", "up/f", "notes.txt/../../x"]
    lines = run_example("tool_agent.py", tmp_path, "--workspace", str(ws), *refused, "notes.txt", "alias")
    calls = [line.split(" -> ") for line in lines if line.startswith("tool call: ")]
    assert calls == [[f'tool call: read_file {json.dumps({"path": p})}', "failed"] for p in refused] + \
        [[f'tool call: read_file {json.dumps({"path": p})}', "returned"] for p in ("notes.txt", "alias")]
    answer = next(line for line in lines if line.startswith("answer: "))
    assert answer == "answer: " + " | ".join(
        [f"{p} says: refusing to read {p!r}: path leads out of the workspace" for p in refused] +
        [f"{p} says: Buy milk. Call Ann at 5." for p in ("notes.txt", "alias")])
    assert not any(secret in line for line in lines for secret in ("secret x", "secret f", passwd))
