"""Column summaries against Python's statistics module, and the shapes and failures of the result."""
import random
import sqlite3
import statistics
from contextlib import closing

import pytest

from data_helpers import stored


def make(db, *statements):
    with closing(sqlite3.connect(db)) as c:
        for s in statements:
            c.execute(s)
        c.commit()


def described(db, data, table="t"):
    return {c["name"]: c.get("describe") for c in data.summarize(db, table)["columns"]}


STATS = ["count", "mean", "std", "min", "q25", "q50", "q75", "max"]


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3, 4], [4, 2.5, 1.2909944487358056, 1.0, 1.75, 2.5, 3.25, 4.0]),
    ([10, 20], [2, 15.0, 7.0710678118654755, 10.0, 12.5, 15.0, 17.5, 20.0]),
    ([7], [1, 7.0, 0.0, 7.0, 7.0, 7.0, 7.0, 7.0]),
    ([None, None], [0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]),
])
def test_describe_cases(data, db, values, expected):
    make(db, "CREATE TABLE t (x INTEGER)", *[f"INSERT INTO t VALUES ({'NULL' if v is None else v})" for v in values])
    [column] = data.summarize(db, "t")["columns"]
    assert [column["describe"][k] for k in STATS] == expected
    assert column["null_count"] == values.count(None)
    assert column["distinct_count"] == len({v for v in values if v is not None})


def test_quartiles_next_to_infinity(data, db):
    make(db, "CREATE TABLE t (x REAL)", "INSERT INTO t VALUES (1), (1e999), (3)")
    [column] = data.summarize(db, "t")["columns"]
    assert [column["describe"][k] for k in ("q25", "q50", "q75", "max")] == [2.0, 3.0, float("inf"), float("inf")]


def test_real_column_with_nulls_and_repeats(data, db):
    make(db, "CREATE TABLE t (x REAL)", "INSERT INTO t VALUES (1.0), (NULL), (1.0), (2.0)")
    assert data.summarize(db, "t") == {
        "table": "t", "row_count": 4, "columns": [{
            "name": "x", "dtype": "real", "null_count": 1, "distinct_count": 2,
            "describe": {"count": 3, "mean": 1.3333333333333333, "std": 0.5773502691896257, "min": 1.0,
                         "q25": 1.0, "q50": 1.0, "q75": 1.5, "max": 2.0}}]}


def test_shapes_and_plain_types(data, db, write_csv):
    data.load_csv_to_sqlite(write_csv("a,b,c\n1,x,\n2,y,\n2,,\n"), db, "t")
    summary = data.summarize(db, "t")
    assert list(summary) == ["table", "row_count", "columns"]
    a, b, c = summary["columns"]
    assert list(a) == ["name", "dtype", "null_count", "distinct_count", "describe"]
    assert list(b) == ["name", "dtype", "null_count", "distinct_count"]  # no describe for text
    assert (b["null_count"], b["distinct_count"]) == (1, 2)
    assert (c["dtype"], c["null_count"], c["distinct_count"], c["describe"]["count"]) == ("integer", 3, 0, 0)

    def plain(v):
        if isinstance(v, dict):
            return type(v) is dict and all(type(k) is str and plain(x) for k, x in v.items())
        if isinstance(v, list):
            return type(v) is list and all(plain(x) for x in v)
        return type(v) in (str, int, float)
    assert plain(summary)


def test_header_only_file(data, db, write_csv):
    data.load_csv_to_sqlite(write_csv("a,b\n"), db, "t")
    summary = data.summarize(db, "t")
    assert summary["row_count"] == 0
    for column in summary["columns"]:
        assert (column["dtype"], column["null_count"], column["distinct_count"]) == ("integer", 0, 0)
        assert column["describe"] == dict.fromkeys(STATS, 0.0) | {"count": 0}


def test_declared_types_decide(data, db):
    make(db, 'CREATE TABLE t (a BIGINT, b " double ", c int8, d VARCHAR(3), e)', "INSERT INTO t VALUES (1, 2, 3, 4, 5)")
    assert [(c["name"], c["dtype"], "describe" in c) for c in data.summarize(db, "t")["columns"]] == [
        ("a", "text", False), ("b", "real", True), ("c", "integer", True), ("d", "text", False), ("e", "text", False)]


def test_names_needing_quotes_and_views(data, db):
    make(db, 'CREATE TABLE "my ""t""" ("a b" INTEGER)', 'INSERT INTO "my ""t""" VALUES (1), (3)',
         'CREATE VIEW v AS SELECT "a b" * 2 AS d FROM "my ""t"""')
    assert data.summarize(db, 'my "t"')["columns"][0]["describe"]["mean"] == 2.0
    view = data.summarize(db, "v")
    assert (view["table"], view["row_count"], view["columns"][0]["dtype"]) == ("v", 2, "text")


