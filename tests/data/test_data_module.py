"""The shape of the `data` module: its names, classes, docstrings and argument handling."""
import inspect
import pathlib
import sys
import threading

import pytest

import zirm_agent._zirm_agent as native
from zirm_agent._zirm_agent import data


def test_module_names_in_order():
    assert native.__all__[:4] == ["frame", "harness", "core", "data"]
    assert data.__name__ == "data"
    assert data.__all__ == ["IngestReport", "ColumnInfo", "load_csv_to_sqlite", "query", "summarize", "DataError"]
    for name in ("load_csv_to_sqlite", "query", "summarize"):
        assert getattr(data, name).__module__ == "data"
    for cls in (data.IngestReport, data.ColumnInfo):
        assert cls.__module__ == "zirm_agent._zirm_agent.data"


def test_signatures_and_docstrings():
    assert str(inspect.signature(data.load_csv_to_sqlite)) == "(csv_path, db_path, table)"
    assert str(inspect.signature(data.query)) == "(db_path, sql, row_cap=None)"
    assert str(inspect.signature(data.summarize)) == "(db_path, table)"
    assert data.IngestReport.__doc__ == (
        "What [`load_csv_to_sqlite`] did: the table it (re)created plus the inferred\n"
        "per-column schema. Mirrors [`IngestReport`]; frozen because ingest reports\n"
        "are immutable facts.")
    assert data.ColumnInfo.__doc__ == "One column's inferred schema, exposed inside a [`PyIngestReport`]."
    docs = {
        data.IngestReport.table: "The table the CSV was loaded into (dropped + recreated).",
        data.IngestReport.row_count: "Number of data rows inserted (header excluded).",
        data.IngestReport.columns: "One [`PyColumnInfo`] per CSV column, in header order.",
        data.IngestReport.source: "The recorded source path (`path.display()`), if any.",
        data.ColumnInfo.name: "The literal column name (verbatim from the CSV header).",
        data.ColumnInfo.null_count: "How many cells in this column were empty (stored as `NULL`).",
    }
    for attribute, doc in docs.items():
        assert attribute.__doc__ == doc
    assert all(t in data.ColumnInfo.dtype.__doc__ for t in ('"integer"', '"real"', '"text"'))
    assert "truncation flag is not surfaced" in data.query.__doc__
    assert "`TEXT` column has no\n`describe` key" in data.summarize.__doc__


