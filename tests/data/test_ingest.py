"""Loading CSV files: the reader's dialect and messages, type inference, and what a failed load keeps."""
import csv
import io
import math
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from data_helpers import stored

DATASETS = "SELECT table_name, source, row_count, ingested_at FROM __datasets ORDER BY table_name"


def python_rows(raw: bytes):
    """The records Python's strict csv reader finds, blank lines left out (they are not records)."""
    text = raw.decode("utf-8-sig")
    return [row for row in csv.reader(io.StringIO(text, newline=""), strict=True) if row]


# Every cell holds a letter, so every column is text and the stored cells are the cell texts.
READER_CASES = [
    b"a,b\nx1,y1\nx2,y2\n",
    b"a,b\r\nx1,y1\r\nx2,y2\r\n",
    b"a,b\rx1,y1\rx2,y2",
    b"\xef\xbb\xbfa,b\nx1,y1\n",
    b"a,b\n\nx1,y1\r\n\r\n\rx2,y2\n\n",
    b'a,b\n"x,1","line\nbreak"\n"say ""hi""",""\n',
    b'a,b\n"cr\rlf\r\nlf\n",x""y\n',
    b"a,b\n x , y \n\xc3\xa9t\xc3\xa9,\xe2\x82\xac\n",
    b"a,b\nx,\n,y\n",
    b"only\nx\n\"\"\ny",
]


@pytest.mark.parametrize("raw", READER_CASES)
def test_cells_read_as_python_csv_reads_them(data, db, write_csv, raw):
    header, *records = python_rows(raw)
    report = data.load_csv_to_sqlite(write_csv(raw), db, "t")
    assert [c.name for c in report.columns] == header
    assert report.row_count == len(records)
    expected = [tuple(cell if cell != "" else None for cell in r) for r in records]
    assert stored(db, "SELECT * FROM t ORDER BY rowid") == expected


def test_bom_is_not_part_of_the_first_name(data, db, write_csv):
    report = data.load_csv_to_sqlite(write_csv(b"\xef\xbb\xbfid,v\n1,2\n"), db, "t")
    assert [c.name for c in report.columns] == ["id", "v"]


@pytest.mark.parametrize("cells, dtype, values, types, nulls", [
    (["1", "2.5", ""], "real", [1.0, 2.5, None], ["real", "real", "null"], 1),
    (["+5", "-0", "007"], "integer", [5, 0, 7], ["integer"] * 3, 0),
    (["9223372036854775807", "-9223372036854775808"], "integer",
     [9223372036854775807, -9223372036854775808], ["integer"] * 2, 0),
    (["9223372036854775808", "1"], "real", [9.223372036854776e18, 1.0], ["real"] * 2, 0),
    ([" 1", "2"], "text", [" 1", "2"], ["text"] * 2, 0),
    (['"1,000"', "2"], "text", ["1,000", "2"], ["text"] * 2, 0),
    (["1.", ".5", "1e5", "-2.5E-3", "1e999", "1e-999"], "real",
     [1.0, 0.5, 1e5, -2.5e-3, math.inf, 0.0], ["real"] * 6, 0),
    # A NaN is stored as NULL, but only empty cells are counted as null.
    (["inf", "-Infinity", "NaN"], "real", [math.inf, -math.inf, None], ["real", "real", "null"], 0),
    (["nan(1)", "1"], "text", ["nan(1)", "1"], ["text"] * 2, 0),
    (["1e", "2"], "text", ["1e", "2"], ["text"] * 2, 0),
    (["0x1A"], "text", ["0x1A"], ["text"], 0),
    (["", "", ""], "integer", [None, None, None], ["null"] * 3, 3),
    (["abc", ""], "text", ["abc", None], ["text", "null"], 1),
])
def test_type_inference(data, db, write_csv, cells, dtype, values, types, nulls):
    # An empty cell alone on its line is written quoted; unquoted it would be a blank line.
    report = data.load_csv_to_sqlite(write_csv("x\n" + "\n".join(c or '""' for c in cells) + "\n"), db, "t")
    column = report.columns[0]
    assert (column.dtype, column.null_count) == (dtype, nulls)
    assert stored(db, "SELECT type FROM pragma_table_info('t')") == [(dtype.upper(),)]
    rows = stored(db, "SELECT x, typeof(x) FROM t ORDER BY rowid")
    assert [r[1] for r in rows] == types
    assert [r[0] for r in rows] == values


