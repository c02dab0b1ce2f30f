#include "tools/patch_applier.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "common/utf8.h"
#include "tools/hunk_locator.h"
#include "tools/internal/line_sequence.h"
#include "tools/internal/paths.h"
#include "tools/internal/unified_diff.h"
#include "tools/lines.h"
#include "tools/regular_file.h"
#include "tools/workspace.h"

namespace zirm::tools {

namespace {

constexpr std::string_view kPatchTarget = "zirm_tools::patch";

// One target of the diff, from its first file patch to the write.
struct Target {
  std::string relative;                  // as the diff (or the caller) names it
  std::vector<std::string_view> names;   // its plain names, views into `relative`
  KnownFile found;                       // what reading it found when the call began
  std::string original;                  // its bytes when the call began
  bool exists = false;                   // after the file patches computed so far
  std::optional<bool> executable;        // set by a file patch that gives the file a mode
  LineSequence lines;                    // its lines after the file patches computed so far
  LineCounts counts;                     // how often each line occurs, once a file patch needed it
  bool read_whole = false;               // a file patch read the whole file for a white-space pass
  std::vector<std::string_view> pieces;  // its new text, pieces of texts that live on
  bool pieces_current = false;           // `pieces` hold the text after the last file patch
};

constexpr std::string_view kLf = "\n";
constexpr std::string_view kCrLf = "\r\n";

// The ending most of a file's lines are taken to have: its first line's, or none when no line has
// one (an empty or a new file, or a single line without its ending). Only a last line lacks one.
std::string_view own_ending(const LineSource& lines) {
  for (size_t i = 0; i < lines.size();) {
    for (const Line& l : lines.run(i)) {
      if (!l.ending.empty()) return l.ending == kCrLf ? kCrLf : kLf;
      ++i;
    }
  }
  return {};
}

// Where one hunk goes: the lines [at, at + count) of the file as the file patch found it become
// `lines`.
struct Splice {
  size_t at;
  size_t count;
  std::vector<Line> lines;
};

// The endings a file patch gives the lines it writes.
struct Endings {
  std::string_view own;    // the file's own (own_ending), none when it has none
  std::string_view usual;  // `own`, or "\n" for a file without endings of its own
  bool diff_has_crlf;      // the diff was written with "\r\n"

