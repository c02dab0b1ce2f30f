// The `data` submodule: CSV files into SQLite tables, capped queries and column summaries. Each
// function opens its own store on the path it is given, runs one operation with the interpreter
// lock released, converts the result and raises a failure as DataError; the store is then closed.
// Ctrl-C stops a query or a summary, which then raises what the signal's handler raised.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/store.h"
#include "process/run.h"
#include "python/internal/call.h"
#include "python/internal/docstrings.h"
#include "python/internal/interruptible.h"
#include "python/internal/submodules.h"

namespace zirm::py {

namespace {

using data::SqliteBackend;
namespace doc = docs::data;

constexpr char kModule[] = "zirm_agent._zirm_agent.data";

// Names as SQLite and the CSV header give them, shown with each invalid UTF-8 sequence replaced.
LossyTextResult lossy(std::string_view s) { return LossyTextResult{std::string(s)}; }
constexpr auto dtype_of = [](const auto& c) { return lossy(data::dtype_text(c.dtype)); };

}  // namespace

// One dict per row, keyed by column name in column order.
template <>
struct Shown<data::QueryResult> {
  static PyObject* cell(const data::QueryResult& r, const data::Cell& c) {
    switch (c.kind) {
      case data::Cell::Kind::Integer:
        return PyLong_FromLongLong(r.integer(c));
      case data::Cell::Kind::Real:
        return PyFloat_FromDouble(r.real(c));
      case data::Cell::Kind::Text:
        return new_text(r.text(c));  // already valid UTF-8
      case data::Cell::Kind::Null:
        break;
    }
    Py_RETURN_NONE;
  }
  static PyObject* make(const data::QueryResult& r) {
    std::vector<LossyTextResult> names;
    for (const std::string& name : r.columns) names.push_back(lossy(name));
    const size_t width = r.columns.size();
    return to_python(RowDicts{std::move(names), r.row_count, [&r, width](uint64_t i, size_t c) {
                                return cell(r, r.cells[i * width + c]);
                              }});
  }
};

template <>
struct Record<data::DescribeStats> {
  using D = data::DescribeStats;
  static constexpr std::tuple kFields{
      RecordField{"count", &D::count}, RecordField{"mean", &D::mean}, RecordField{"std", &D::std},
      RecordField{"min", &D::min},     RecordField{"q25", &D::q25},   RecordField{"q50", &D::q50},
      RecordField{"q75", &D::q75},     RecordField{"max", &D::max}};
};
template <>
struct Record<data::ColumnSummary> {
  using C = data::ColumnSummary;
  static constexpr std::tuple kFields{
      RecordField{"name", lossy_of<&C::name>}, RecordField{"dtype", dtype_of},
      RecordField{"null_count", &C::null_count}, RecordField{"distinct_count", &C::distinct_count},
      RecordField{"describe", &C::describe}};
};
template <>
struct Record<data::TableSummary> {
  using T = data::TableSummary;
  static constexpr std::tuple kFields{RecordField{"table", lossy_of<&T::table>},
                                      RecordField{"row_count", &T::row_count},
                                      RecordField{"columns", &T::columns}};
};

namespace {

constexpr Instance<data::ColumnInfo> kColumn;
constexpr Instance<data::IngestReport> kReport;
constexpr auto kNone = Access::None;
using Column = data::ColumnInfo;
using Report = data::IngestReport;

constexpr auto kColumnName =
    declare<>(kColumn, "name", kNone, {}, doc::kColumnName, lossy_of<&Column::name>);
constexpr auto kColumnType = declare<>(kColumn, "dtype", kNone, {}, doc::kColumnType, dtype_of);
constexpr auto kNullCount =
    declare<>(kColumn, "null_count", kNone, {}, doc::kNullCount, &Column::null_count);
constexpr auto kColumnRepr =
    declare<>(kColumn, "__repr__", kNone, {}, nullptr,
              attributes_repr<kColumnName, kColumnType, kNullCount>("ColumnInfo"));

constexpr auto kTable =
    declare<>(kReport, "table", kNone, {}, doc::kTable, lossy_of<&Report::table>);
constexpr auto kRowCount =
    declare<>(kReport, "row_count", kNone, {}, doc::kRowCount, &Report::row_count);
// Every read makes a new list of new ColumnInfo objects.
constexpr auto kColumns = declare<>(kReport, "columns", kNone, {}, doc::kColumns, &Report::columns);
constexpr auto kSource =
    declare<>(kReport, "source", kNone, {}, doc::kSource, lossy_of<&Report::source>);
// The columns by their number only.
constexpr auto kReportRepr =
    declare<>(kReport, "__repr__", kNone, {}, nullptr,
              attributes_repr<kTable, kRowCount, kColumns>("IngestReport"));

constexpr auto kLoad = declare<PathKeepingNul, PathKeepingNul, Text>(
    Function{kModule}, "load_csv_to_sqlite", kNone, {"csv_path", "db_path", "table"}, doc::kLoad,
    without_gil(
        [](const std::string& csv_path, const std::string& db_path, std::string_view table) {
          return data::load_csv_into(real_os(), db_path, csv_path, table);
        }));

// Runs `operation` on the store opened at `db_path` with the interpreter lock released, so that
// other Python threads go on, and yet stoppable by Ctrl-C: the interpreter's signal handlers run
// only with the lock held (and only on the main thread), so the store's stop check takes the lock
// back for the moment it runs them. Once a handler has raised (KeyboardInterrupt, say), the
// statement is interrupted, the store closed, the operation's own error dropped and the handler's
// exception raised.
template <class Operation>
PyObject* on_stoppable_store(const std::string& db_path, Operation&& operation) {
  auto result = interruptible([&] {
    GilReleased released;
    auto handlers_raised = [] {
      const PyGILState_STATE state = PyGILState_Ensure();
      const bool raised = process::InterruptCheck::requested();
      PyGILState_Release(state);
      return raised;
    };
    auto store = SqliteBackend::open(real_os(), db_path, handlers_raised);
    using Out = decltype(operation(store.value()));
    return store.ok() ? operation(store.value()) : Out(err(std::move(store).error()));
  });
  return result ? to_python(std::move(*result)) : nullptr;
}

constexpr auto kQuery = declare<PathKeepingNul, Text, OptU64>(
    Function{kModule}, "query", kNone, {"db_path", "sql", "row_cap"}, doc::kQuery,
    [](const std::string& db_path, std::string_view sql, std::optional<uint64_t> row_cap) {
      return on_stoppable_store(db_path, [&](SqliteBackend& store) {
        return store.query(sql, row_cap.value_or(data::DEFAULT_ROW_CAP));
      });
    });

constexpr auto kSummarize = declare<PathKeepingNul, Text>(
    Function{kModule}, "summarize", kNone, {"db_path", "table"}, doc::kSummarize,
    [](const std::string& db_path, std::string_view table) {
      return on_stoppable_store(db_path,
                                [&](SqliteBackend& store) { return store.summarize(table); });
    });

}  // namespace

BoxedClass& declared_class(Kind<data::ColumnInfo>) {
  return boxed<data::ColumnInfo>({.name = "ColumnInfo",
                                  .module = kModule,
                                  .doc = doc::kColumnInfo,
                                  .getters = getset_table<kColumnName, kColumnType, kNullCount>(),
                                  .repr = &instance_slot<kColumnRepr>});
}

BoxedClass& declared_class(Kind<data::IngestReport>) {
  return boxed<data::IngestReport>({.name = "IngestReport",
                                    .module = kModule,
                                    .doc = doc::kIngestReport,
                                    .getters = getset_table<kTable, kRowCount, kColumns, kSource>(),
                                    .repr = &instance_slot<kReportRepr>});
}

int build_data_module(PyObject* parent) {
  return build_module(parent, "data", [](PyObject* module) {
    if (add_classes<Report, Column>(module) < 0) return -1;
    if (add_functions(module, method_table<kLoad, kQuery, kSummarize>()) < 0) return -1;
    return add_module_error(module, ModuleError::Data, "DataError");
  });
}

}  // namespace zirm::py
