#include "tools/internal/regex_literal.h"

#include <optional>
#include <vector>

namespace zirm::tools {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

struct Repetition {
  bool present = false;  // a repetition operator follows the atom
  int least = 1;         // the fewest times it lets the atom occur
};

// The repetition at p[i] ("*", "+", "?", "{n}", "{n,}", "{n,m}", each perhaps lazy), moving i
// past it; nullopt for one it does not read (a "{" that is no repetition, a repeated repetition).
std::optional<Repetition> repetition(std::string_view p, size_t& i) {
  Repetition r;
  if (i >= p.size()) return r;
  switch (p[i]) {
    case '*':
      r = {true, 0};
      ++i;
      break;
    case '?':
      r = {true, 0};
      ++i;
      break;
    case '+':
      r = {true, 1};
      ++i;
      break;
    case '{': {
      size_t j = i + 1;
      int n = 0;
      if (j >= p.size() || !is_digit(p[j])) return std::nullopt;
      while (j < p.size() && is_digit(p[j]) && n < 1001) n = n * 10 + (p[j++] - '0');
      if (j < p.size() && p[j] == ',') {
        ++j;
        while (j < p.size() && is_digit(p[j])) ++j;
      }
      if (j >= p.size() || p[j] != '}') return std::nullopt;
      r = {true, n};
      i = j + 1;
      break;
    }
    default:
      return r;
  }
  if (i < p.size() && p[i] == '?') ++i;  // lazy
  if (i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?' || p[i] == '{'))
    return std::nullopt;
  return r;
}

// Moves i past a bracketed class starting at p[i] == '['; false when it cannot find its end.
bool skip_class(std::string_view p, size_t& i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t end = p.find(":]", j + 2);
      if (end == std::string_view::npos) return false;
      j = end + 2;
    } else {
      ++j;
    }
  }
  if (j >= p.size()) return false;
  i = j + 1;
  return true;
}

// Moves i past a group starting at p[i] == '('; false when it cannot find its end or when the
// group turns on case folding.
bool skip_group(std::string_view p, size_t& i) {
  int depth = 0;
  size_t j = i;
  while (j < p.size()) {
    char c = p[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '[') {
      if (!skip_class(p, j)) return false;
      continue;
    }
    if (c == '(') {
      if (j + 1 < p.size() && p[j + 1] == '?') {
        for (size_t k = j + 2; k < p.size() && p[k] != ')' && p[k] != ':'; ++k) {
          if (p[k] == 'i') return false;
        }
      }
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        i = j + 1;
        return true;
      }
    }
    ++j;
  }
  return false;
}

}  // namespace

std::string required_literal(std::string_view p) {
  std::vector<std::string> runs;
  std::string run;
  auto end_run = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
  };
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    std::string atom;  // the bytes of a literal atom, empty for anything else
    bool understood = true;
    switch (c) {
      case '|':
        return "";  // an alternative may avoid every literal
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?' && (i + 2 >= p.size() || p[i + 2] != 'P')) {
          // A flag group such as (?i) or (?s:...): case folding makes every literal uncertain.
          for (size_t k = i + 2; k < p.size() && p[k] != ')' && p[k] != ':'; ++k) {
            if (p[k] == 'i') return "";
          }
        }
        understood = skip_group(p, i);
        break;
      case '[':
        understood = skip_class(p, i);
        break;
      case ')':
      case ']':
      case '{':
      case '}':
      case '*':
      case '+':
      case '?':
        return "";  // a stray repetition or bracket: not a pattern read here
      case '.':
      case '^':
      case '$':
        ++i;
        break;
      case '\\': {
        if (i + 1 >= p.size()) return "";
        const char e = p[i + 1];
        static constexpr std::string_view kControls = "afnrtv";
        static constexpr char kControlBytes[] = {'\a', '\f', '\n', '\r', '\t', '\v'};
        if (size_t k = kControls.find(e); k != std::string_view::npos) {
          atom.push_back(kControlBytes[k]);
          i += 2;
        } else if (!is_word(e) && static_cast<unsigned char>(e) < 0x80) {
          atom.push_back(e);  // escaped punctuation
          i += 2;
        } else if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W' ||
                   e == 'b' || e == 'B' || e == 'A' || e == 'z') {
          i += 2;  // a class or an assertion: no literal byte
        } else {
          return "";  // \x, \p, \Q, \C and the like: not read here
        }
        break;
      }
      default: {
        // A literal character, whole even when it takes several bytes.
        size_t len = 1;
        const unsigned char lead = static_cast<unsigned char>(c);
        if (lead >= 0xf0)
          len = 4;
        else if (lead >= 0xe0)
          len = 3;
        else if (lead >= 0xc0)
          len = 2;
        atom.assign(p.substr(i, len));
        i += len;
      }
    }
    if (!understood) return "";
    const std::optional<Repetition> rep = repetition(p, i);
    if (!rep) return "";
    if (atom.empty() || atom.find('\n') != std::string::npos || (rep->present && rep->least == 0)) {
      end_run();  // no literal byte here, or an optional one: the run stops
      continue;
    }
    run += atom;
    // A repeated character is required once, but what follows need not stand right after it.
    if (rep->present) end_run();
  }
  end_run();
  std::string best;
  for (std::string& r : runs) {
    if (r.size() > best.size()) best = std::move(r);
  }
  return best;
}

}  // namespace zirm::tools