def test_blank_lines_are_not_records(data, db, write_csv):
    # Not even in a one-column file, where a blank line could pass for an empty cell: an empty
    # cell there is written as "".
    report = data.load_csv_to_sqlite(write_csv('x\n1\n\n""\n\n2\n'), db, "t")
    assert report.row_count == 3
    assert stored(db, "SELECT x FROM t ORDER BY rowid") == [(1,), (None,), (2,)]


def test_header_without_rows_makes_integer_columns(data, db, write_csv):
    report = data.load_csv_to_sqlite(write_csv("a,b\n"), db, "t")
    assert report.row_count == 0
    assert [(c.dtype, c.null_count) for c in report.columns] == [("integer", 0), ("integer", 0)]
    assert stored(db, "SELECT name, type FROM pragma_table_info('t')") == [("a", "INTEGER"), ("b", "INTEGER")]
    assert stored(db, "SELECT table_name, row_count FROM __datasets") == [("t", 0)]


def test_bookkeeping_row(data, db, write_csv):
    path = write_csv("a,b\n1,x\n2,y\n")
    before = int(time.time())
    report = data.load_csv_to_sqlite(path, db, "t")
    after = int(time.time())
    assert (report.table, report.row_count, report.source) == ("t", 2, path)
    [(name, source, rows, at)] = stored(db, DATASETS)
    assert (name, source, rows) == ("t", path, 2)
    assert before <= at <= after
    assert [(c.name, c.dtype) for c in report.columns] == [("a", "integer"), ("b", "text")]
    # Loading again replaces the table and its row.
    data.load_csv_to_sqlite(write_csv("a\n5\n"), db, "t")
    assert stored(db, "SELECT * FROM t") == [(5,)]
    assert [r[:3] for r in stored(db, DATASETS)] == [("t", path.replace("in1", "in2"), 1)]


@pytest.mark.parametrize("names", [
    ["Sales", "sales"],
    ["SALES", "Sales", "sales", "other"],
    # SQLite folds only ASCII letters: these name two tables...
    ["\u00c4rger", "\u00e4rger"],
    # ...and these one, whose ASCII letters alone differ.
    ["\u00c4rGER", "\u00c4rger"],
])
def test_bookkeeping_keeps_one_row_per_table_as_sqlite_names_it(data, db, write_csv, names):
    files = [write_csv("a\n" + "1\n" * (i + 1)) for i in range(len(names))]
    for name, path in zip(names, files):
        data.load_csv_to_sqlite(path, db, name)
    # SQLite itself says which tables there are and what each holds; each load recreated its
    # table under the name it was given, so the latest load of that exact name made it.
    tables = [name for (name,) in stored(db, "SELECT name FROM sqlite_master WHERE type = 'table'")
              if name != "__datasets"]
    expected = sorted((name, files[len(names) - 1 - names[::-1].index(name)],
                       stored(db, f'SELECT count(*) FROM "{name}"')[0][0]) for name in tables)
    assert sorted(r[:3] for r in stored(db, DATASETS)) == expected


def test_names_are_quoted(data, db, write_csv):
    report = data.load_csv_to_sqlite(write_csv('"say ""x""",plain\n1,2\n'), db, "my table.v2")
    assert report.columns[0].name == 'say "x"'
    assert stored(db, 'SELECT "say ""x""" FROM "my table.v2"') == [(1,)]


@pytest.mark.parametrize("name", ["", 'a"b', "a\0b", "__datasets", "__DataSets", "sqlite_x", "SQLITE_master"])
def test_refused_table_names(data, db, write_csv, name):
    with pytest.raises(data.DataError) as caught:
        data.load_csv_to_sqlite(write_csv("a\n1\n"), db, name)
    assert str(caught.value) == (f"invalid SQL identifier `{name}`: table names may not be empty or "
                                 "contain NUL / double-quote characters")
    assert stored(db, "SELECT name FROM sqlite_master WHERE type = 'table'") == [("__datasets",)]


