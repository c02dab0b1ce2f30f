#include "data/summary.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "data/internal/sqlite_util.h"
#include "data/store.h"

namespace zirm::data {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A count read back from SQLite; a negative one counts as 0.
uint64_t count_of(sqlite3_stmt* s, int column) {
  const int64_t v = sqlite3_column_int64(s, column);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The single count a "SELECT COUNT(...)" statement returns.
DResult<uint64_t> single_count(sqlite3* db, const std::string& sql) {
  ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, sql));
  if (sqlite3_step(s.get()) != SQLITE_ROW) return err(sqlite_failure(db));
  return count_of(s.get(), 0);
}

struct Declared {
  std::string name;
  std::string type;
};

DResult<std::vector<Declared>> table_info(sqlite3* db, const std::string& qt) {
  ZIRM_ASSIGN_OR_RETURN(Statement s, prepare(db, "PRAGMA table_info(" + qt + ")"));
  std::vector<Declared> columns;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto text = [&](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i));
      return p == nullptr ? std::string()
                          : std::string(p, static_cast<size_t>(sqlite3_column_bytes(s.get(), i)));
    };
    columns.push_back({text(1), text(2)});
  }
  if (rc != SQLITE_DONE) return err(sqlite_failure(db));
  return columns;
}

DResult<bool> table_or_view_exists(sqlite3* db, std::string_view table) {
  ZIRM_ASSIGN_OR_RETURN(
      Statement s,
      prepare(db,
              "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name = ?1"));
  if (sqlite3_bind_text(s.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC) !=
          SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_ROW) {
    return err(sqlite_failure(db));
  }
  return sqlite3_column_int64(s.get(), 0) > 0;
}

