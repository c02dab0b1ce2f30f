"""The data store against the obvious alternatives, ratios from one run (best of REPEAT by wall time):

  ingest 1M     load_csv_to_sqlite of 1M rows x 6 columns (~42 MB) against the sqlite3 shell's
                `.import --csv` into text columns, and against Python's csv module with the same type
                inference and sqlite3 executemany in one transaction
  ingest 4M     the same load at 4M rows: time should grow linearly, memory not at all
  peak RSS      each load runs in a fresh interpreter; its peak resident size minus the peak the
                interpreter had reached after importing the module
  query 100k    query() returning 100k rows as dicts against sqlite3 + dict(zip()) per row
  summarize 1M  summarize() of the 1M-row table against sqlite3 + statistics (fmean, stdev,
                quantiles(method='inclusive')), null and distinct counts taken from the fetched values

Goals: ingest >= 1.3x the shell and >= 5x Python; peak RSS <= 64 MB at 1M and 4M rows; query >= 2x;
summarize >= 15x. Prints the figures; asserts nothing.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

REPEAT = 3

# The child's own peak comes from VmHWM: ru_maxrss survives exec, so a child would report the
# parent's peak whenever that is the larger.
CHILD = r"""
import json, sys, time
from zirm_agent._zirm_agent import data
def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
base = peak_kib()
t0 = time.perf_counter()
data.load_csv_to_sqlite(sys.argv[1], sys.argv[2], "t")
wall = time.perf_counter() - t0
print(json.dumps({"wall": wall, "rss_kib": peak_kib() - base}))
"""

PYTHON_LOAD = r"""
import csv, re, sqlite3, sys, time
INT = re.compile(r"[+-]?[0-9]+\Z")
REAL = re.compile(r"[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)\Z", re.I)
t0 = time.perf_counter()
with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
    rows = csv.reader(f, strict=True)
    header = next(rows)
    records = [r for r in rows if r]
kinds = []
for i in range(len(header)):
    cells = [r[i] for r in records if r[i] != ""]
    if all(INT.match(c) and -2**63 <= int(c) < 2**63 for c in cells):
        kinds.append((int, "INTEGER"))
    elif all(REAL.match(c) for c in cells):
        kinds.append((float, "REAL"))
    else:
        kinds.append((str, "TEXT"))
con = sqlite3.connect(sys.argv[2])
con.execute("PRAGMA journal_mode=WAL")
con.execute("PRAGMA synchronous=NORMAL")
with con:
    con.execute("DROP TABLE IF EXISTS t")
    con.execute("CREATE TABLE t (%s)" % ", ".join('"%s" %s' % (h, k[1]) for h, k in zip(header, kinds)))
    convert = [k[0] for k in kinds]
    con.executemany("INSERT INTO t VALUES (%s)" % ", ".join("?" * len(header)),
                    ([None if c == "" else f(c) for f, c in zip(convert, r)] for r in records))
