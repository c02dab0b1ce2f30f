"""Helpers shared by the data tests."""
import sqlite3
from contextlib import closing


def stored(db, sql, *params):
    """Rows as Python's own sqlite3 module reads them."""
    with closing(sqlite3.connect(db)) as c:
        return c.execute(sql, params).fetchall()
