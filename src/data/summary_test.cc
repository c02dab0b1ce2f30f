#include "data/summary.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zirm::data {
namespace {

TEST(Summary, DeclaredTypes) {
  const std::pair<const char*, Dtype> cases[] = {
      {"INTEGER", Dtype::Integer},
      {"int", Dtype::Integer},
      {"int8", Dtype::Integer},
      {"INTERVAL", Dtype::Integer},
      {"REAL", Dtype::Real},
      {"FLOAT", Dtype::Real},
      {"DOUBLE", Dtype::Real},
      {"DOUBLE PRECISION", Dtype::Real},
      {" double ", Dtype::Real},
      {"\xc2\xa0real\xe3\x80\x80", Dtype::Real},  // U+00A0 and U+3000 are white space too
      {"TEXT", Dtype::Text},
      {"VARCHAR(10)", Dtype::Text},
      {"NUMERIC", Dtype::Text},
      {"DECIMAL", Dtype::Text},
      {"BIGINT", Dtype::Text},
      {"SMALLINT", Dtype::Text},
      {"BOOLEAN", Dtype::Text},
      {"BLOB", Dtype::Text},
      {"FLO", Dtype::Text},
      {"", Dtype::Text},
      {"IN", Dtype::Text},
      {"\xc3\xa9int", Dtype::Text},
  };
  for (const auto& [declared, dtype] : cases)
    EXPECT_EQ(dtype_from_declared(declared), dtype) << declared;
}

std::vector<double> stats_of(const DescribeStats& d) {
  return {static_cast<double>(d.count), d.mean, d.std, d.min, d.q25, d.q50, d.q75, d.max};
}

std::vector<double> stats(std::vector<double> v) { return stats_of(describe(v)); }

TEST(Summary, Describe) {
  EXPECT_EQ(stats({}), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stats({7}), (std::vector<double>{1, 7, 0, 7, 7, 7, 7, 7}));
  EXPECT_EQ(stats({1, 2, 3, 4}),
            (std::vector<double>{4, 2.5, 1.2909944487358056, 1, 1.75, 2.5, 3.25, 4}));
  EXPECT_EQ(stats({10, 20}),
            (std::vector<double>{2, 15, 7.0710678118654755, 10, 12.5, 15, 17.5, 20}));
  EXPECT_EQ(stats({1, 1, 2}),
            (std::vector<double>{3, 1.3333333333333333, 0.5773502691896257, 1, 1, 1, 1.5, 2}));
}

// Quartiles next to infinities or at the ends of the double range: a position on a value gives
// that value, and the interpolation neither subtracts infinities nor overflows.
TEST(Summary, QuartilesOfExtremeValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> values;
    double q25, q50, q75;
  } cases[] = {
      {{1, 3, inf}, 2, 3, inf},
      {{-inf, -inf, 5}, -inf, -inf, -inf},
      {{-inf, 0, inf}, -inf, 0, inf},
      {{inf, inf, inf}, inf, inf, inf},
      {{-1e308, 1e308, 1e308}, 0, 1e308, 1e308},
      {{-1e308, 1e308}, -5e307, 0, 5e307},
  };
  for (const auto& c : cases) {
    DescribeStats d = describe(c.values);
    EXPECT_EQ((std::vector<double>{d.q25, d.q50, d.q75}),
              (std::vector<double>{c.q25, c.q50, c.q75}))
        << ::testing::PrintToString(c.values);
  }
}

