"""The configuration lock between processes, seen through migration (its only user): racing
writers, a holder killed while others wait, dead and impossible holders, stale and unreadable
records. Nothing is lost and nobody waits past the lock's bound."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from zirm_agent._zirm_agent import core

OLD = "# mine\n[tenacity]\ndefault = 'standard' # kept\n[tenacity.families]\na = \"relaxed\"\n"
NEW = '# mine\n[initiative]\ndefault = "measured" # kept\n[initiative.families]\na = "patient"\n'

LOADER = """
import sys
from zirm_agent._zirm_agent import core
sys.stdin.read()
c = core.Config.load(sys.argv[1])
print(len(c.backends))
"""


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    d = tmp_path / "conf"
    d.mkdir()
    monkeypatch.setenv("ZIRM_CONFIG_DIR", str(d))
    return d


def leftovers(d):
    return sorted(n for n in os.listdir(d) if n not in ("config.toml", "config.toml.lock.reclaim"))


def test_racing_writers_migrate_once_and_all_load(config_dir):
    path = config_dir / "config.toml"
    path.write_text(OLD)
    procs = [subprocess.Popen([sys.executable, "-c", LOADER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for p in procs:
        p.stdin.close()  # all start together
    results = [(p.stdout.read(), p.stderr.read()) for p in procs]
    assert [p.wait(timeout=60) for p in procs] == [0] * 4
    assert [out for out, _ in results] == ["0\n"] * 4
    assert path.read_text() == NEW
    # Exactly one process wrote; the others found the file migrated or changed under them.
    assert sum("zirm: migrated config" in err for _, err in results) == 1
    assert leftovers(config_dir) == []


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.mark.parametrize("record,age", [
    (lambda: f"{dead_pid()}:gone\n".encode(), 0),
    (lambda: b"9999999999:impossible\n", 0),
    (lambda: b"", 1),
    (lambda: b"garbage without a colon\n", 31),
    (lambda: b"\xff\xfe not utf-8\n", 31),
])
def test_holders_that_are_gone_are_displaced(config_dir, record, age):
    path = config_dir / "config.toml"
    path.write_text(OLD)
    lock = config_dir / "config.toml.lock"
    lock.write_bytes(record())
    if age:
        then = time.time() - age
        os.utime(lock, (then, then))
    core.Config.load(path)
    assert path.read_text() == NEW
    assert leftovers(config_dir) == []


def test_a_fresh_unreadable_record_is_waited_for_then_left(config_dir, capsys):
    path = config_dir / "config.toml"
    path.write_text(OLD)
    lock = config_dir / "config.toml.lock"
    lock.write_bytes(b"\xff\xfe not utf-8\n")
    c = core.Config.load(path)
    assert c.backends == [] and path.read_text() == OLD and lock.read_bytes() == b"\xff\xfe not utf-8\n"
    assert "loading translated original text in memory, the file is unchanged" in capsys.readouterr().err


def test_a_holder_killed_while_another_waits(config_dir):
    path = config_dir / "config.toml"
    path.write_text(OLD)
    holder = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    (config_dir / "config.toml.lock").write_text(f"{holder.pid}:held@{os.uname().nodename}\n")
    done = []
    waiter = threading.Thread(target=lambda: done.append(core.Config.load(path)))
    waiter.start()
    # The waiter sleeps without the interpreter lock: this thread kills the holder meanwhile.
    holder.send_signal(signal.SIGKILL)
    holder.wait()
    waiter.join(timeout=30)
    assert not waiter.is_alive() and len(done) == 1
    assert path.read_text() == NEW
    assert leftovers(config_dir) == []