// Whether SQLite compares the texts of `column` of the table `table` byte by byte (the BINARY
// collation). False for a view, whose columns may carry the collation of any expression, and
// whenever SQLite cannot say.
bool compares_bytes(sqlite3* db, std::string_view table, const std::string& column) {
  if (table.find('\0') != std::string_view::npos) return false;
  const std::string name(table);
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(db, nullptr, name.c_str(), column.c_str(), nullptr, &collation,
                                    nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  return collation != nullptr && sqlite3_stricmp(collation, "BINARY") == 0;
}

// The largest magnitude up to which every integer is a double exactly: within it, SQLite's
// equality of integers and reals is the equality of their doubles.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

// The bytes one read may still hold, shared by its columns, and whether something outgrew them.
struct ReadBudget {
  uint64_t left = 0;
  bool exceeded = false;
};

// The distinct non-NULL values of a column by SQLite's equality under the BINARY collation: an
// integer and a real are one value when they are equal as numbers, a text and a blob never are,
// and texts and blobs are equal when their bytes are. Each distinct value is kept once in an
// arena as its kind, its length and its bytes; a slot of the table is the upper half of the
// value's hash, which also gives the slot's place, and the value's place in the arena.
//
// Looking a value up costs two reads from memory (its slot, then the value kept there), which a
// column of many distinct values finds outside the caches. The values therefore wait in batches,
// and each batch asks for all its slots, then for all the kept values they lead to, before it
// compares anything: the reads of a batch overlap instead of following one another.
class DistinctValues {
 public:
  void add_integer(int64_t v) { add(kNumber, bytes_of(v)); }
  void add_real(double d) {
    // An integral real within the integers' range is that integer (0.0 and -0.0 are 0); any other
    // real equals no integer.
    if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d))
      return add_integer(static_cast<int64_t>(d));
    add(kReal, bytes_of(d));
  }
  void add_text(std::string_view bytes) { add(kText, bytes); }
  void add_blob(std::string_view bytes) { add(kBlob, bytes); }
  // The bytes the set may still take, shared with others; growing beyond them, it gives up, gives
  // its bytes back and marks the budget exceeded. `budget` must outlive the set's use.
  void share(ReadBudget* budget) { budget_ = budget; }
  // The number of distinct values, or nothing once the set gave up: its values outgrew the
  // budget or the arena's 32-bit places.
  std::optional<uint64_t> count() {
    flush();
    if (!complete_) return std::nullopt;
    return count_;
  }

 private:
  enum Kind : char { kNumber, kReal, kText, kBlob };
  static constexpr size_t kHeader = 1 + sizeof(uint32_t);  // kind, length
  static constexpr size_t kBatch = 64;
  static constexpr uint64_t kLow = UINT32_MAX;

  struct Pending {
    uint64_t hash;
    size_t at;  // of its kind, length and bytes in pending_bytes_
  };

  template <class T>
  static std::string_view bytes_of(const T& v) {
    return std::string_view(reinterpret_cast<const char*>(&v), sizeof v);
  }

  void add(Kind kind, std::string_view bytes) {
    if (!complete_) return;
    if (bytes.size() >= UINT32_MAX - kHeader) {
      complete_ = false;
      return;
    }
    const uint64_t hash =
        std::hash<std::string_view>{}(bytes) ^ (uint64_t{static_cast<unsigned char>(kind)} << 56);
    pending_.push_back({hash, pending_bytes_.size()});
    pending_bytes_.push_back(kind);
    const auto length = static_cast<uint32_t>(bytes.size());
    pending_bytes_.append(reinterpret_cast<const char*>(&length), sizeof length);
    pending_bytes_.append(bytes);
    if (pending_.size() == kBatch) flush();
  }

  uint64_t held() const { return arena_.size() + slots_.size() * sizeof(uint64_t); }

  void flush() {
    if (!complete_) {
      pending_.clear();
      pending_bytes_.clear();
      return;
    }
    const uint64_t before = held();
    if ((count_ + pending_.size()) * 2 > slots_.size()) grow(count_ + pending_.size());
    const size_t mask = slots_.size() - 1;
    for (const Pending& p : pending_) __builtin_prefetch(&slots_[(p.hash >> 32) & mask]);
    for (const Pending& p : pending_) {
      const uint64_t slot = slots_[(p.hash >> 32) & mask];
      if (slot != 0 && (slot & ~kLow) == (p.hash & ~kLow))
        __builtin_prefetch(arena_.data() + (slot & kLow) - 1);
    }
    for (const Pending& p : pending_) {
      if (complete_) insert(p.hash, pending_bytes_.data() + p.at);
    }
    pending_.clear();
    pending_bytes_.clear();
    const uint64_t grown = held() - before;
    if (!complete_ || (budget_ != nullptr && grown > budget_->left)) {
      if (complete_) budget_->exceeded = true;
      complete_ = false;
      if (budget_ != nullptr) budget_->left += before;
      std::string().swap(arena_);
      std::vector<uint64_t>().swap(slots_);
    } else if (budget_ != nullptr) {
      budget_->left -= grown;
    }
  }

  // `value` is a kind, a length and that many bytes.
  void insert(uint64_t hash, const char* value) {
    uint32_t length;
    std::memcpy(&length, value + 1, sizeof length);
    const size_t size = kHeader + length;
    const uint64_t tag = hash & ~kLow;
    const size_t mask = slots_.size() - 1;
    for (size_t i = (hash >> 32) & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        // A slot holds the value's place plus one (an empty slot is 0), in 32 bits.
        if (arena_.size() + size >= UINT32_MAX) {
          complete_ = false;
          return;
        }
        slots_[i] = tag | (arena_.size() + 1);
        arena_.append(value, size);
        ++count_;
        return;
      }
      if ((slot & ~kLow) != tag) continue;
      // The kind and length first: only a kept value of the same length may be read that far.
      const char* kept = arena_.data() + (slot & kLow) - 1;
      if (std::memcmp(kept, value, kHeader) == 0 &&
          std::memcmp(kept + kHeader, value + kHeader, length) == 0)
        return;
    }
  }

  // Room for `values` at most half full.
  void grow(size_t values) {
    size_t size = std::max<size_t>(slots_.size(), 1024);
    while (values * 2 > size) size *= 2;
    std::vector<uint64_t> old(size);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t slot : old) {
      if (slot == 0) continue;
      size_t i = (slot >> 32) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<uint64_t> slots_;
  std::string arena_;
  uint64_t count_ = 0;
  bool complete_ = true;
  ReadBudget* budget_ = nullptr;
  std::vector<Pending> pending_;
  std::string pending_bytes_;
};