  // A "\n" file stays one whatever endings the diff was written with; a "\r\n" file or one
  // without endings of its own takes those of a diff written with "\r\n".
  std::string_view of_added(const HunkLine& l) const {
    if (l.no_newline) return {};
    if (diff_has_crlf && own != kLf) return l.ending == kCrLf ? kCrLf : kLf;
    return usual;
  }
};

// A file patch that needs a whole-file pass after an earlier one did counts the lines instead,
// once, within the budget.
TStatus count_lines_once(Target& t, const FilePatch& patch, uint64_t* budget, uint64_t& steps) {
  if (!t.read_whole || t.counts.built()) return Unit{};
  const size_t n = t.lines.size();
  if (*budget < n)
    return err(ToolsError::too_much_work(patch.hunks.empty() ? 0 : patch.hunks.front().old_start));
  *budget -= n;
  steps += n;
  t.counts.build(t.lines);
  return Unit{};
}

// The texts of each hunk's old lines (context and removals), in order.
std::vector<std::vector<std::string_view>> old_texts(const FilePatch& patch) {
  std::vector<std::vector<std::string_view>> olds(patch.hunks.size());
  for (size_t k = 0; k < patch.hunks.size(); ++k) {
    olds[k].reserve(patch.hunks[k].lines.size());
    for (const HunkLine& l : patch.hunks[k].lines) {
      if (l.kind != HunkLineKind::Add) olds[k].push_back(l.text);
    }
  }
  return olds;
}

// Finds every hunk's place in the file of `n` lines, in order, each at or after the last one's
// end and searched from where its header says, moved as far as the hunk before it was.
TStatus place_hunks(const FilePatch& patch, const std::vector<std::vector<std::string_view>>& olds,
                    HunkLocator& locator, size_t n, std::vector<Splice>& splices) {
  size_t cursor = 0;
  int64_t shift = 0;  // where the previous hunk was found, less where its header said
  splices.reserve(patch.hunks.size());
  for (size_t k = 0; k < patch.hunks.size(); ++k) {
    const Hunk& hunk = patch.hunks[k];
    const std::vector<std::string_view>& expected = olds[k];
    // A hunk that removes and keeps nothing (old count 0) goes after line old_start.
    uint64_t wanted = hunk.old_start == 0 ? 0 : hunk.old_start - 1;
    if (expected.empty() && hunk.old_count == 0) wanted = hunk.old_start;
    const int64_t shifted = static_cast<int64_t>(std::min<uint64_t>(wanted, n)) + shift;
    const size_t base =
        static_cast<size_t>(std::clamp<int64_t>(shifted, 0, static_cast<int64_t>(n)));
    size_t position = base;
    if (!expected.empty()) {
      ZIRM_ASSIGN_OR_RETURN(position, locator.locate(k, hunk.old_start, base, cursor));
    }
    if (position < cursor) return err(ToolsError::hunk_overlaps(hunk.old_start, position + 1));
    cursor = position + expected.size();
    shift = static_cast<int64_t>(position) - static_cast<int64_t>(std::min<uint64_t>(wanted, n));
    splices.push_back({position, expected.size(), {}});
  }
  return Unit{};
}

// Appends to `out` the new lines of `hunk`, whose old lines the file holds as `old`.
void hunk_new_lines(const Hunk& hunk, const std::vector<Line>& old, const Endings& endings,
                    std::vector<Line>& out) {
  size_t j = 0;
  for (const HunkLine& l : hunk.lines) {
    switch (l.kind) {
      case HunkLineKind::Remove:
        ++j;
        break;
      case HunkLineKind::Context:
        out.push_back(old[j++]);
        break;
      case HunkLineKind::Add:
        out.push_back({l.text, endings.of_added(l)});
        break;
    }
  }
  // Only the last line may lack an ending; one that stops being last gets the usual one.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i].ending.empty()) out[i].ending = endings.usual;
  }
}

// Each hunk's new lines: the file's own for context, the diff's for additions. The line counts
// follow each change.
void fill_splices(Target& t, const FilePatch& patch, const Endings& endings,
                  std::vector<Splice>& splices, uint64_t& steps) {
  std::vector<Line> old;
  for (size_t k = 0; k < splices.size(); ++k) {
    Splice& s = splices[k];
    old.clear();
    t.lines.copy(s.at, s.at + s.count, &old);
    steps += old.size();
    hunk_new_lines(patch.hunks[k], old, endings, s.lines);
    steps += s.lines.size();
    t.counts.change(old, s.lines);
  }
}

// Replaces the stretches the splices cover, the last first, so that each costs about its own
// length whatever the file's; then gives the usual ending to a line that stopped being last.
void splice_in(LineSequence& o, std::vector<Splice>& splices, std::string_view usual) {
  std::vector<std::pair<size_t, size_t>> spans;  // each hunk's new lines, where they end up
  int64_t grown = 0;
  for (const Splice& s : splices) {
    spans.emplace_back(static_cast<size_t>(static_cast<int64_t>(s.at) + grown), s.lines.size());
    grown += static_cast<int64_t>(s.lines.size()) - static_cast<int64_t>(s.count);
  }
  for (size_t k = splices.size(); k-- > 0;)
    o.replace(splices[k].at, splices[k].count, std::move(splices[k].lines));
  // The lines that may have stopped being last: the one before each hunk's new lines and their
  // last.
  const size_t total = o.size();
  auto mend = [&](size_t i) {
    if (i + 1 < total && o.run(i).front().ending.empty()) o.set_ending(i, usual);
  };
  for (const auto& [at, count] : spans) {
    if (at > 0) mend(at - 1);
    if (count > 0) mend(at + count - 1);
  }
}

// Applies `patch` to the target's lines: every hunk is placed in the file as the patch finds it,
// then the stretches they cover are replaced.
TStatus apply_hunks(Target& t, const FilePatch& patch, bool diff_has_crlf, uint64_t* budget,
                    uint64_t& steps) {
  const std::string_view own = own_ending(t.lines);
  const Endings endings{own, own.empty() ? kLf : own, diff_has_crlf};
  ZIRM_TRY(count_lines_once(t, patch, budget, steps));
  const std::vector<std::vector<std::string_view>> olds = old_texts(patch);
  HunkLocator locator(t.lines, olds, {&t.counts, budget});
  std::vector<Splice> splices;
  const TStatus placed = place_hunks(patch, olds, locator, t.lines.size(), splices);
  // The work a failed placement did counts too.
  steps += locator.steps();
  t.read_whole = t.read_whole || locator.read_whole_file();
  if (!placed.ok()) return placed;
  fill_splices(t, patch, endings, splices, steps);
  splice_in(t.lines, splices, endings.usual);
  return Unit{};
}

TStatus apply_unified_diff(Os& os, std::string_view root, std::string_view diff,
                           std::optional<std::string_view> sole_target, uint64_t& steps) {
  ZIRM_ASSIGN_OR_RETURN(UnifiedDiff parsed, parse_unified_diff(diff));
  // The whole-file reads white-space passes may take: grows with each file read below.
  uint64_t budget = kPatchWorkFloor + kPatchWorkPerLine * static_cast<uint64_t>(std::count(
                                                              diff.begin(), diff.end(), '\n'));
  if (sole_target && parsed.files.size() != 1)
    return err(ToolsError::edit_needs_one_file(parsed.files.size()));
  ZIRM_ASSIGN_OR_RETURN(Workspace ws, Workspace::open(os, root));
  // An edited file's directory is the root: it must not be a `.git` directory or lie in one.
  if (sole_target && ws.inside_git()) return err(ToolsError::inside_git_directory(*sole_target));

  // Compute every file's new lines.
  std::vector<std::unique_ptr<Target>> targets;
  std::map<std::string, Target*, std::less<>> by_key;
  for (const FilePatch& patch : parsed.files) {
    auto fresh = std::make_unique<Target>();
    fresh->relative = sole_target ? std::string(*sole_target) : patch.path;
    ZIRM_ASSIGN_OR_RETURN(fresh->names, check_write_path(fresh->relative));
    // Two names that lead to one file (through a symbolic link to a directory) are one target.
    // Should the walk fail, reading the file reports why.
    auto entry = ws.entry_key(fresh->names);
    std::string key = entry.ok()
                          ? std::move(entry).value()
                          : join_names(fresh->names, 0, fresh->names.size()).insert(0, 1, '?');
    Target* t = nullptr;
    if (auto it = by_key.find(key); it != by_key.end()) {
      t = it->second;
    } else {
      ZIRM_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                            ws.read(fresh->relative, kMaxReadBytes, &fresh->found));
      if (bytes) {
        if (!is_utf8(*bytes)) return err(ToolsError::invalid_utf8());
        fresh->exists = true;
        fresh->original = std::move(*bytes);
        fresh->lines = LineSequence(split_lines(fresh->original), /*together=*/true);
        budget += kPatchWorkPerLine * fresh->lines.size();
      }
      t = fresh.get();
      by_key.emplace(std::move(key), t);
      targets.push_back(std::move(fresh));
    }
    if (patch.creates && t->exists) return err(ToolsError::creation_of_existing(t->relative));
    // A second file patch of one target applies to the first one's result.
    ZIRM_TRY(apply_hunks(*t, patch, parsed.has_crlf, &budget, steps));
    t->exists = true;
    // The new text's pieces are gathered while its lines are still in the cache, where reading
    // them again at the write would find them cold; but only while that costs about the file
    // patch's own size, so that many file patches of one file cost no more than theirs.
    t->pieces_current = t->lines.runs() <= 4 * patch.hunks.size() + 8;
    if (t->pieces_current) t->pieces = t->lines.pieces();
    if (patch.mode != ModeChange::Keep) t->executable = patch.mode == ModeChange::Executable;
  }

