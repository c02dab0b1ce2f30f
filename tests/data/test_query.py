"""Queries: the cell mapping, the row cap, and the statements refused before they run."""
import base64
import os
import random

import pytest

from data_helpers import stored


@pytest.fixture
def five(data, db, write_csv):
    data.load_csv_to_sqlite(write_csv("id,name\n1,a\n2,b\n3,c\n4,d\n5,e\n"), db, "t")
    return db


def test_cells_map_to_python_values(data, db):
    rows = data.query(db, "SELECT 1 AS a, 2.5 AS b, NULL AS c, 'x' AS d, 2 > 1 AS e, 1e999 AS f, -1e999 AS g")
    assert rows == [{"a": 1, "b": 2.5, "c": None, "d": "x", "e": 1, "f": None, "g": None}]
    assert [type(v) for v in rows[0].values()] == [int, float, type(None), str, int, type(None), type(None)]
    big = data.query(db, "SELECT 9223372036854775807 AS m, -9223372036854775808 AS n")
    assert big == [{"m": 2**63 - 1, "n": -2**63}]


def test_repeated_column_names_keep_the_first_place_and_the_last_value(data, db):
    [row] = data.query(db, "SELECT 1 AS a, 2 AS b, 3 AS a")
    assert list(row.items()) == [("a", 3), ("b", 2)]


def test_blobs_read_as_base64(data, db):
    rng = random.Random(7)
    blobs = [b"", b"\x00", b"\x00\xff", b"\x00\xff\x10", b"\xfb\xff\xbf\x00"] + [
        rng.randbytes(rng.randrange(1, 300)) for _ in range(20)]
    sql = " UNION ALL ".join(f"SELECT {i} AS i, x'{b.hex()}' AS b" for i, b in enumerate(blobs))
    rows = data.query(db, sql + " ORDER BY i")
    assert [r["b"] for r in rows] == [base64.b64encode(b).decode() for b in blobs]


@pytest.mark.parametrize("raw", [
    b"plain", b"a\xffb", b"\xc3", b"\xc3(", b"\xe2\x82", b"\xe2\x82(x", b"\xf0\x9f\x98", b"\xed\xa0\x80",
    b"\xc0\xaf", b"\xf4\x90\x80\x80", b"ok \xe2\x82\xac \xff\xfe end", b"\x80\x80\x80",
])
def test_invalid_utf8_text_is_replaced(data, db, raw):
    [row] = data.query(db, f"SELECT CAST(x'{raw.hex()}' AS TEXT) AS s, typeof(CAST(x'{raw.hex()}' AS TEXT)) AS k")
    assert row == {"s": raw.decode("utf-8", "replace"), "k": "text"}


def test_row_cap(data, five):
    cases = {2: 2, 5: 5, 6: 5, 0: 0}
    for cap, count in cases.items():
        assert data.query(five, "SELECT id FROM t ORDER BY id", cap) == [{"id": i} for i in range(1, count + 1)]


def test_default_row_cap(data, db):
    sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100001) SELECT x FROM c"
    assert len(data.query(db, sql)) == 100000
    assert len(data.query(db, sql, None)) == 100000
    assert len(data.query(db, sql, 100001)) == 100001


def test_statements_that_change_the_database(data, five):
    assert data.query(five, "DELETE FROM t WHERE id > 3") == []
    assert stored(five, "SELECT id FROM t") == [(1,), (2,), (3,)]
    assert data.query(five, "CREATE TABLE u (x INTEGER)") == []
    assert data.query(five, "SELECT name FROM sqlite_master WHERE name = 'u'") == [{"name": "u"}]
    # A transaction the statement opens ends with the call, rolled back.
    assert data.query(five, "BEGIN") == []
    assert data.query(five, "SELECT count(*) AS n FROM t") == [{"n": 3}]


