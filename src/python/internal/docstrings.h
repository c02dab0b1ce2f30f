// The docstrings of the submodules' callables and classes, kept as data apart from the
// declarations that use them: a declaration names its text, and the text is shown to Python
// byte for byte as it stands here.
#ifndef ZIRM_PYTHON_INTERNAL_DOCSTRINGS_H_
#define ZIRM_PYTHON_INTERNAL_DOCSTRINGS_H_

namespace zirm::py::docs {

namespace mcp {
// The adjacent literals join into one array, with a line break after each of its first three
// lines; the text matches CallableTable, which calls a kept callable with a str and returns
// json.dumps of its result.
inline constexpr char kServer[] =
    "A registry of MCP method handlers for Python: JSON-RPC method names mapped to synchronous\n"
    "Python callables, each called with the request's `params` as a JSON string and returning a\n"
    "value that `json.dumps` can serialise. It describes what a handler set looks like, for tests\n"
    "and for shims that proxy to a Python-side implementation.";
// Joined, the text reads "…receives", a break, "`(params: str)` (JSON-encoded) and must return a
// value that", a break, then "`json.dumps` accepts."; each break comes from an embedded \n, not
// from where the literals split.
inline constexpr char kRegister[] =
    "Register a Python callable for `method`. The callable receives\n`(params: str)` "
    "(JSON-encoded) and must return "
    "a value that\n`json.dumps` accepts.";
// The None named here is what CallableTable::call_to_json returns when no callable is kept under
// the name.
inline constexpr char kHandle[] =
    "Lookup-and-call: synchronously dispatch one request through a\nregistered Python callback and "
    "return its "
    "JSON-encoded result.\nReturns `None` if no handler is registered.";
inline constexpr char kRegisteredMethods[] = "Names of registered methods.";
inline constexpr char kToolDefinitions[] =
    "Return the static tool definitions the MCP server registers, so that\nPython callers can list "
    "the canonical "
    "tool schema without reaching into the\nserver's dispatch.";
}  // namespace mcp

namespace data {
inline constexpr char kColumnInfo[] =
    "One column's inferred schema, exposed inside a [`PyIngestReport`].";
inline constexpr char kColumnName[] = "The literal column name (verbatim from the CSV header).";
// The escaped quotes put literal double quotes around each type name in the text Python shows.
inline constexpr char kColumnType[] =
    "The inferred SQLite type as a lower-case string: \"integer\", \"real\" or \"text\".";
inline constexpr char kNullCount[] = "How many cells in this column were empty (stored as `NULL`).";
// Bracketed names such as [`IngestReport`] reach Python as written, brackets and backticks
// included, since the text is shown byte for byte.
inline constexpr char kIngestReport[] =
    "What [`load_csv_to_sqlite`] did: the table it (re)created plus the inferred\n"
    "per-column schema. Mirrors [`IngestReport`]; frozen because ingest reports\n"
    "are immutable facts.";
inline constexpr char kTable[] = "The table the CSV was loaded into (dropped + recreated).";
inline constexpr char kRowCount[] = "Number of data rows inserted (header excluded).";
inline constexpr char kColumns[] = "One [`PyColumnInfo`] per CSV column, in header order.";
inline constexpr char kSource[] = "The recorded source path (`path.display()`), if any.";
// The "\n\n" pair leaves an empty line between the two paragraphs of the shown text.
inline constexpr char kLoad[] =
    "Load `csv_path` into `table` of the on-disk SQLite database at `db_path`,\n"
    "dropping and recreating the table, and return the [`IngestReport`].\n"
    "\n"
    "A thin wrapper over [`SqliteBackend::open`] and [`DataStore::ingest_csv`];\n"
    "all type inference and identifier safety live there.";
// Adjacent literals join with no separator, so each line's \n is its only break; a literal ending
// without one would run into the next line's first word.
inline constexpr char kQuery[] =
    "Run `sql` against the database at `db_path` and return up to `row_cap` rows\n"
    "(default [`DEFAULT_ROW_CAP`]) as a list of dicts, one per row, keyed by column name.\n"
    "\n"
    "Cells map NULL to None, INTEGER to int, REAL to float, and TEXT and BLOB to str;\n"
    "an integer never widens to a float, and a 0 or 1 from a SQL comparison stays an\n"
    "int. The truncation flag is not surfaced here.";
// The braces and question mark are plain characters of the text, sketching the dict's shape;
// "describe"? marks the key a TEXT column lacks.
inline constexpr char kSummarize[] =
    "Compute schema and per-column statistics for `table` in the database at\n"
    "`db_path`, returned as a dict: {\"table\", \"row_count\", \"columns\": [{\"name\",\n"
    "\"dtype\", \"null_count\", \"distinct_count\", \"describe\"?}]}, where \"describe\"\n"
    "holds count, mean, std, min, q25, q50, q75 and max. A `TEXT` column has no\n"
    "`describe` key.";
}  // namespace data

}  // namespace zirm::py::docs

#endif  // ZIRM_PYTHON_INTERNAL_DOCSTRINGS_H_
