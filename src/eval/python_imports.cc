/*
 * Finds the modules that Python files import and scores how many of them are known.
 * `extract_imports` reads each line against two patterns and yields one record per imported module
 * or name. `collect_python_files` walks the workspace depth first, reaching each directory once.
 * `module_known` accepts a module when any dotted prefix of it is in the known set. `evaluate`
 * chains these steps. It skips non-Python cases and cases with no readable UTF-8
 * python_surface.json, fails on a malformed one, and otherwise scores resolved imports over all
 * imports, listing each unknown one by file and line.
 */
#include "eval/internal/python_imports.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <memory>

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "eval/internal/case_file.h"
#include "eval/internal/source_files.h"
#include "json/reader.h"

namespace zirm::eval {

namespace {

// The evaluator name that every result of `evaluate` carries.
constexpr std::string_view kName = "python_imports";

// RE2's \s and \w are ASCII; these are the Unicode classes written out.
#define ZIRM_WS          \
  "\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// Word characters for module names and imported items: letters, marks, digits, connector
// punctuation, the zero-width joiners and several enclosed-letter ranges.
#define ZIRM_WORD                                                                               \
  "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}" \
  "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}"
#define ZIRM_S "[" ZIRM_WS "]"

// Matches a whole line `from <module> import <items>`. The module may hold dots and hyphens; the
// lazy items group with the trailing white space class leaves the captured items without trailing
// blanks.
const RE2& from_pattern() {
  static const RE2 re("^" ZIRM_S "*from" ZIRM_S "+([" ZIRM_WORD ".-]+)" ZIRM_S "+import" ZIRM_S
                      "+(.+?)" ZIRM_S "*$");
  return re;
}
// Matches a whole line `import <items>`. White space must follow the keyword, so `importer = 1`
// does not match.
const RE2& import_pattern() {
  static const RE2 re("^" ZIRM_S "*import" ZIRM_S "+(.+?)" ZIRM_S "*$");
  return re;
}

// The first run of characters that are not white space, or "".
std::string_view first_word(std::string_view s) {
  // `start` stays npos until the first non-space character. For "  os.path as osp" the result is
  // "os.path".
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(s, i, &cp);
    // A byte that does not decode has length 0; it counts as one non-space byte, so invalid UTF-8
    // becomes part of a word and is never a separator.
    const bool space = len != 0 && is_unicode_white_space(cp);
    if (len == 0) len = 1;
    if (space && start != std::string_view::npos) return s.substr(start, i - start);
    if (!space && start == std::string_view::npos) start = i;
    i += len;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// Calls `f` on every comma-separated piece, empty ones included. "a,,b" gives "a", "", "b" and ""
// gives one empty piece, so callers must drop empties themselves.
template <class F>
void for_each_piece(std::string_view s, F&& f) {
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    f(s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return;
    at = comma + 1;
  }
}

// `path` must begin with `root`, as the paths built by `collect_python_files` do. Leading slashes
// are removed and bytes that are not UTF-8 are replaced, so the result can go into result text.
std::string relative_to(const std::string& root, const std::string& path) {
  std::string_view rest = std::string_view(path).substr(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string out;
  append_utf8_lossy(rest, out);
  return out;
}

// Compared by exact name, so ".tox" or "Venv" are still walked.
bool skipped_directory(std::string_view name) {
  for (std::string_view skip : {".git", ".venv", "venv", "target", "__pycache__", "node_modules"}) {
    if (name == skip) return true;
  }
  return false;
}

// ASCII case-insensitive equality with "python": "Python" passes, while "python3" fails on its
// length.
bool is_python(std::string_view language) {
  if (language.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    char c = language[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "python"[i]) return false;
  }
  return true;
}

// The module list of python_surface.json: an object with an optional "modules" array of strings
// (other keys ignored), or an array holding at most that list.
json::JResult<std::vector<std::string>> read_surface(std::string_view text) {
  // One known field and unknown keys skipped. In the array form, a second element such as `[[],
  // []]` is rejected.
  static constexpr std::string_view kFields[] = {"modules"};
  static const json::StructShape kShape{"struct PythonSurface",
                                        "struct PythonSurface with 1 element",
                                        json::NameSet{kFields, 1}, /*skip_unknown=*/true, 1};
  return json::read_whole<std::vector<std::string>>(
      text, [](json::Reader& r) -> json::JResult<std::vector<std::string>> {
        std::vector<std::string> modules;
        // The callback handles the single "modules" field, appending its strings in order;
        // duplicates are kept, since the result only feeds a set.
        auto seen = r.read_struct(kShape, [&](size_t) -> json::JStatus {
          return r.read_seq("a sequence", [&](size_t) -> json::JStatus {
            ZIRM_ASSIGN_OR_RETURN(std::string s, r.read_string("a string"));
            modules.push_back(std::move(s));
            return Unit{};
          });
        });
        // A non-string element, a repeated key or trailing text surfaces here or from `read_whole`
        // as an error that `evaluate` turns into a failure.
        if (!seen.ok()) return err(std::move(seen).error());
        return modules;
      });
}

}  // namespace

// Line numbers count from 1, including lines that match neither pattern. Lines inside strings or
// indented blocks are read the same as top-level ones.
std::vector<ImportRecord> extract_imports(std::string_view source) {
  std::vector<ImportRecord> out;
  uint64_t number = 0;
  size_t at = 0;
  while (at < source.size()) {
    size_t end = source.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = source.size();
    std::string_view line = source.substr(at, end - at);
    // Strips the CR of CRLF endings; a CR left on an unterminated last line is matched as white
    // space by both patterns.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    ++number;
    re2::StringPiece module, items;
    const re2::StringPiece text(line.data(), line.size());
    if (RE2::PartialMatch(text, from_pattern(), &module, &items)) {
      // Relative imports (`from . import x`, `from .pkg import y`) name no installable module and
      // yield nothing.
      if (module.starts_with(".")) continue;
      const std::string mod(module.data(), module.size());
      const std::string_view trimmed =
          trim_white_space(std::string_view(items.data(), items.size()));
      const size_t before = out.size();
      // A lone "(" opens a parenthesised list continued on later lines, which are not read; only
      // the module record below is kept.
      if (trimmed != "(") {
        for_each_piece(std::string_view(items.data(), items.size()), [&](std::string_view piece) {
          std::string_view word = first_word(piece);
          // Parentheses are peeled from both ends of each word: "(a, b)" splits into "(a" and "
          // b)", giving the names a and b.
          while (!word.empty() && (word.front() == '(' || word.front() == ')'))
            word.remove_prefix(1);
          while (!word.empty() && (word.back() == '(' || word.back() == ')')) word.remove_suffix(1);
          // A star import names no item; if every piece is dropped, the fallback record below
          // still reports the module.
          if (word.empty() || word == "*") return;
          out.push_back({mod, std::string(word), number});
        });
      }
      // Ensures every matched `from` line yields at least one record, with no name when no item
      // survived.
      if (out.size() == before) out.push_back({mod, std::nullopt, number});
    } else if (RE2::PartialMatch(text, import_pattern(), &items)) {
      // Only the first word of each piece is kept, so "numpy as np" gives numpy and "os.path as
      // osp" gives os.path.
      for_each_piece(std::string_view(items.data(), items.size()), [&](std::string_view piece) {
        const std::string_view word = first_word(piece);
        if (!word.empty()) out.push_back({std::string(word), std::nullopt, number});
      });
    }
  }
  return out;
}

// A fixed set of 35 standard-library names; a standard module outside it, such as xml, counts as
// unknown unless the surface file lists it.
std::set<std::string, std::less<>> python_stdlib_modules() {
  return {"__future__", "__main__", "abc",     "argparse",    "asyncio",   "base64",  "collections",
          "contextlib", "copy",     "csv",     "dataclasses", "datetime",  "decimal", "enum",
          "functools",  "glob",     "hashlib", "io",          "itertools", "json",    "logging",
          "math",       "os",       "pathlib", "random",      "re",        "shutil",  "subprocess",
          "sys",        "tempfile", "time",    "typing",      "unittest",  "uuid",    "warnings"};
}

// Returns each readable `.py` file under `root` with its path relative to `root`. Files that
// `read_source_text` rejects are left out, and unreadable directories are passed over without
// error.
std::vector<SourceFile> collect_python_files(Os& os, const std::string& root) {
  // A directory is entered before the entries after it, as a recursive descent would; each
  // directory (by device and inode) at most once, so links back to an ancestor add nothing.
  struct Frame {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<SourceFile> out;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<Frame> stack;
  struct stat st;
  auto enter = [&](std::string dir) {
    // `stat` follows links, so a link back to an ancestor resolves to an already visited device
    // and inode pair and is not entered again.
    if (os.stat(dir.c_str(), &st) < 0 || !visited.insert({st.st_dev, st.st_ino}).second) return;
    Frame frame{std::move(dir), {}, 0};
    if (os.list_dir(frame.dir.c_str(), &frame.names) < 0) return;
    stack.push_back(std::move(frame));
  };
  enter(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    // `name` refers into `frame.names` and `path` is built before `enter` can grow the stack and
    // invalidate both references.
    const std::string& name = frame.names[frame.next++];
    std::string path = join_path(frame.dir, name);
    if (os.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!skipped_directory(name)) enter(std::move(path));  // `frame` may move: not used after
      continue;
    }
    // Entries that are neither directories nor `.py` files are passed over without being read.
    if (!has_extension(name, "py")) continue;
    if (std::optional<std::string> text = read_source_text(os, path)) {
      out.push_back({relative_to(root, path), std::move(*text)});
    }
  }
  return out;
}

// Tries each dotted prefix from shortest to whole: for "a.b.c" with {"a.b"}, "a" misses and "a.b"
// hits. A known "a.b" does not make "a" known.
bool module_known(const std::set<std::string, std::less<>>& known, std::string_view module) {
  size_t dot = 0;
  for (;;) {
    dot = module.find('.', dot);
    // When `dot` is npos the substring is the whole module, after which the loop ends.
    if (known.contains(module.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
    ++dot;
  }
}

EvalResult PythonImportsEvaluator::evaluate(const EvalContext& ctx) const {
  // Only the language is checked before anything is read.
  if (!is_python(ctx.test_case.language))
    return EvalResult::skip(kName, "non-Python case — skipped");
  const std::string surface_path = join_path(ctx.test_case.case_dir, "python_surface.json");
  const auto surface =
      read_case_file(os_, ctx.test_case.case_dir, "python_surface.json", kMaxSourceBytes);
  // A surface file that is missing, refused by `read_case_file` or not UTF-8 skips the check; a
  // readable one that does not parse fails it.
  if (!surface.ok() || !is_utf8(surface.value()))
    return EvalResult::skip(kName, "no python_surface.json — module check skipped");
  auto modules = read_surface(surface.value());
  if (!modules.ok()) {
    std::string shown;
    append_utf8_lossy(surface_path, shown);
    return EvalResult::fail(kName, "invalid " + shown + ": " + modules.error().display());
  }
  std::set<std::string, std::less<>> known = python_stdlib_modules();
  // The surface modules extend the standard set; files in the workspace never make a module known.
  for (std::string& m : modules.value()) known.insert(std::move(m));

  std::vector<SourceFile> files = collect_python_files(os_, ctx.workspace);
  if (files.empty()) return EvalResult::pass(kName, "no Python files in output");
  // Sorting by relative path fixes the order of the listing, whatever order the directories were
  // read in.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    return a.relative_path < b.relative_path;
  });
  uint64_t total = 0, resolved = 0, fabricated = 0;
  std::string listed;
  for (const SourceFile& file : files) {
    for (const ImportRecord& record : extract_imports(file.text)) {
      ++total;
      if (module_known(known, record.module)) {
        ++resolved;
        continue;
      }
      // Puts the separator before each entry but the first; the post-increment also counts the
      // entry.
      if (fabricated++ > 0) listed += ", ";
      listed += file.relative_path + ":" + u64_text(record.line) + " `" + record.module + "`";
    }
  }
  if (total == 0) return EvalResult::pass(kName, "no imports to resolve");
  if (fabricated == 0) {
    return EvalResult::pass(
        kName, u64_text(resolved) + "/" + u64_text(total) + " imports resolve to real modules");
  }
  return EvalResult::scored(
      kName, false, static_cast<double>(resolved) / static_cast<double>(total),
      u64_text(fabricated) + " fabricated module import(s) [module-level/crawl]: " + listed);
}

// The handle shares no state between calls; `os` must outlive it.
EvaluatorHandle python_imports_evaluator(Os& os) {
  return std::make_shared<const PythonImportsEvaluator>(os);
}

}  // namespace zirm::eval
