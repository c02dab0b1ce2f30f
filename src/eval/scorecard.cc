/*
 * Totals and text rendering of scorecards. Case and run results come from the stored per-evaluator
 * results, and the table gives one row per result with its score formatted by `score_text`.
 */
#include "eval/scorecard.h"

#include <cmath>
#include <cstdio>

#include "eval/internal/markup_table.h"

namespace zirm::eval {

bool CaseScorecard::all_passed() const {
  // An empty scorecard does not count as passing.
  if (results.empty()) return false;
  for (const EvalResult& r : results) {
    if (!r.passed) return false;
  }
  return true;
}

double CaseScorecard::mean_score() const {
  if (results.empty()) return 0.0;
  double sum = 0.0;
  // Summed in stored order, so a NaN score makes the mean NaN.
  for (const EvalResult& r : results) sum += r.score;
  return sum / static_cast<double>(results.size());
}

bool Scorecard::all_passed() const {
  if (cases.empty()) return false;
  for (const CaseScorecard& c : cases) {
    // A case with no results fails here, so one empty case makes the run fail.
    if (!c.all_passed()) return false;
  }
  return true;
}

std::string score_text(double score) {
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  // printf rounds the exact binary value, a tie to even; the largest double has 309 digits.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", score);
  // A negative return from snprintf yields an empty string rather than a bad length.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Scorecard::render_table() const {
  if (cases.empty()) return "(no cases)\n";
  static constexpr TableColumn kColumns[] = {
      {"case", Align::Left, 28},           {"evaluator", Align::Left, 16},
      {"pass", Align::Left, std::nullopt}, {"score", Align::Right, std::nullopt},
      {"details", Align::Left, 60},
  };
  std::vector<std::vector<std::string>> rows;
  for (const CaseScorecard& c : cases) {
    for (const EvalResult& r : c.results) {
      // Skip is tested first, so a skipped result shows "skip" whatever its passed flag.
      const char* status = r.skipped ? "skip" : r.passed ? "ok" : "FAIL";
      rows.push_back({c.case_name, r.evaluator, status, score_text(r.score), r.details});
    }
  }
  return eval::render_table(kColumns, rows);
}

}  // namespace zirm::eval