// A numeric column's values as they are read, in blocks that never move: one growing array would
// copy every value as it grows and touch twice the memory it ends with.
class ValueBlocks {
 public:
  void push_back(double v) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<double[]>(kBlock));
    blocks_.back()[size_ % kBlock] = v;
    ++size_;
  }
  size_t size() const { return size_; }
  // Calls `f(i, value)` for each value in order.
  template <class F>
  void each(F f) const {
    for (size_t b = 0, i = 0; b < blocks_.size(); ++b) {
      const double* block = blocks_[b].get();
      const size_t end = std::min(size_, i + kBlock);
      for (size_t k = 0; i < end; ++i, ++k) f(i, block[k]);
    }
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;  // 512 KiB
  std::vector<std::unique_ptr<double[]>> blocks_;
  size_t size_ = 0;
};

constexpr int kSortBits = 11;
constexpr uint64_t kSortDigit = (uint64_t{1} << kSortBits) - 1;

// One pass of the radix sort: `in` into `out` by the digit at `shift`, each key to the place
// `at` holds for its digit. The pointers do not alias, so the places stay in registers and cache
// instead of being read back after every store.
void scatter(const uint64_t* __restrict in, uint64_t* __restrict out, size_t* __restrict at,
             size_t n, int shift) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t u = in[i];
    out[at[(u >> shift) & kSortDigit]++] = u;
  }
}

// Counts each of `keys`' digits at `shifts` into `counts` (a row of 2^kSortBits per shift).
void count_digits(const uint64_t* __restrict keys, size_t n, const int* __restrict shifts,
                  int passes, size_t* __restrict counts) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t u = keys[i];
    for (int p = 0; p < passes; ++p) ++counts[(p << kSortBits) + ((u >> shifts[p]) & kSortDigit)];
  }
}

// Puts `values` into `sorted`, ascending, sorted by keys that order as they do, eleven bits at a
// time from the lowest (a radix sort: linear, where a comparison sort of a million values costs
// more than the read that produced them). Values already in order are copied as they are (a
// column of row numbers or times often is); otherwise only the digits in which some keys differ
// are sorted on. When every value is an integer within kExactInDouble (`integral`), the key is
// the integer's, which differs from others in fewer digits than its double's. -0.0 comes before
// 0.0; NaN does not occur, as SQLite reads it back as NULL.
void sort_doubles(const ValueBlocks& values, bool integral, std::vector<double>& sorted,
                  std::vector<uint64_t>& keys, std::vector<uint64_t>& spare) {
  constexpr int kPasses = (64 + kSortBits - 1) / kSortBits;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  const size_t n = values.size();
  keys.resize(n);
  sorted.resize(n);
  uint64_t all = ~uint64_t{0}, any = 0, previous = 0;
  bool ascending = true;
  values.each([&](size_t i, double v) {
    uint64_t u;
    if (integral) {
      u = static_cast<uint64_t>(static_cast<int64_t>(v)) ^ kSign;
    } else {
      std::memcpy(&u, &v, sizeof u);
      // Negative values reversed below the positive ones: the keys then order as the doubles do.
      u = (u & kSign) != 0 ? ~u : u | kSign;
    }
    keys[i] = u;
    all &= u;
    any |= u;
    ascending &= u >= previous;
    previous = u;
  });
  if (ascending) {
    values.each([&](size_t i, double v) { sorted[i] = v; });
    return;
  }
  spare.resize(n);
  int shifts[kPasses], passes = 0;
  for (int p = 0; p < kPasses; ++p) {
    if (((all ^ any) >> (kSortBits * p) & kSortDigit) != 0) shifts[passes++] = kSortBits * p;
  }
  std::vector<size_t> counts(static_cast<size_t>(passes) << kSortBits);
  count_digits(keys.data(), n, shifts, passes, counts.data());
  for (int p = 0; p < passes; ++p) {
    size_t* at = counts.data() + (static_cast<size_t>(p) << kSortBits);
    size_t start = 0;
    for (size_t d = 0; d <= kSortDigit; ++d) start += std::exchange(at[d], start);
    scatter(keys.data(), spare.data(), at, n, shifts[p]);
    keys.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t u = keys[i];
    if (integral) {
      sorted[i] = static_cast<double>(static_cast<int64_t>(u ^ kSign));
    } else {
      u = (u & kSign) != 0 ? u & ~kSign : ~u;
      std::memcpy(&sorted[i], &u, sizeof u);
    }
  }
}