@pytest.mark.parametrize("raw, message", [
    (b"a,b\n1,2\n3,4,5\n",
     "csv error: CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record has 2 fields"),
    (b"\xef\xbb\xbfa,b\r\n\r\n1,2\r\n3\r\n",
     "csv error: CSV error: record 2 (line: 4, byte: 15): found record with 1 fields, but the previous record has 2 fields"),
    (b'a,b\n"x\ny",2\n3\n',
     "csv error: CSV error: record 2 (line: 4, byte: 12): found record with 1 fields, but the previous record has 2 fields"),
    (b"a,b\n1,2\nok,b\xffd\n",
     "csv error: CSV parse error: record 2 (line 3, field: 1, byte: 8): invalid utf-8: invalid UTF-8 in field 1 near "
     "byte index 1"),
    (b"a\xc3,b\n",
     "csv error: CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 in field 0 near "
     "byte index 1"),
    (b'a,b\n"x"y,2\n',
     "csv error: CSV parse error: record 1 (line 2, field: 0, byte: 4): unexpected character after a closing quote"),
    (b'a,b\n1,"open\n2,3\n',
     "csv error: CSV parse error: record 1 (line 2, field: 1, byte: 4): unterminated quoted field"),
    (b"", "empty csv: no header row"),
    (b"\xef\xbb\xbf", "empty csv: no header row"),
    (b"\n\r\n\n", "empty csv: no header row"),
])
def test_bad_files_leave_the_database_untouched(data, db, write_csv, raw, message):
    data.load_csv_to_sqlite(write_csv("a\n1\n2\n"), db, "t")
    books = stored(db, DATASETS)
    with pytest.raises(data.DataError) as caught:
        data.load_csv_to_sqlite(write_csv(raw), db, "t")
    assert str(caught.value) == message
    assert stored(db, "SELECT a FROM t") == [(1,), (2,)]
    assert stored(db, DATASETS) == books


def test_a_bad_row_deep_in_a_file_keeps_the_previous_table(data, db, write_csv):
    data.load_csv_to_sqlite(write_csv("id,v\n1,a\n2,b\n"), db, "t")
    books = stored(db, DATASETS)
    lines = "".join(f"{i},v{i}\n" for i in range(200000))
    with pytest.raises(data.DataError, match=r"^csv error: CSV error: record 150001 \(line: 150002, "):
        data.load_csv_to_sqlite(write_csv("id,v\n" + lines[: lines.index("150000,")] + "x\n" + lines), db, "t")
    assert stored(db, "SELECT * FROM t") == [(1, "a"), (2, "b")]
    assert stored(db, DATASETS) == books


def test_a_failing_create_keeps_the_previous_table(data, db, write_csv):
    data.load_csv_to_sqlite(write_csv("a\n1\n"), db, "t")
    books = stored(db, DATASETS)
    with pytest.raises(data.DataError) as caught:
        data.load_csv_to_sqlite(write_csv("id,ID\n1,2\n"), db, "t")
    assert str(caught.value).startswith("sqlite error: ")
    assert "duplicate column name" in str(caught.value)
    assert stored(db, "SELECT * FROM t") == [(1,)]
    assert stored(db, DATASETS) == books


def test_files_that_cannot_be_read(data, db, tmp_path):
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)  # nobody writes: opening it for a blocking read would hang
    cases = [
        (tmp_path / "missing.csv", "csv error: No such file or directory (os error 2)"),
        (tmp_path, "csv error: Is a directory (os error 21)"),
        (fifo, "csv error: not a regular file"),
    ]
    for path, message in cases:
        with pytest.raises(data.DataError) as caught:
            data.load_csv_to_sqlite(path, db, "t")
        assert str(caught.value) == message


def test_nothing_is_loaded_through_a_uri(data, tmp_path, monkeypatch, write_csv):
    monkeypatch.chdir(tmp_path)
    data.load_csv_to_sqlite(write_csv("a\n1\n"), "file:x.db?mode=memory", "t")
    assert os.path.exists(tmp_path / "file:x.db?mode=memory")
    assert data.query("file:x.db?mode=memory", "SELECT a FROM t") == [{"a": 1}]
    # The in-memory database still works (and forgets the table with the call).
    assert data.load_csv_to_sqlite(write_csv("a\n1\n"), ":memory:", "t").row_count == 1
    assert not os.path.exists(tmp_path / ":memory:")


KILLED_LOAD = """
import sys
from zirm_agent._zirm_agent import data
data.load_csv_to_sqlite(sys.argv[1], sys.argv[2], "t")
"""