  // Write every new text beside its target; a failure leaves every target as it was.
  std::vector<StagedFile> staged;
  staged.reserve(targets.size());
  for (const auto& t : targets) {
    if (!t->pieces_current) t->pieces = t->lines.pieces();
    auto file = ws.stage(t->relative, t->names, t->pieces, &t->found, t->executable);
    if (!file.ok()) {
      for (StagedFile& s : staged) ws.discard(s);
      return err(std::move(file).error());
    }
    staged.push_back(std::move(file).value());
  }
  // Move them into place; should one rename fail, put back what was already replaced.
  for (size_t k = 0; k < staged.size(); ++k) {
    TStatus placed = ws.commit(staged[k]);
    if (placed.ok()) continue;
    for (size_t later = k + 1; later < staged.size(); ++later) ws.discard(staged[later]);
    for (size_t done = 0; done < k; ++done) {
      const Target& t = *targets[done];
      if (!t.found.exists) {
        ws.remove(t.names);
        continue;
      }
      const std::string_view original = t.original;
      auto old = ws.stage(t.relative, t.names, {&original, 1}, &t.found);
      if (old.ok()) (void)ws.commit(old.value());
    }
    return placed;
  }
  return Unit{};
}

const FuzzyApplier kFuzzy;

}  // namespace

TStatus FuzzyApplier::apply(Os& os, std::string_view root, std::string_view diff,
                            std::optional<std::string_view> sole_target) const {
  uint64_t ignored = 0;
  return apply_unified_diff(os, root, diff, sole_target, steps_ != nullptr ? *steps_ : ignored);
}

const PatchApplier& select_patch_applier(Os& os) {
  const std::optional<std::string> raw = os.getenv("ZIRM_PATCH_APPLIER");
  if (!raw) return kFuzzy;
  const std::string_view value(*raw);
  if (!is_utf8(value) || value == kFuzzy.name()) return kFuzzy;
  if (value == "git") {
    emit({"warn",
          kPatchTarget,
          "ZIRM_PATCH_APPLIER=git: the `git-applier` build feature is not compiled in; using the "
          "fuzzy applier",
          {}});
    return kFuzzy;
  }
  emit({"warn", kPatchTarget, "unknown ZIRM_PATCH_APPLIER; using fuzzy", {{"applier", value}}});
  return kFuzzy;
}

TStatus apply_patch(Os& os, std::string_view diff, std::string_view root) {
  return select_patch_applier(os).apply(os, root, diff);
}

TStatus edit_file(Os& os, std::string_view path, std::string_view patch) {
  for (const PathPart& p : path_parts(path)) {
    if (p.kind == PartKind::Name && is_git_name(p.text))
      return err(ToolsError::inside_git_directory(path));
  }
  std::string_view file;
  const std::string root = parent_of(path, &file);
  if (file.empty()) return err(ToolsError::names_no_file(path));
  return select_patch_applier(os).apply(os, root, patch, file);
}

}  // namespace zirm::tools