// What one read of the table gathers about a column.
struct ColumnScan {
  bool numeric = false;
  bool counts_distinct = false;  // a text column whose distinct values the read counts itself
  uint64_t present = 0;          // non-NULL values
  ValueBlocks values;            // numeric: the values as doubles
  bool exact = true;             // numeric: every integer lies within kExactInDouble
  bool reals = false;            // numeric: a real was met
  int foreign = 0;          // numeric: SQLITE_TEXT or SQLITE_BLOB when one was met (TEXT first)
  DistinctValues distinct;  // text, when counts_distinct
};

void take(sqlite3_value* v, ColumnScan& c) {
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return;
  ++c.present;
  if (c.numeric) {
    switch (type) {
      case SQLITE_INTEGER: {
        const int64_t i = sqlite3_value_int64(v);
        if (i > kExactInDouble || i < -kExactInDouble) c.exact = false;
        c.values.push_back(static_cast<double>(i));
        return;
      }
      case SQLITE_FLOAT:
        c.reals = true;
        c.values.push_back(sqlite3_value_double(v));
        return;
      default:
        // The value named is the one a sorted read would meet first: a text before any blob.
        if (c.foreign != SQLITE_TEXT) c.foreign = type;
        return;
    }
  }
  if (!c.counts_distinct) return;
  switch (type) {
    case SQLITE_INTEGER:
      return c.distinct.add_integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return c.distinct.add_real(sqlite3_value_double(v));
    default: {
      // A text's bytes as stored, without conversion to another encoding.
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      const std::string_view bytes(p == nullptr ? "" : p,
                                   static_cast<size_t>(sqlite3_value_bytes(v)));
      return type == SQLITE_TEXT ? c.distinct.add_text(bytes) : c.distinct.add_blob(bytes);
    }
  }
}

}  // namespace

Dtype dtype_from_declared(std::string_view declared) {
  std::string t(trim_white_space(declared));
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (t.size() < 3) return Dtype::Text;
  if (starts_with(t, "INT")) return Dtype::Integer;
  if (starts_with(t, "REA")) return Dtype::Real;
  if (t.size() >= 4 && (starts_with(t, "FLOA") || starts_with(t, "DOUB"))) return Dtype::Real;
  return Dtype::Text;
}

namespace {

// The value at fraction `f` (0 <= f < 1) of the way from `lo` to `hi` (lo <= hi): exactly `lo` at
// f = 0, and otherwise lo + (hi - lo) * f, except where that would subtract infinities or
// overflow: the way from or to an infinity is that infinity (NaN from -inf to +inf, where no
// value is right), and a difference beyond the largest double is split between the two ends.
double interpolate(double lo, double hi, double f) {
  if (f == 0) return lo;
  const double d = hi - lo;
  if (std::isfinite(d)) return lo + d * f;
  if (lo == hi) return lo;
  if (std::isinf(lo) && std::isinf(hi)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(lo)) return lo;
  if (std::isinf(hi)) return hi;
  return lo * (1 - f) + hi * f;  // opposite signs: neither term nor their sum overflows
}

}  // namespace

DescribeStats describe(std::span<const double> v) {
  DescribeStats d;
  const size_t n = v.size();
  if (n == 0) return d;
  d.count = n;
  double sum = -0.0;
  for (double x : v) sum += x;
  d.mean = sum / static_cast<double>(n);
  if (n == 1) {
    d.std = 0.0;
    d.min = d.q25 = d.q50 = d.q75 = d.max = v[0];
    return d;
  }
  double squares = -0.0;
  for (double x : v) squares += (x - d.mean) * (x - d.mean);
  d.std = std::sqrt(squares / static_cast<double>(n - 1));
  auto quantile = [&](double p) {
    const double pos = p * static_cast<double>(n - 1);
    const double lo = std::floor(pos);
    const size_t i = static_cast<size_t>(lo);
    if (i + 1 < n) return interpolate(v[i], v[i + 1], pos - lo);
    return v[n - 1];
  };
  d.q25 = quantile(0.25);
  d.q50 = quantile(0.5);
  d.q75 = quantile(0.75);
  d.min = v[0];
  d.max = v[n - 1];
  return d;
}