def test_a_load_killed_midway_keeps_the_previous_table(data, db, write_csv):
    data.load_csv_to_sqlite(write_csv("id,v\n1,a\n2,b\n"), db, "t")
    books = stored(db, DATASETS)
    big = write_csv("id,v\n" + "".join(f"{i},{'v' * 40}{i}\n" for i in range(1500000)))
    child = subprocess.Popen([sys.executable, "-c", KILLED_LOAD, big, db])
    try:
        # The second pass has started once the write-ahead log grows; kill the loader then.
        wal = db + "-wal"
        deadline = time.monotonic() + 120
        while child.poll() is None and time.monotonic() < deadline:
            if os.path.exists(wal) and os.path.getsize(wal) > 4 << 20:
                break
            time.sleep(0.005)
        assert child.poll() is None, "the load ended before it could be killed"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    assert child.returncode == -signal.SIGKILL
    assert stored(db, "SELECT * FROM t") == [(1, "a"), (2, "b")]
    assert stored(db, DATASETS) == books
    assert stored(db, "PRAGMA integrity_check") == [("ok",)]


def python_load(raw: bytes):
    """Python's reading of a file as the load types and stores it: (dtypes, null counts, rows)."""
    header, *records = python_rows(raw)

    def is_int(c):
        try:
            return c.strip() == c and "_" not in c and -2**63 <= int(c, 10) < 2**63
        except ValueError:
            return False

    def is_real(c):
        word = c.lstrip("+-").lower()
        return c.strip() == c and "_" not in c and (word in ("inf", "infinity", "nan") or (
            word.replace(".", "", 1).replace("e", "", 1).replace("+", "", 1).replace("-", "", 1).isdigit()
            and _float_or_none(c) is not None))

    dtypes, columns = [], list(zip(*records)) if records else [()] * len(header)
    for cells in columns:
        full = [c for c in cells if c != ""]
        dtypes.append("integer" if all(map(is_int, full)) else "real" if all(map(is_real, full)) else "text")
    convert = {"integer": int, "real": float, "text": str}
    rows = []
    for r in records:
        row = []
        for dtype, c in zip(dtypes, r):
            v = None if c == "" else convert[dtype](c)
            row.append(None if isinstance(v, float) and math.isnan(v) else v)
        rows.append(tuple(row))
    nulls = [sum(1 for r in records if r[i] == "") for i in range(len(header))]
    return dtypes, nulls, rows


def _float_or_none(c):
    try:
        return float(c)
    except ValueError:
        return None


def generated(rng, rows, columns):
    def cell(kind):
        if rng.random() < 0.1:
            return ""
        if kind == 0:
            return str(rng.randrange(-10**12, 10**12))
        if kind == 1:
            return rng.choice([repr(rng.uniform(-1e6, 1e6)), "nan", "-inf", "1e-400", str(rng.randrange(100))])
        text = rng.choice(["plain", "with, comma", 'quote "q"', "line\nbreak", "été €", " spaced ", "7"])
        return '"' + text.replace('"', '""') + '"' if any(ch in text for ch in ',"\n') else text
    header = ",".join(f"c{i}" for i in range(columns))
    body = "".join(",".join(cell(i % 3) for i in range(columns)) + rng.choice(["\n", "\r\n"]) for _ in range(rows))
    return (header + "\n" + body).encode()


# Row counts around the insert batches (64 rows, fewer for wide files) and columns of every type.
@pytest.mark.parametrize("rows, columns", [(1, 3), (64, 3), (65, 4), (1000, 6), (130, 600)])
def test_stored_values_match_python(data, db, write_csv, rows, columns):
    raw = generated(random.Random(rows * columns), rows, columns)
    dtypes, nulls, expected = python_load(raw)
    report = data.load_csv_to_sqlite(write_csv(raw), db, "t")
    assert [c.dtype for c in report.columns] == dtypes
    assert [c.null_count for c in report.columns] == nulls
    assert stored(db, "SELECT * FROM t ORDER BY rowid") == expected


def test_long_cells(data, db, write_csv):
    # Rows this long go in one by one rather than 64 at a time.
    rows = [(i, chr(ord("a") + i) * (700_000 + i)) for i in range(5)]
    report = data.load_csv_to_sqlite(write_csv("n,s\n" + "".join(f"{n},{s}\n" for n, s in rows)), db, "t")
    assert report.row_count == 5
    assert stored(db, "SELECT n, s FROM t ORDER BY rowid") == rows


def test_a_file_name_that_is_not_utf8(data, db, tmp_path):
    name = os.fsdecode(b"caf\xe9.csv")  # held with a surrogate escape
    (tmp_path / name).write_bytes(b"a\n1\n")
    report = data.load_csv_to_sqlite(tmp_path / name, db, "t")
    assert report.row_count == 1
    assert report.source == str(tmp_path) + "/caf\ufffd.csv"
    assert stored(db, "SELECT source FROM __datasets") == [(report.source,)]