// The summary sorts each numeric column itself: whatever the order and kind of its values, the
// statistics are those of the values sorted by std::sort, to the bit. Columns: ascending and
// descending integers, integers of both signs in no order, reals, integers mixed with reals and
// -0.0, integers beyond 2^53, and three integers around zero; more rows than one block of the
// read's values (2^16) holds.
TEST(Summary, StatisticsOfValuesInAnyOrder) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER, d REAL, e INTEGER, "
                         "f INTEGER, g INTEGER)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  constexpr int kRows = 70'000, kColumns = 7;
  std::vector<std::vector<double>> columns(kColumns);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int64_t i = 0; i < kRows; ++i) {
    const int64_t scattered = i * 7919 % 5003;
    const int64_t ints[] = {i, kRows - 1 - i,         scattered - 2500, 0,
                            0, i * 4'503'599'627'370, i % 3 - 1};
    for (int k = 0; k < kColumns; ++k) {
      if (k == 3 || (k == 4 && i % 3 != 0)) {
        const double real = k == 3 ? static_cast<double>(scattered) / 7.0 - 300
                                   : (i % 3 == 1 ? -0.0 : static_cast<double>(scattered) * 1.5);
        sqlite3_bind_double(insert, k + 1, real);
        columns[static_cast<size_t>(k)].push_back(real);
      } else {
        const int64_t v = k == 4 ? -scattered : ints[k];
        sqlite3_bind_int64(insert, k + 1, v);
        columns[static_cast<size_t>(k)].push_back(static_cast<double>(v));
      }
    }
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  auto summary = summarize_table(db, "t");
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  ASSERT_EQ(summary->columns.size(), size_t{kColumns});
  for (size_t k = 0; k < kColumns; ++k) {
    std::vector<double>& values = columns[k];
    std::sort(values.begin(), values.end());
    const ColumnSummary& c = summary->columns[k];
    ASSERT_TRUE(c.describe.has_value()) << c.name;
    EXPECT_EQ(stats_of(*c.describe), stats(values)) << c.name;
    EXPECT_EQ(c.distinct_count,
              static_cast<uint64_t>(std::unique(values.begin(), values.end()) - values.begin()))
        << c.name;
  }
  sqlite3_close(db);
}

// The budget decides only how the table is read, never the summary. The numeric values of the
// table below take 24,000 bytes (three columns of 1,000 doubles) and the distinct values of its
// byte-compared text column about 9,000 more: a budget they fit is one read of every column; one
// they do not fit (together, or the numeric values alone, or no column at all) gives up that
// read and reads groups of columns, the text columns' distinct values counted by SQLite past it.
TEST(Summary, TheBudgetGivesTheSameSummary) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE t (a INTEGER, b TEXT, c REAL, d TEXT COLLATE NOCASE, e INTEGER);"
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                   "INSERT INTO t SELECT i % 37, 'v' || (i % 101), CASE WHEN i % 7 = 0 THEN NULL "
                   "ELSE i / 8.0 END, "
                   "CASE WHEN i % 2 THEN 'X' || (i % 13) ELSE 'x' || (i % 13) END, -i FROM n",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  int reads = 0;
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) {
        *static_cast<int*>(ctx) +=
            std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))).starts_with("SELECT");
        return 0;
      },
      &reads);
  auto roomy = summarize_table(db, "t");
  ASSERT_TRUE(roomy.ok()) << roomy.error().display();
  const int roomy_reads = std::exchange(reads, 0);
  EXPECT_EQ(roomy_reads, 2);  // every column at once, then d's distinct values
  EXPECT_EQ(roomy->row_count, 1000u);
  const struct {
    uint64_t budget;
    bool read_at_once;
  } cases[] = {{0, false}, {12'000, false}, {26'000, false}, {40'000, true}};
  for (const auto& c : cases) {
    auto tight = summarize_table(db, "t", c.budget);
    ASSERT_TRUE(tight.ok()) << tight.error().display();
    if (c.read_at_once) {
      EXPECT_EQ(reads, roomy_reads) << c.budget;
    } else {
      EXPECT_GT(reads, roomy_reads + 1) << c.budget;  // the read given up, the row count, groups
    }
    reads = 0;
    ASSERT_EQ(tight->columns.size(), 5u);
    EXPECT_EQ(tight->row_count, roomy->row_count);
    for (size_t i = 0; i < 5; ++i) {
      const ColumnSummary& a = roomy->columns[i];
      const ColumnSummary& b = tight->columns[i];
      EXPECT_EQ(std::tie(a.name, a.dtype, a.null_count, a.distinct_count),
                std::tie(b.name, b.dtype, b.null_count, b.distinct_count))
          << c.budget;
      EXPECT_EQ(a.describe.has_value(), b.describe.has_value());
      if (a.describe && b.describe) EXPECT_EQ(stats_of(*a.describe), stats_of(*b.describe));
    }
    EXPECT_EQ(tight->columns[1].distinct_count, 101u);
    EXPECT_EQ(tight->columns[3].distinct_count, 13u);  // without case
  }
  sqlite3_close(db);
}

// A table wider than a function's arguments is read in one statement all the same: each column
// keeps its own values, NULLs and distinct values. Column k holds k, k + 1 and NULL (integers), or
// two texts that differ only for odd k.
TEST(Summary, AWideTable) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  constexpr int kColumns = 300;
  std::string create = "CREATE TABLE t (", rows[3] = {"(", "(", "("};
  for (int k = 0; k < kColumns; ++k) {
    const std::string sep = k == 0 ? "" : ", ", n = std::to_string(k);
    create += sep + "c" + n + (k % 3 == 2 ? " TEXT" : " INTEGER");
    if (k % 3 == 2) {
      rows[0] += sep + "'s" + n + "'";
      rows[1] += sep + "'s" + (k % 2 ? n + "x" : n) + "'";
      rows[2] += sep + "NULL";
    } else {
      rows[0] += sep + n;
      rows[1] += sep + std::to_string(k + 1);
      rows[2] += sep + "NULL";
    }
  }
  const std::string sql =
      create + "); INSERT INTO t VALUES " + rows[0] + "), " + rows[1] + "), " + rows[2] + ")";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  auto summary = summarize_table(db, "t");
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_EQ(summary->row_count, 3u);
  ASSERT_EQ(summary->columns.size(), size_t{kColumns});
  for (int k = 0; k < kColumns; ++k) {
    const ColumnSummary& c = summary->columns[static_cast<size_t>(k)];
    EXPECT_EQ(c.name, "c" + std::to_string(k));
    EXPECT_EQ(c.null_count, 1u) << k;
    if (k % 3 == 2) {
      EXPECT_EQ(c.distinct_count, k % 2 ? 2u : 1u) << k;
      EXPECT_FALSE(c.describe.has_value()) << k;
    } else {
      EXPECT_EQ(c.distinct_count, 2u) << k;
      ASSERT_TRUE(c.describe.has_value()) << k;
      EXPECT_EQ(c.describe->mean, k + 0.5) << k;
    }
  }
  sqlite3_close(db);
}