@pytest.mark.parametrize("sql", ["SELECT 1", "SELECT 1;", "SELECT 1 ; -- done\n", "SELECT 1 ; /* a */ ; ;\n\t/* b", "", "  -- only a comment"])
def test_single_statements(data, db, sql):
    assert data.query(db, sql) == ([{"1": 1}] if "SELECT" in sql else [])


@pytest.mark.parametrize("sql, message", [
    ("SELECT * FROM t WHERE id = ?1", "Wrong number of parameters passed to query. Got 0, needed 1"),
    ("SELECT :a, :b", "Wrong number of parameters passed to query. Got 0, needed 2"),
    ("DELETE FROM t WHERE id = ?1 OR ?1 IS NULL", "Wrong number of parameters passed to query. Got 0, needed 1"),
    ("SELECT 1; DELETE FROM t", "Multiple statements provided"),
    ("DELETE FROM t; SELECT 1", "Multiple statements provided"),
    ("SELECT 1; x", "Multiple statements provided"),
    ("SELECT 1\0; DELETE FROM t", "Multiple statements provided"),
])
def test_refused_statements_change_nothing(data, five, sql, message):
    with pytest.raises(data.DataError) as caught:
        data.query(five, sql)
    assert str(caught.value) == "sqlite error: " + message
    assert stored(five, "SELECT count(*) FROM t") == [(5,)]


@pytest.mark.parametrize("sql, phrase", [
    ("SELECT x FROM missing", "no such table: missing"),
    ("SELEC 1", "syntax error"),
    ("ATTACH DATABASE 'other.db' AS other", "too many attached databases"),
    ("SELECT load_extension('libm')", "not authorized"),
    ("UPDATE sqlite_master SET sql = 'x'", "may not be modified"),
])
def test_sqlite_failures(data, db, sql, phrase, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(data.DataError) as caught:
        data.query(db, sql)
    assert str(caught.value).startswith("sqlite error: ")
    assert phrase in str(caught.value)
    assert not os.path.exists(tmp_path / "other.db")


def test_querying_a_new_path_creates_an_empty_store(data, tmp_path):
    db = str(tmp_path / "a" / "b" / "new.db")
    with pytest.raises(data.DataError, match="^sqlite error: .*no such table: t"):
        data.query(db, "SELECT * FROM t")
    assert stored(db, "SELECT name FROM sqlite_master WHERE type = 'table'") == [("__datasets",)]
    assert stored(db, "PRAGMA journal_mode") == [("wal",)]


def test_open_failures(data, tmp_path):
    (tmp_path / "file").write_text("x")
    (tmp_path / "text.db").write_text("not a database " * 300)
    for path, message in [(tmp_path / "file" / "x.db", "io error: File exists (os error 17)"),
                          (tmp_path / "file" / "sub" / "x.db", "io error: Not a directory (os error 20)")]:
        with pytest.raises(data.DataError) as caught:
            data.query(path, "SELECT 1")
        assert str(caught.value) == message
    with pytest.raises(data.DataError) as caught:
        data.query(tmp_path / "text.db", "SELECT 1")
    assert str(caught.value).startswith("sqlite error: ") and "not a database" in str(caught.value)


def test_defensive_mode_keeps_the_journal(data, db):
    assert data.query(db, "PRAGMA journal_mode = OFF") == [{"journal_mode": "wal"}]


@pytest.mark.parametrize("sql", [
    "SELECT hex(fts3_tokenizer('simple'))",  # the address of a tokenizer module in this process
    "SELECT fts3_tokenizer('mine', x'0000000000000000')",  # installs a tokenizer at any address
])
def test_the_fts3_tokenizer_function_is_refused(data, db, sql):
    with pytest.raises(data.DataError) as caught:
        data.query(db, sql)
    assert str(caught.value) == "sqlite error: not authorized to use function: fts3_tokenizer"
    # Full-text search itself still works.
    data.query(db, "CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts4(body, tokenize=simple)")
    data.query(db, "INSERT INTO docs VALUES ('hello world')")
    assert data.query(db, "SELECT body FROM docs WHERE docs MATCH 'hello'") == [{"body": "hello world"}]