namespace {

// What one read of some columns of a table gathers: each column's scan and the rows met. When
// `bounded`, the read stops as soon as it would hold more than its budget: its numeric values
// (counted as a double per row and numeric column) and its text columns' distinct values
// together.
struct ColumnsRead {
  std::vector<ColumnScan> scans;
  uint64_t rows = 0;
  uint64_t numeric_bytes_per_row = 0;
  ReadBudget budget;
  bool bounded = false;
};

// The aggregate SQLite steps once per row, so the values come straight from its registers with no
// call per value through the statement: its first argument is the place of the first column it
// is given among the read's scans, the others are the columns' values. A function takes at most
// SQLite's limit of arguments, so a wide table is read by several calls in one statement.
constexpr char kTakeFunction[] = "zirm_summary_take";

void take_row(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto& read = *static_cast<ColumnsRead*>(sqlite3_user_data(context));
  const auto first = static_cast<size_t>(sqlite3_value_int64(argv[0]));
  for (int i = 1; i < argc; ++i) take(argv[i], read.scans[first + static_cast<size_t>(i) - 1]);
  if (first != 0) return;
  ++read.rows;
  if (!read.bounded) return;
  if (read.budget.left < read.numeric_bytes_per_row) read.budget.exceeded = true;
  read.budget.left -= std::min(read.budget.left, read.numeric_bytes_per_row);
  if (read.budget.exceeded) sqlite3_result_error(context, "summary read over its budget", -1);
}

void end_rows(sqlite3_context* context) { sqlite3_result_null(context); }

// The take function registered on a connection for as long as it lives; `read` must outlive it.
// Statements using the function must be finalised first.
class TakeFunction {
 public:
  static DResult<TakeFunction> define(sqlite3* db, ColumnsRead* read) {
    if (sqlite3_create_function_v2(db, kTakeFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, read,
                                   nullptr, take_row, end_rows, nullptr) != SQLITE_OK) {
      return err(sqlite_failure(db));
    }
    return TakeFunction(db);
  }
  TakeFunction(TakeFunction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  TakeFunction& operator=(TakeFunction&&) = delete;
  ~TakeFunction() {
    if (db_ != nullptr) {
      sqlite3_create_function_v2(db_, kTakeFunction, -1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    }
  }

 private:
  explicit TakeFunction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The columns of `declared` as a select list.
std::string select_list(std::span<const Declared> declared) {
  std::string list;
  for (size_t i = 0; i < declared.size(); ++i) {
    if (i > 0) list += ", ";
    list += quote_ident(declared[i].name);
  }
  return list;
}

// One read of the columns `declared`, which gives each its NULLs, the numeric columns' values and
// the text columns' distinct values; only what it cannot decide goes back to SQLite (a text
// column with another collation or too many distinct values for the budget, integers too large
// for a double). Appends the columns' summaries to `summary`; the row count is the one the read
// met. False, with nothing appended, when a bounded read outgrew its budget.
DResult<bool> summarize_columns(sqlite3* db, std::string_view table, const std::string& qt,
                                std::span<const Declared> declared, uint64_t budget, bool bounded,
                                TableSummary& summary) {
  ColumnsRead read;
  read.scans.resize(declared.size());
  read.budget.left = budget;
  read.bounded = bounded;
  for (size_t i = 0; i < declared.size(); ++i) {
    ColumnScan& scan = read.scans[i];
    scan.numeric = dtype_from_declared(declared[i].type) != Dtype::Text;
    scan.counts_distinct = !scan.numeric && compares_bytes(db, table, declared[i].name);
    scan.distinct.share(&read.budget);
    if (scan.numeric) read.numeric_bytes_per_row += sizeof(double);
  }
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, -1);
  const size_t per_call = limit > 1 ? static_cast<size_t>(limit - 1) : 1;
  std::string sql = "SELECT ";
  for (size_t first = 0; first == 0 || first < declared.size(); first += per_call) {
    if (first > 0) sql += ", ";
    sql += std::string(kTakeFunction) + "(" + std::to_string(first);
    const size_t last = std::min(declared.size(), first + per_call);
    if (last > first) sql += ", " + select_list(declared.subspan(first, last - first));
    sql += ")";
  }
  sql += " FROM " + qt;
  {
    ZIRM_ASSIGN_OR_RETURN(TakeFunction function, TakeFunction::define(db, &read));
    ZIRM_ASSIGN_OR_RETURN(Statement statement, prepare(db, sql));
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {}
    if (bounded && read.budget.exceeded) return false;
    if (rc != SQLITE_DONE) return err(sqlite_failure(db));
  }
  for (size_t i = 0; i < declared.size(); ++i) {
    if (const int foreign = read.scans[i].foreign; foreign != 0) {
      // The column as SQLite names it in a plain read of the columns.
      ZIRM_ASSIGN_OR_RETURN(Statement plain,
                            prepare(db, "SELECT " + select_list(declared) + " FROM " + qt));
      const char* name = sqlite3_column_name(plain.get(), static_cast<int>(i));
      return err(DataError::sqlite(std::string("Invalid column type ") +
                                   (foreign == SQLITE_TEXT ? "Text" : "Blob") +
                                   " at index: 0, name: " + (name == nullptr ? "" : name)));
    }
  }
  if (bounded) summary.row_count = read.rows;

  // The sort's buffers and its result, shared by the columns.
  std::vector<uint64_t> keys, spare;
  std::vector<double> sorted;
  for (size_t i = 0; i < declared.size(); ++i) {
    ColumnScan& scan = read.scans[i];
    ColumnSummary c;
    c.name = declared[i].name;
    c.dtype = dtype_from_declared(declared[i].type);
    c.null_count = summary.row_count > scan.present ? summary.row_count - scan.present : 0;
    const std::string qc = quote_ident(c.name);
    if (scan.numeric) {
      sort_doubles(scan.values, scan.exact && !scan.reals, sorted, keys, spare);
      scan.values = ValueBlocks();
      if (scan.exact) {
        // Equal values are adjacent now.
        for (size_t k = 0; k < sorted.size(); ++k) {
          if (k == 0 || sorted[k] != sorted[k - 1]) ++c.distinct_count;
        }
      } else {
        // Integers beyond 2^53 may share a double and still differ: SQLite counts them.
        ZIRM_ASSIGN_OR_RETURN(c.distinct_count,
                              single_count(db, "SELECT COUNT(DISTINCT " + qc + ") FROM " + qt));
      }
      c.describe = describe(sorted);
    } else if (std::optional<uint64_t> counted =
                   scan.counts_distinct ? scan.distinct.count() : std::nullopt) {
      c.distinct_count = *counted;
      scan.distinct = DistinctValues();
    } else {
      ZIRM_ASSIGN_OR_RETURN(c.distinct_count,
                            single_count(db, "SELECT COUNT(DISTINCT " + qc + ") FROM " + qt));
    }
    summary.columns.push_back(std::move(c));
  }
  return true;
}

}  // namespace

DResult<TableSummary> summarize_table(sqlite3* db, std::string_view table, uint64_t read_budget) {
  // One read transaction: every statement below sees the same snapshot.
  ZIRM_ASSIGN_OR_RETURN(Transaction snapshot, Transaction::begin(db, "BEGIN"));
  const std::string qt = quote_ident(table);
  ZIRM_ASSIGN_OR_RETURN(std::vector<Declared> declared, table_info(db, qt));
  if (declared.empty()) {
    ZIRM_ASSIGN_OR_RETURN(bool exists, table_or_view_exists(db, table));
    if (!exists) return err(DataError::no_such_table(std::string(table)));
  }
  TableSummary summary;
  summary.table = std::string(table);
  // A table whose columns fit the budget together is read once, which also counts its rows.
  ZIRM_ASSIGN_OR_RETURN(bool read_at_once, summarize_columns(db, table, qt, declared, read_budget,
                                                             /*bounded=*/true, summary));
  if (!read_at_once) {
    ZIRM_ASSIGN_OR_RETURN(summary.row_count, single_count(db, "SELECT COUNT(*) FROM " + qt));
    // The columns in order, in groups whose numeric values fit the budget together (each group
    // at least one column); the text columns of a group share what the numeric ones leave.
    const uint64_t per_numeric = summary.row_count * sizeof(double);
    for (size_t first = 0; first < declared.size();) {
      size_t last = first;
      uint64_t held = 0;
      for (; last < declared.size(); ++last) {
        if (dtype_from_declared(declared[last].type) == Dtype::Text) continue;
        if (last > first && held + per_numeric > read_budget) break;
        held += per_numeric;
      }
      const std::span<const Declared> group(declared.data() + first, last - first);
      ZIRM_TRY(summarize_columns(db, table, qt, group, held < read_budget ? read_budget - held : 0,
                                 /*bounded=*/false, summary));
      first = last;
    }
  }
  ZIRM_TRY(snapshot.commit());
  return summary;
}

}  // namespace zirm::data
