/*
 * Maps column types and error kinds to fixed texts through tables indexed by each enum's
 * underlying value. An error's display text is built from its kind's table entry and its detail.
 */
#include "data/data_error.h"

#include <cstring>

namespace zirm::data {

namespace {

struct DtypeSpelling {
  std::string_view text;
  std::string_view sql;
};
constexpr DtypeSpelling kDtypes[] = {
    {"integer", "INTEGER"},
    {"real", "REAL"},
    {"text", "TEXT"},
};

// Each kind's display text is its detail between these two.
struct Shown {
  std::string_view before;
  std::string_view after;
};
// Rows must follow Kind's order. For example, no_such_table("t") displays as no such table: `t`.
constexpr Shown kShown[] = {
    {"sqlite error: ", ""},
    {"csv error: ", ""},
    {"io error: ", ""},
    {"invalid SQL identifier `",
     "`: table names may not be empty or contain NUL / double-quote characters"},
    {"no such table: `", "`"},
    {"empty csv: no header row", ""},
};

}  // namespace

std::string_view dtype_text(Dtype t) { return kDtypes[static_cast<size_t>(t)].text; }
std::string_view dtype_sql(Dtype t) { return kDtypes[static_cast<size_t>(t)].sql; }

std::string DataError::display() const {
  const Shown& s = kShown[static_cast<size_t>(kind)];
  std::string out(s.before);
  out += detail;
  out += s.after;
  return out;
}

}  // namespace zirm::data
