// Scorecards: the verdicts of one case (CaseScorecard) and of a run of cases (Scorecard), with
// their totals and their text table. Plain values; nothing here runs an evaluator or touches a
// file.
#ifndef ZIRM_EVAL_SCORECARD_H_
#define ZIRM_EVAL_SCORECARD_H_

#include <string>
#include <vector>

#include "eval/evaluator.h"

namespace zirm::eval {

struct CaseScorecard {
  std::string case_name;
  std::vector<EvalResult> results;

  // False without results; else whether every result passed (a skip passes).
  bool all_passed() const;
  // 0.0 without results; else the scores summed in order over their number (NaN propagates).
  double mean_score() const;
};

struct Scorecard {
  std::vector<CaseScorecard> cases;  // in push order; only grows

  // False without cases, or when any case has no results; else whether every result passed.
  bool all_passed() const;
  // "(no cases)\n" without cases; otherwise the table with the columns case (cut past 28
  // columns), evaluator (past 16), pass ("skip", "ok" or "FAIL"), score (two decimals, right
  // aligned) and details (past 60), one row per result.
  std::string render_table() const;
};

// `score` with two digits after the point, correctly rounded from the double (an exact tie goes
// to the even digit); "NaN", "inf", "-inf".
std::string score_text(double score);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_SCORECARD_H_