// A writer that commits while the summary runs must not make its numbers disagree: the summary
// reads one snapshot, on either road: one read, or a read given up for the budget and the
// statements after it. The writer here commits from inside the summary's own statements.
class SummarySnapshot : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SummarySnapshot, ReadsOneSnapshot) {
  std::string dir = (std::filesystem::temp_directory_path() / "zirm-summary-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/data.db";
  sqlite3* reader = nullptr;
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); "
                         "INSERT INTO t VALUES (1), (NULL), (3)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Hook {
    sqlite3* writer;
    int statements = 0;
    bool wrote = false;
  } hook{writer};
  // After the row count, every statement start adds rows from the other connection.
  sqlite3_trace_v2(
      reader, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void*) {
        auto* h = static_cast<Hook*>(ctx);
        if (++h->statements > 3) {
          h->wrote |= sqlite3_exec(h->writer, "INSERT INTO t VALUES (5), (6)", nullptr, nullptr,
                                   nullptr) == SQLITE_OK;
        }
        return 0;
      },
      &hook);
  auto summary = summarize_table(reader, "t", GetParam());
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_TRUE(hook.wrote);
  const ColumnSummary& x = summary->columns.at(0);
  EXPECT_EQ(summary->row_count, 3u);
  EXPECT_EQ(x.null_count, 1u);
  EXPECT_EQ(x.distinct_count, 2u);
  EXPECT_EQ(x.describe->count, 2u);
  EXPECT_EQ(x.describe->max, 3.0);
  EXPECT_TRUE(sqlite3_get_autocommit(reader));
  sqlite3_close(reader);
  sqlite3_close(writer);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Summary, SummarySnapshot, ::testing::Values(kSummaryReadBudget, 0));

}  // namespace
}  // namespace zirm::data
