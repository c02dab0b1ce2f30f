# Type stubs of the `data` submodule: CSV files into SQLite tables, capped queries, column summaries.
from os import PathLike
from typing import Any, Literal, SupportsIndex, final

__all__ = ["IngestReport", "ColumnInfo", "load_csv_to_sqlite", "query", "summarize", "DataError"]

_Path = str | PathLike[str]

@final
class IngestReport:
    """What [`load_csv_to_sqlite`] did: the table it (re)created plus the inferred
    per-column schema. Mirrors [`IngestReport`]; frozen because ingest reports
    are immutable facts."""

    @property
    def table(self) -> str:
        """The table the CSV was loaded into (dropped + recreated)."""
    @property
    def row_count(self) -> int:
        """Number of data rows inserted (header excluded)."""
    @property
    def columns(self) -> list[ColumnInfo]:
        """One [`PyColumnInfo`] per CSV column, in header order."""
    @property
    def source(self) -> str | None:
        """The recorded source path (`path.display()`), if any."""

@final
class ColumnInfo:
    """One column's inferred schema, exposed inside a [`PyIngestReport`]."""

    @property
    def name(self) -> str:
        """The literal column name (verbatim from the CSV header)."""
    @property
    def dtype(self) -> Literal["integer", "real", "text"]:
        """The inferred SQLite type as a lower-case string: "integer", "real" or "text"."""
    @property
    def null_count(self) -> int:
        """How many cells in this column were empty (stored as `NULL`)."""

class DataError(Exception): ...

def load_csv_to_sqlite(csv_path: _Path, db_path: _Path, table: str) -> IngestReport:
    """Load `csv_path` into `table` of the on-disk SQLite database at `db_path`,
    dropping and recreating the table, and return the [`IngestReport`].

    A thin wrapper over [`SqliteBackend::open`] and [`DataStore::ingest_csv`];
    all type inference and identifier safety live there."""

def query(db_path: _Path, sql: str, row_cap: SupportsIndex | None = None) -> list[dict[str, Any]]:
    """Run `sql` against the database at `db_path` and return up to `row_cap` rows
    (default [`DEFAULT_ROW_CAP`]) as a list of dicts, one per row, keyed by column name.

    Cells map NULL to None, INTEGER to int, REAL to float, and TEXT and BLOB to str;
    an integer never widens to a float, and a 0 or 1 from a SQL comparison stays an
    int. The truncation flag is not surfaced here."""

def summarize(db_path: _Path, table: str) -> dict[str, Any]:
    """Compute schema and per-column statistics for `table` in the database at
    `db_path`, returned as a dict: {"table", "row_count", "columns": [{"name",
    "dtype", "null_count", "distinct_count", "describe"?}]}, where "describe"
    holds count, mean, std, min, q25, q50, q75 and max. A `TEXT` column has no
    `describe` key."""