def test_missing_table(data, db):
    with pytest.raises(data.DataError) as caught:
        data.summarize(db, "missing one")
    assert str(caught.value) == "no such table: `missing one`"


@pytest.mark.parametrize("table, declared, values", [
    ("t", "", ["1", "1.0", "'1'", "x'31'", "NULL", "2.5", "-0.0", "0", "'1'"]),
    ("t", "BIGINT", ["9007199254740993", "9007199254740992", "9007199254740992.0", "1e300", "1e300", "-1e300"]),
    ("t", "TEXT", ["'\u00e9'", "'e'", "CAST(x'c3a9' AS TEXT)", "x'c3a9'", "''", "x''", "'e'"]),
    ("t", "TEXT COLLATE NOCASE", ["'a'", "'A'", "'b'", "NULL"]),
    ("v", "TEXT", ["'a'", "'A'", "'b'"]),  # the view's column compares without case
])
def test_distinct_counts_of_text_columns_are_sqlites(data, db, table, declared, values):
    make(db, f"CREATE TABLE t (x {declared})", "CREATE VIEW v AS SELECT x COLLATE NOCASE AS x FROM t",
         *[f"INSERT INTO t VALUES ({v})" for v in values])
    [column] = data.summarize(db, table)["columns"]
    [(expected,)] = stored(db, f"SELECT COUNT(DISTINCT x) FROM {table}")
    assert (column["dtype"], column["distinct_count"]) == ("text", expected)


@pytest.mark.parametrize("value, kind", [("'abc'", "Text"), ("x'00'", "Blob")])
def test_text_in_a_numeric_column_fails_the_summary(data, db, value, kind):
    make(db, "CREATE TABLE t (x INTEGER)", f"INSERT INTO t VALUES (1), ({value})")
    with pytest.raises(data.DataError) as caught:
        data.summarize(db, "t")
    assert str(caught.value) == f"sqlite error: Invalid column type {kind} at index: 0, name: x"


def test_the_first_numeric_column_holding_text_is_named(data, db):
    # In column order; within a column a text before a blob, as the values sort.
    make(db, "CREATE TABLE t (a INTEGER, b REAL, c INTEGER)", "INSERT INTO t VALUES (1, x'00', 'z'), (2, 'y', 3)")
    with pytest.raises(data.DataError) as caught:
        data.summarize(db, "t")
    assert str(caught.value) == "sqlite error: Invalid column type Text at index: 0, name: b"


def test_statistics_match_python(data, db, write_csv):
    rng = random.Random(3)
    rows = []
    for _ in range(3000):
        rows.append([
            str(rng.randrange(-10**6, 10**6)) if rng.random() > 0.1 else "",
            repr(rng.uniform(-1e3, 1e3)) if rng.random() > 0.2 else "",
            str(rng.randrange(0, 20)),
            rng.choice(["x", "y", "z", ""]),
        ])
    data.load_csv_to_sqlite(write_csv("i,r,small,s\n" + "".join(",".join(r) + "\n" for r in rows)), db, "t")
    summary = data.summarize(db, "t")
    assert summary["row_count"] == len(rows)
    for index, column in enumerate(summary["columns"]):
        cells = [r[index] for r in rows if r[index] != ""]
        assert column["null_count"] == len(rows) - len(cells)
        if column["dtype"] == "text":
            assert column["distinct_count"] == len(set(cells))
            continue
        values = sorted(float(c) for c in cells)
        assert column["distinct_count"] == len(set(values))
        q25, q50, q75 = statistics.quantiles(values, n=4, method="inclusive")
        expected = [len(values), statistics.fmean(values), statistics.stdev(values), values[0], q25, q50, q75,
                    values[-1]]
        got = [column["describe"][k] for k in STATS]
        assert got[0] == expected[0] and got[3] == expected[3] and got[7] == expected[7]
        assert got[1:] == pytest.approx(expected[1:], rel=1e-12, abs=1e-12)


def test_distinct_counts_follow_sqlite_equality(data, db):
    # 2^53 + 1 and 2^53 are one double but two integers; the integer 1 and the real 1.0 are one value.
    make(db, "CREATE TABLE a (x INTEGER)", "CREATE TABLE b (x REAL)",
         "INSERT INTO a VALUES (9007199254740993), (9007199254740992), (1)", "INSERT INTO b VALUES (1.0), (2.5)",
         "CREATE VIEW v AS SELECT x FROM a UNION ALL SELECT x FROM b")
    assert stored(db, "SELECT COUNT(DISTINCT x) FROM v") == [(4,)]
    [column] = data.summarize(db, "v")["columns"]
    assert (column["dtype"], column["distinct_count"], column["describe"]["count"]) == ("integer", 4, 5)
    assert column["describe"]["max"] == 9007199254740992.0
