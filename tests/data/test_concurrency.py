"""Two processes on one database: each call waits for the other's lock instead of failing."""
import subprocess
import sys
import time

import pytest

# Holds the database exclusively (no reader either, as in exclusive locking mode) for `seconds`.
HOLDER = """
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA locking_mode = EXCLUSIVE")
c.execute("BEGIN EXCLUSIVE")
c.execute("INSERT INTO __datasets VALUES ('held', NULL, 0, 0)")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
c.execute("COMMIT")
c.close()
"""

# Loads a table again and again until told to stop.
LOADER = """
import sys
from zirm_agent._zirm_agent import data
print("loading", flush=True)
for _ in range(int(sys.argv[3])):
    data.load_csv_to_sqlite(sys.argv[1], sys.argv[2], "t")
"""


@pytest.mark.parametrize("call", ["query", "summarize", "load"])
def test_a_call_waits_while_another_process_holds_the_database(data, db, write_csv, call):
    csv = write_csv("id,v\n1,a\n2,b\n")
    data.load_csv_to_sqlite(csv, db, "t")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, db, "1"], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        start = time.monotonic()
        if call == "query":
            assert data.query(db, "SELECT count(*) AS n FROM t") == [{"n": 2}]
        elif call == "summarize":
            assert data.summarize(db, "t")["row_count"] == 2
        else:
            assert data.load_csv_to_sqlite(csv, db, "t").row_count == 2
        # It went through once the holder let go, not around it.
        assert time.monotonic() - start > 0.5
    finally:
        holder.wait()
    assert holder.returncode == 0


def test_a_reader_beside_a_loader_never_sees_a_locked_database(data, db, write_csv):
    csv = write_csv("id,v\n" + "".join(f"{i},{'x' * 20}\n" for i in range(2000)))
    data.load_csv_to_sqlite(csv, db, "t")
    loader = subprocess.Popen([sys.executable, "-c", LOADER, csv, db, "60"], stdout=subprocess.PIPE, text=True)
    calls = 0
    try:
        assert loader.stdout.readline() == "loading\n"
        while loader.poll() is None:
            assert data.query(db, "SELECT count(*) AS n FROM t") == [{"n": 2000}]
            assert data.summarize(db, "t")["row_count"] == 2000
            # A second loader, as concurrent loads wait for each other too.
            assert data.load_csv_to_sqlite(csv, db, "t").row_count == 2000
            calls += 1
    finally:
        loader.wait()
    assert loader.returncode == 0
    assert calls > 0
