/*
 * Decides whether a command's output matches the expected text. The named normalize steps are
 * built once and run in list order on both texts alike. The results are compared byte for byte, or
 * as numbers within an epsilon when numeric_tolerance is listed and both texts parse. A name that
 * is unknown or cannot be built adds a warning and is left out, while the remaining steps still
 * run. parse_number checks a strict decimal grammar before strtod_l reads the text.
 */
#include "eval/internal/normalize.h"

#include <locale.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::eval {

namespace {

// Numeric changes no text. Its presence anywhere in the list only switches the final comparison to
// numbers, so its position among the steps does not matter.
enum class Step { Trim, Collapse, TrailingNewline, Extract, Numeric };

struct BuiltStep {
  Step kind;
  std::shared_ptr<const RE2> pattern;  // for Extract
};

// Only `a` is lower-cased, so `b` must already be lower-case ASCII: ("INF", "inf") is equal, but
// ("inf", "INF") is not.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each maximal run of white space becomes one space; a byte that is not UTF-8 counts as text.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(s, i, &cp);
    const bool space = len != 0 && is_unicode_white_space(cp);
    if (len == 0) len = 1;
    if (space) {
      // Runs at the two ends also become one space rather than vanishing, so "  a\t\nb  " gives "
      // a b ". Removing them is the trim step's job.
      if (!in_run) out.push_back(' ');
    } else {
      out.append(s.substr(i, len));
    }
    in_run = space;
    i += len;
  }
  return out;
}

// Strips any mix of \n and \r at the end, so "42\n\r\n" gives "42". It stops at any other
// character, so "42 \n" keeps "42 ".
std::string_view without_trailing_newlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text group 1 of the first match took, or `s` itself.
std::string extract(const RE2& re, std::string s) {
  // With no capturing group there is no group 1 to return, so the text stays whole.
  if (re.NumberOfCapturingGroups() < 1) return s;
  re2::StringPiece groups[2];
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, groups, 2))
    return s;
  if (groups[1].data() == nullptr) return s;  // group 1 took no part in the match
  // A group that took part but matched nothing gives the empty text.
  return std::string(groups[1].data(), groups[1].size());
}

std::string apply(const BuiltStep& step, std::string s) {
  switch (step.kind) {
    case Step::Trim:
      return std::string(trim_white_space(s));
    case Step::Collapse:
      return collapse_white_space(s);
    case Step::TrailingNewline:
      return std::string(without_trailing_newlines(s));
    case Step::Extract:
      return extract(*step.pattern, std::move(s));
    case Step::Numeric:
      return s;
  }
  return s;
}

bool numbers_match(std::string_view a, std::string_view b, double epsilon, bool* parsed) {
  // Both sides are trimmed here because parse_number rejects surrounding white space; this way "
  // 1e3\n" still reads as 1000.
  const std::optional<double> x = parse_number(trim_white_space(a));
  const std::optional<double> y = parse_number(trim_white_space(b));
  *parsed = x && y;
  if (!*parsed) return false;
  // A NaN on either side, or two infinities, make a NaN difference, which compares false.
  return std::fabs(*x - *y) <= epsilon;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ascii_iequals(body, "nan")) return negative ? -NAN : NAN;
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on one side of the point: "1." and ".5" pass, "." and "+" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // An exponent marker needs a digit after its optional sign, so "1e" and "1e+" are rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over rejects the text, such as the "x" of "0x10", a space or a second point.
  if (i != body.size()) return std::nullopt;
  // The text now holds only what the C locale's strtod reads the same way in every locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // The copy gives strtod_l a NUL-terminated string, sign included. The C locale keeps "." as the
  // decimal point whatever the process locale is. Out-of-range values come back as strtod gives
  // them: 1e400 as HUGE_VAL, 1e-400 as 0.
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

Normalized normalize_output(std::string_view actual, std::string_view expected,
                            const OutputMatch& settings) {
  Normalized result;
  std::vector<BuiltStep> steps;
  bool numeric = false;
  for (const std::string& name : settings.normalize) {
    if (name == "trim") {
      steps.push_back({Step::Trim, nullptr});
    } else if (name == "collapse_whitespace") {
      steps.push_back({Step::Collapse, nullptr});
    } else if (name == "trailing_newline") {
      steps.push_back({Step::TrailingNewline, nullptr});
    } else if (name == "numeric_tolerance") {
      steps.push_back({Step::Numeric, nullptr});
      numeric = true;
    } else if (name == "regex_extract") {
      if (!settings.extract_pattern) {
        result.warnings.push_back("regex_extract: no extract_pattern configured; skipped");
        continue;
      }
      RE2::Options options;
      options.set_log_errors(false);
      // Compiled once per call and shared by both texts. With error logging off, a bad pattern
      // only becomes a warning.
      auto re = std::make_shared<const RE2>(*settings.extract_pattern, options);
      if (!re->ok()) {
        result.warnings.push_back("regex_extract: invalid pattern " +
                                  debug_quoted(*settings.extract_pattern) + ": " + re->error());
        continue;
      }
      steps.push_back({Step::Extract, std::move(re)});
    } else {
      result.warnings.push_back("unknown normalize strategy " + debug_quoted(name) + "; skipped");
    }
  }
  std::string a(actual), e(expected);
  for (const BuiltStep& step : steps) {
    a = apply(step, std::move(a));
    e = apply(step, std::move(e));
  }
  if (numeric) {
    bool parsed = false;
    // When either normalized text does not parse, the comparison falls through to bytes below.
    const bool matched = numbers_match(a, e, settings.epsilon.value_or(kDefaultEpsilon), &parsed);
    if (parsed) {
      result.matched = matched;
      return result;
    }
  }
  result.matched = a == e;
  return result;
}

}  // namespace zirm::eval
