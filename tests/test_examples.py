"""The examples run as a user runs them, in a process of their own, and show what they claim."""
import os
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_example(name, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "ok"
    return dict(line.split(": ", 1) for line in lines[:-1])


def test_agent_loop(tmp_path):
    out = run_example("agent_loop.py", tmp_path)
    journal = pathlib.Path(out["journal"])
    assert journal.is_relative_to(tmp_path) and (journal / "heads" / out["run"]).is_file()
    assert out["tool batch"] == "2 calls"
    assert out["call states"] == "returned host_resolved"
    assert out["diff"] == '-print("hello") | +print("hello, world")'
    assert out["pending replies"] == "0"
    assert out["restored"] == "replayed the first request byte for byte"
    assert out["restored roles"] == "system user assistant tool tool assistant"


def test_tool_agent(tmp_path):
    out = run_example("tool_agent.py", tmp_path)
    assert out["server"].startswith("http://127.0.0.1:")
    assert out["tool call"] == 'read_file {"path": "notes.txt"} -> returned'
    assert out["answer"] == "notes.txt says: Buy milk. Call Ann at 5."
    assert out["requests sent"] == "2 (each exactly its receipt's bytes, as replay gives them back)"
    assert out["tools offered"] == "read_file"
    assert out["pending replies"] == "0"
    assert out["roles"] == "system user assistant tool assistant"