con.close()
print(time.perf_counter() - t0)
"""


def write_csv(path, rows, seed=1):
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("id,qty,price,name,score,flag\n")
        chunk = []
        for i in range(rows):
            chunk.append(f"{i},{rng.randrange(1000)},{rng.randrange(100000) / 100},name_{rng.randrange(100000)},"
                         f"{rng.random():.6f},{rng.randrange(2)}\n")
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))


def best(fn, repeat=REPEAT):
    return min(fn() for _ in range(repeat))


def fresh(path):
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def ours_load(csv_path, db):
    import json
    fresh(db)
    out = subprocess.run([sys.executable, "-c", CHILD, csv_path, db], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def shell_load(csv_path, db):
    fresh(db)
    t0 = time.perf_counter()
    subprocess.run(["sqlite3", db, f".import --csv {csv_path} t"], check=True)
    return time.perf_counter() - t0


def python_load(csv_path, db):
    fresh(db)
    out = subprocess.run([sys.executable, "-c", PYTHON_LOAD, csv_path, db], capture_output=True, text=True, check=True)
    return float(out.stdout)


def python_query(db, sql):
    import sqlite3
    t0 = time.perf_counter()
    con = sqlite3.connect(db)
    cur = con.execute(sql)
    names = [d[0] for d in cur.description]
    rows = [dict(zip(names, r)) for r in cur]
    con.close()
    assert len(rows) == 100000
    return time.perf_counter() - t0


def python_summarize(db):
    import sqlite3
    import statistics
    t0 = time.perf_counter()
    con = sqlite3.connect(db)
    out = []
    for _, name, declared, *_ in con.execute("PRAGMA table_info(t)").fetchall():
        values = [v for (v,) in con.execute(f'SELECT "{name}" FROM t')]
        present = [v for v in values if v is not None]
        column = {"name": name, "null_count": len(values) - len(present), "distinct_count": len(set(present))}
        if declared in ("INTEGER", "REAL"):
            present = sorted(float(v) for v in present)
            q = statistics.quantiles(present, n=4, method="inclusive")
            column["describe"] = [len(present), statistics.fmean(present), statistics.stdev(present), present[0],
                                  *q, present[-1]]
        out.append(column)
    con.close()
    return time.perf_counter() - t0


def main():
    from zirm_agent._zirm_agent import data

    work = tempfile.mkdtemp(prefix="bench-data-")
    try:
        small, large = os.path.join(work, "1m.csv"), os.path.join(work, "4m.csv")
        write_csv(small, 1_000_000)
        write_csv(large, 4_000_000, seed=2)
        db = os.path.join(work, "data.db")
        print(f"files: 1M rows {os.path.getsize(small) / 1e6:.1f} MB, 4M rows {os.path.getsize(large) / 1e6:.1f} MB "
              f"(in {work})")

        runs = [ours_load(small, db) for _ in range(REPEAT)]
        ours = min(r["wall"] for r in runs)
        rss1 = max(r["rss_kib"] for r in runs) / 1024
        shell = best(lambda: shell_load(small, os.path.join(work, "shell.db")))
        python = best(lambda: python_load(small, os.path.join(work, "python.db")), repeat=1)
        print(f"ingest 1M     ours {ours:6.2f} s   shell .import {shell:6.2f} s ({shell / ours:4.2f}x, goal 1.3x)   "
              f"python {python:6.2f} s ({python / ours:4.2f}x, goal 5x)")
        runs4 = [ours_load(large, os.path.join(work, "large.db")) for _ in range(REPEAT)]
        ours4 = min(r["wall"] for r in runs4)
        rss4 = max(r["rss_kib"] for r in runs4) / 1024
        print(f"ingest 4M     ours {ours4:6.2f} s ({ours4 / ours:4.2f}x the 1M time for 4x the rows)")
        print(f"peak RSS      +{rss1:5.1f} MB at 1M rows, +{rss4:5.1f} MB at 4M rows (goal <= 64 MB)")
        shutil.copy(db, os.path.join(work, "copy.db"))  # the 1M table, checkpointed on close

        sql = "SELECT * FROM t LIMIT 100000"

        def our_query():
            t0 = time.perf_counter()
            rows = data.query(db, sql)
            assert len(rows) == 100000
            return time.perf_counter() - t0
        q_ours, q_python = best(our_query), best(lambda: python_query(db, sql))
        print(f"query 100k    ours {q_ours * 1e3:6.1f} ms  sqlite3 + dict(zip()) {q_python * 1e3:6.1f} ms "
              f"({q_python / q_ours:4.2f}x, goal 2x)")

        def our_summary():
            t0 = time.perf_counter()
            data.summarize(db, "t")
            return time.perf_counter() - t0
        s_ours, s_python = best(our_summary), best(lambda: python_summarize(db), repeat=1)
        print(f"summarize 1M  ours {s_ours:6.2f} s   sqlite3 + statistics {s_python:6.2f} s "
              f"({s_python / s_ours:4.2f}x, goal 15x)")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
