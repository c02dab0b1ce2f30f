// The `data` submodule: CSV files into SQLite tables, capped queries and column summaries. Each
// function opens its own store on the database path it is given, runs one store operation with the
// interpreter lock released (the operation touches no Python object: a text argument is read in
// place from its immutable str), takes the lock back, converts the result and raises a failure as DataError. The store is
// dropped, closing its connection, before the function returns.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.h"
#include "data/store.h"
#include "python/call.h"
#include "python/submodules.h"

namespace zirm::py {

namespace {

using data::SqliteBackend;

constexpr char kModule[] = "zirm_agent._zirm_agent.data";

// --- Result classes -----------------------------------------------------------------------------

// Names as SQLite and the CSV header give them, shown with each invalid UTF-8 sequence replaced.
LossyTextResult lossy(std::string_view s) { return LossyTextResult{std::string(s)}; }

constexpr Instance<data::ColumnInfo> kColumn;
constexpr Instance<data::IngestReport> kReport;
constexpr auto kNone = Access::None;
using Column = data::ColumnInfo;
using Report = data::IngestReport;

constexpr auto kColumnName = declare<>(kColumn, "name", kNone, {}, "The literal column name (verbatim from the CSV header).",
                                       [](const Column& c) { return lossy(c.name); });
constexpr auto kColumnType = declare<>(kColumn, "dtype", kNone, {}, "The inferred SQLite type as a lower-case string: \"integer\", \"real\" or \"text\".",
                                       [](const Column& c) { return lossy(data::dtype_text(c.dtype)); });
constexpr auto kNullCount = declare<>(kColumn, "null_count", kNone, {}, "How many cells in this column were empty (stored as `NULL`).", &Column::null_count);
constexpr auto kColumnRepr = declare<>(kColumn, "__repr__", kNone, {}, nullptr, [](const Column& c) {
  return lossy("ColumnInfo(name='" + c.name + "', dtype='" + std::string(data::dtype_text(c.dtype)) + "', null_count=" + u64_text(c.null_count) + ")");
});

constexpr auto kTable = declare<>(kReport, "table", kNone, {}, "The table the CSV was loaded into (dropped + recreated).",
                                  [](const Report& r) { return lossy(r.table); });
constexpr auto kRowCount = declare<>(kReport, "row_count", kNone, {}, "Number of data rows inserted (header excluded).", &Report::row_count);
// Every read makes a new list of new ColumnInfo objects.
constexpr auto kColumns = declare<>(kReport, "columns", kNone, {}, "One [`PyColumnInfo`] per CSV column, in header order.", &Report::columns);
constexpr auto kSource = declare<>(kReport, "source", kNone, {}, "The recorded source path (`path.display()`), if any.",
                                   [](const Report& r) { return r.source ? std::optional(lossy(*r.source)) : std::nullopt; });
constexpr auto kReportRepr = declare<>(kReport, "__repr__", kNone, {}, nullptr, [](const Report& r) {
  return lossy("IngestReport(table='" + r.table + "', row_count=" + u64_text(r.row_count) + ", columns=" + u64_text(r.columns.size()) + ")");
});

}  // namespace

BoxedClass& declared_class(Kind<data::ColumnInfo>) {
  return boxed<data::ColumnInfo>({.name = "ColumnInfo", .module = kModule, .doc = "One column's inferred schema, exposed inside a [`PyIngestReport`].",
                                  .getters = getset_table<kColumnName, kColumnType, kNullCount>(), .repr = &instance_slot<kColumnRepr>});
}

BoxedClass& declared_class(Kind<data::IngestReport>) {
  return boxed<data::IngestReport>({.name = "IngestReport", .module = kModule,
                                    .doc = "What [`load_csv_to_sqlite`] did: the table it (re)created plus the inferred\n"
                                           "per-column schema. Mirrors [`IngestReport`]; frozen because ingest reports\n"
                                           "are immutable facts.",
                                    .getters = getset_table<kTable, kRowCount, kColumns, kSource>(), .repr = &instance_slot<kReportRepr>});
}

// --- Conversions --------------------------------------------------------------------------------

// One dict per row, keyed by column name in column order.
template <>
struct Shown<data::QueryResult> {
  static PyObject* cell(const data::QueryResult& r, const data::Cell& c) {
    switch (c.kind) {
      case data::Cell::Kind::Integer: return PyLong_FromLongLong(r.integer(c));
      case data::Cell::Kind::Real: return PyFloat_FromDouble(r.real(c));
      case data::Cell::Kind::Text: return new_text(r.text(c));  // already valid UTF-8
      case data::Cell::Kind::Null: break;
    }
    Py_RETURN_NONE;
  }
  static PyObject* make(const data::QueryResult& r) {
    std::vector<LossyTextResult> names;
    for (const std::string& name : r.columns) names.push_back(lossy(name));
    const size_t width = r.columns.size();
    return to_python(RowDicts{std::move(names), r.row_count, [&r, width](uint64_t i, size_t c) { return cell(r, r.cells[i * width + c]); }});
  }
};

// A summary as dicts.
template <>
struct Record<data::DescribeStats> {
  using D = data::DescribeStats;
  static constexpr std::tuple kFields{RecordField{"count", &D::count}, RecordField{"mean", &D::mean},
                                      RecordField{"std", &D::std},     RecordField{"min", &D::min},
                                      RecordField{"q25", &D::q25},     RecordField{"q50", &D::q50},
                                      RecordField{"q75", &D::q75},     RecordField{"max", &D::max}};
};
template <>
struct Record<data::ColumnSummary> {
  using C = data::ColumnSummary;
  static constexpr std::tuple kFields{RecordField{"name", [](const C& c) { return lossy(c.name); }},
                                      RecordField{"dtype", [](const C& c) { return lossy(data::dtype_text(c.dtype)); }},
                                      RecordField{"null_count", &C::null_count},
                                      RecordField{"distinct_count", &C::distinct_count},
                                      RecordField{"describe", &C::describe}};
};
template <>
struct Record<data::TableSummary> {
  using T = data::TableSummary;
  static constexpr std::tuple kFields{RecordField{"table", [](const T& t) { return lossy(t.table); }},
                                      RecordField{"row_count", &T::row_count}, RecordField{"columns", &T::columns}};
};

namespace {

// --- Functions ----------------------------------------------------------------------------------

// Opens the store at `db_path`, runs `op` on it and drops it again: a core call for without_gil.
template <class Op>
auto with_store(const std::string& db_path, Op op) -> decltype(op(std::declval<SqliteBackend&>())) {
  auto store = SqliteBackend::open(db_path);
  if (!store.ok()) return err(std::move(store).error());
  return op(store.value());
}

constexpr Function kFunction{kModule};

constexpr auto kLoad = declare<Path, Path, Text>(
    kFunction, "load_csv_to_sqlite", kNone, {"csv_path", "db_path", "table"},
    "Load `csv_path` into `table` of the on-disk SQLite database at `db_path`,\n"
    "dropping and recreating the table, and return the [`IngestReport`].\n"
    "\n"
    "A thin wrapper over [`SqliteBackend::open`] and [`DataStore::ingest_csv`];\n"
    "all type inference and identifier safety live there.",
    without_gil([](const std::string& csv_path, const std::string& db_path, std::string_view table) {
      return with_store(db_path, [&](SqliteBackend& store) { return store.ingest_csv(csv_path, std::string(table)); });
    }));

constexpr auto kQuery = declare<Path, Text, OptU64>(
    kFunction, "query", kNone, {"db_path", "sql", "row_cap"},
    "Run `sql` against the database at `db_path` and return up to `row_cap` rows\n"
    "(default [`DEFAULT_ROW_CAP`]) as a list of dicts, one per row, keyed by column name.\n"
    "\n"
    "Cells map NULL to None, INTEGER to int, REAL to float, and TEXT and BLOB to str;\n"
    "an integer never widens to a float, and a 0 or 1 from a SQL comparison stays an\n"
    "int. The truncation flag is not surfaced here.",
    without_gil([](const std::string& db_path, std::string_view sql, std::optional<uint64_t> row_cap) {
      return with_store(db_path, [&](SqliteBackend& store) { return store.query(std::string(sql), row_cap.value_or(data::DEFAULT_ROW_CAP)); });
    }));

constexpr auto kSummarize = declare<Path, Text>(
    kFunction, "summarize", kNone, {"db_path", "table"},
    "Compute schema and per-column statistics for `table` in the database at\n"
    "`db_path`, returned as a dict: {\"table\", \"row_count\", \"columns\": [{\"name\",\n"
    "\"dtype\", \"null_count\", \"distinct_count\", \"describe\"?}]}, where \"describe\"\n"
    "holds count, mean, std, min, q25, q50, q75 and max. A `TEXT` column has no\n"
    "`describe` key.",
    without_gil([](const std::string& db_path, std::string_view table) {
      return with_store(db_path, [&](SqliteBackend& store) { return store.summarize(std::string(table)); });
    }));

}  // namespace

int build_data_module(PyObject* parent) {
  return build_module(parent, "data", [](PyObject* module) {
    if (add_class(module, ClassOf<Report>::klass()) < 0 || add_class(module, ClassOf<Column>::klass()) < 0) return -1;
    if (add_functions(module, method_table<kLoad, kQuery, kSummarize>()) < 0) return -1;
    PyObject* error = module_error_class(ModuleError::Data);
    if (error == nullptr) return -1;
    return add_to_module(module, "DataError", error);
  });
}

}  // namespace zirm::py
