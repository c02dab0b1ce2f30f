"""Ctrl-C stops a query or a summary that would run for ever, and the database stays as it was."""
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from data_helpers import stored

ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "

# Runs one data call in the main thread, with Python's own Ctrl-C handler whatever the parent
# ignores, and optionally a Python thread spinning beside it, which competes for the interpreter
# lock the call takes back to see the signal.
SCRIPT = """
import signal, sys, threading
from zirm_agent._zirm_agent import data
signal.signal(signal.SIGINT, signal.default_int_handler)
call, db, arg, busy = sys.argv[1:]
def spin():
    while True:
        pass
if busy == "busy":
    threading.Thread(target=spin, daemon=True).start()
print("calling", flush=True)
getattr(data, call)(db, arg)
"""

# The call, its argument, and whether another connection holds the database meanwhile.
CASES = {
    # No row ever comes, so the row cap never ends it.
    "select-without-rows": ("query", ENDLESS + "SELECT x FROM c WHERE x < 0", False),
    # A write that never ends: what it wrote before the signal must not stay.
    "endless-insert": ("query", ENDLESS + "INSERT INTO t SELECT x FROM c WHERE x % 50000 = 0", False),
    # A view whose rows never end: the summary's first read never finishes.
    "summary-of-endless-view": ("summarize", "endless", False),
    # Waiting for another connection's lock.
    "query-waiting-for-a-lock": ("query", "SELECT x FROM t", True),
    "summary-waiting-for-a-lock": ("summarize", "t", True),
}


@pytest.mark.parametrize("busy", ["alone", "busy"])
@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_stops_the_call_and_changes_nothing(data, db, tmp_path, case, busy):
    call, arg, locked = CASES[case]
    script = tmp_path / "call.py"  # a file, so that the traceback shows the line that raised
    script.write_text(SCRIPT)
    data.query(db, "CREATE TABLE t (x INTEGER)")
    data.query(db, "INSERT INTO t VALUES (1), (2)")
    data.query(db, "CREATE VIEW endless AS " + ENDLESS + "SELECT x FROM c")
    before = stored(db, "SELECT * FROM sqlite_master ORDER BY name"), stored(db, "SELECT x FROM t")

    holder = sqlite3.connect(db, isolation_level=None)
    if locked:  # no reader gets in either, as in exclusive locking mode
        holder.execute("PRAGMA locking_mode = EXCLUSIVE")
        holder.execute("BEGIN EXCLUSIVE")
        holder.execute("INSERT INTO t VALUES (9)")
    child = subprocess.Popen([sys.executable, str(script), call, db, arg, busy],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.5)  # well inside the call
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        holder.close()  # rolls its insert back
    # The signal's own exception, raised out of the data call itself.
    lines = err.strip().splitlines()
    assert lines[-1] == "KeyboardInterrupt", err
    assert lines[-2].strip() == "getattr(data, call)(db, arg)", err

    assert (stored(db, "SELECT * FROM sqlite_master ORDER BY name"), stored(db, "SELECT x FROM t")) == before
    assert stored(db, "PRAGMA integrity_check") == [("ok",)]
    # The database is free for the next caller, writer or reader.
    data.query(db, "INSERT INTO t VALUES (3)")
    assert data.query(db, "SELECT count(*) AS n FROM t") == [{"n": 3}]
    assert data.summarize(db, "t")["row_count"] == 3


# A daemon thread inside an endless query when the interpreter finalises: its stop check, taking
# the interpreter lock back, is ended by the interpreter with pthread_exit, whose unwinding must
# pass through the store unharmed.
DAEMON_AT_EXIT = """
import sys, threading, time
from zirm_agent._zirm_agent import data

class SleepAtExit:
    def __del__(self):
        time.sleep(0.3)  # hands the lock over while the interpreter finalises

keeper = SleepAtExit()
inside = threading.Event()

def daemon():
    inside.set()
    getattr(data, sys.argv[1])(sys.argv[2], sys.argv[3])

threading.Thread(target=daemon, daemon=True).start()
inside.wait()
time.sleep(0.3)
"""


@pytest.mark.skipif(os.environ.get("ZIRM_SANITIZED") == "1", reason="ASan misreads a thread's forced unwind")
@pytest.mark.parametrize("case", ["select-without-rows", "summary-of-endless-view"])
def test_a_daemon_thread_inside_an_endless_call_ends_with_the_interpreter(data, db, case):
    call, arg, _ = CASES[case]
    data.query(db, "CREATE VIEW endless AS " + ENDLESS + "SELECT x FROM c")
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, call, db, arg],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "FATAL" not in done.stderr