def test_report_is_a_frozen_record(data, db, write_csv):
    report = data.load_csv_to_sqlite(write_csv("a,b,c\n1,x,2.5\n2,y,\n"), db, "t")
    assert repr(report) == "IngestReport(table='t', row_count=2, columns=3)"
    assert [repr(c) for c in report.columns] == [
        "ColumnInfo(name='a', dtype='integer', null_count=0)",
        "ColumnInfo(name='b', dtype='text', null_count=0)",
        "ColumnInfo(name='c', dtype='real', null_count=1)",
    ]
    # Every read of `columns` builds new objects; the classes define no equality.
    first, second = report.columns, report.columns
    assert first is not second and first[0] is not second[0] and first[0] != second[0]
    assert (first[0].name, first[0].dtype, first[0].null_count) == (second[0].name, second[0].dtype, 0)
    for target, attribute in ((report, "table"), (report, "columns"), (report.columns[0], "name")):
        with pytest.raises(AttributeError):
            setattr(target, attribute, "x")
    for cls in (data.IngestReport, data.ColumnInfo):
        with pytest.raises(TypeError, match=f"cannot create '{cls.__name__}' instances"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_repr_shows_the_name_as_it_is(data, db, write_csv):
    report = data.load_csv_to_sqlite(write_csv("it's\n1\n"), db, "q'uote")
    assert repr(report) == "IngestReport(table='q'uote', row_count=1, columns=1)"
    assert repr(report.columns[0]) == "ColumnInfo(name='it's', dtype='integer', null_count=0)"


def test_data_error_class(data, db, write_csv):
    assert data.DataError.__name__ == "PyDataError"
    assert data.DataError.__module__ == "_zirm_agent"
    assert data.DataError.__doc__ is None
    assert data.DataError.__bases__ == (Exception,)
    with pytest.raises(data.DataError) as caught:
        data.load_csv_to_sqlite(write_csv(""), db, "t")
    assert caught.value.args == ("empty csv: no header row",)
    assert str(caught.value) == "empty csv: no header row"


def test_paths_may_be_path_objects(data, tmp_path, write_csv):
    csv_path = pathlib.Path(write_csv("a\n1\n"))
    report = data.load_csv_to_sqlite(csv_path, tmp_path / "p.db", "t")
    assert report.source == str(csv_path)
    assert data.query(tmp_path / "p.db", "SELECT a FROM t") == [{"a": 1}]
    assert data.summarize(tmp_path / "p.db", "t")["row_count"] == 1


class Index:
    def __index__(self):
        return 1


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.load_csv_to_sqlite("a.csv", "x.db", 5), TypeError,
     "argument 'table': 'int' object is not an instance of 'str'"),
    (lambda d: d.load_csv_to_sqlite(b"a.csv", "x.db", "t"), TypeError,
     "argument 'csv_path': 'bytes' object is not an instance of 'str'"),
    (lambda d: d.load_csv_to_sqlite(3, "x.db", "t"), TypeError,
     "argument 'csv_path': 'int' object is not an instance of 'str'"),
    (lambda d: d.query("x.db"), TypeError, "query() missing 1 required positional argument: 'sql'"),
    (lambda d: d.query("x.db", "SELECT 1", 1, 2), TypeError,
     "query() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda d: d.query("x.db", sql="SELECT 1", cap=1), TypeError,
     "query() got an unexpected keyword argument 'cap'"),
    (lambda d: d.query("x.db", "SELECT 1", 1.5), TypeError,
     "argument 'row_cap': 'float' object cannot be interpreted as an integer"),
    (lambda d: d.query("x.db", "SELECT 1", "5"), TypeError,
     "argument 'row_cap': 'str' object cannot be interpreted as an integer"),
    (lambda d: d.query("x.db", "SELECT 1", -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda d: d.query("x.db", "SELECT 1", 2**64), OverflowError, "int too big to convert"),
    (lambda d: d.summarize("x.db", None), TypeError, "argument 'table': 'NoneType' object is not an instance of 'str'"),
])
def test_argument_errors_come_before_any_file_is_touched(data, tmp_path, monkeypatch, call, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as caught:
        call(data)
    assert str(caught.value) == message
    assert list(tmp_path.iterdir()) == []


def test_row_cap_takes_any_integer_index(data, db):
    assert data.query(db, "SELECT 1 AS a UNION ALL SELECT 2", Index()) == [{"a": 1}]


# With forced switches effectively off, the main thread can only run while the loading thread
# gives the interpreter lock up by itself; seeing `inside` set proves the call released it.
@pytest.mark.parametrize("operation", ["load", "query", "summarize"])
def test_calls_release_the_interpreter_lock(data, db, write_csv, operation):
    path = write_csv("a,b\n" + "".join(f"{i},{i * 0.5}\n" for i in range(20000)))
    data.load_csv_to_sqlite(path, db, "t")
    run = {
        "load": lambda: data.load_csv_to_sqlite(path, db, "t"),
        "query": lambda: data.query(db, "SELECT * FROM t ORDER BY b DESC"),
        "summarize": lambda: data.summarize(db, "t"),
    }[operation]
    state = {"inside": False, "seen": None}
    ready = threading.Event()

    def worker():
        state["inside"] = True
        ready.set()
        # A call that releases the lock lets the waiting thread in during one of the calls; one
        # call alone may end before a loaded machine schedules that thread. A call that holds the
        # lock keeps it out through all of them, as nothing else here gives the lock up.
        for _ in range(20):
            run()
            if state["seen"] is not None:
                break
        state["inside"] = False

    old = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        t = threading.Thread(target=worker)
        t.start()
        ready.wait()
        state["seen"] = state["inside"]
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert state["seen"] is True


def test_a_nul_in_a_path_is_refused_before_anything_is_made(data, tmp_path, write_csv):
    csv = write_csv("a\n1\n")
    fresh = tmp_path / "fresh"
    db = str(fresh / "data.db")
    nul_name = str(fresh / "da\0ta.db")
    nul_dir = str(fresh / "x\0y" / "data.db")
    cases = [
        (lambda: data.load_csv_to_sqlite(str(tmp_path / "a\0.csv"), db, "t"),
         "csv error: file name contained an unexpected NUL byte"),
        (lambda: data.load_csv_to_sqlite(csv, nul_name, "t"),
         f"sqlite error: nul byte found in provided data at position: {nul_name.index(chr(0))}"),
        (lambda: data.query(nul_name, "SELECT 1"),
         f"sqlite error: nul byte found in provided data at position: {nul_name.index(chr(0))}"),
        (lambda: data.summarize(nul_name, "t"),
         f"sqlite error: nul byte found in provided data at position: {nul_name.index(chr(0))}"),
        (lambda: data.query(nul_dir, "SELECT 1"), "io error: file name contained an unexpected NUL byte"),
    ]
    for call, message in cases:
        with pytest.raises(data.DataError) as caught:
            call()
        assert str(caught.value) == message
        assert not fresh.exists()
