#include "tools/patch_applier.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "common/diagnostics.h"
#include "tools/hunk_locator.h"
#include "tools/lines.h"
#include "tools/paths.h"
#include "tools/regular_file.h"
#include "tools/unified_diff.h"
#include "tools/workspace.h"

namespace zirm::tools {

namespace {

constexpr std::string_view kPatchTarget = "zirm_tools::patch";

// One target of the diff, from its first file patch to the write.
struct Target {
  std::string relative;                 // as the diff (or the caller) names it
  std::vector<std::string_view> names;  // its plain names, views into `relative`
  KnownFile found;                      // what reading it found when the call began
  std::string original;                 // its bytes when the call began
  bool exists = false;                  // after the file patches computed so far
  bool patched = false;                 // `pieces` hold its new text
  std::optional<bool> executable;       // set by a file patch that gives the file a mode
  std::vector<Line> lines;              // its lines before the current file patch
  std::vector<std::string_view> pieces;  // its new text: pieces of texts that live on
  std::deque<std::string> rewritten;    // the texts between two file patches of it
};

constexpr std::string_view kLf = "\n";
constexpr std::string_view kCrLf = "\r\n";

// The ending most of a file's lines are taken to have: its first line's, or none when no line has
// one (an empty or a new file, or a single line without its ending).
std::string_view own_ending(const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    if (!l.ending.empty()) return l.ending == kCrLf ? kCrLf : kLf;
  }
  return {};
}

// A file's new text as pieces of its old text and of the diff, in order, so that nothing is
// copied before the write; a piece that continues the one before it in memory extends it.
class NewText {
 public:
  explicit NewText(std::string_view usual) : usual_(usual) {}

  void line(std::string_view text, std::string_view ending) {
    mend();
    piece(text);
    piece(ending);
    lacks_ending_ = ending.empty();
  }
  // o[from, to) as they stand (lines of one text, so they lie one after another).
  void lines(const std::vector<Line>& o, size_t from, size_t to) {
    if (from == to) return;
    mend();
    const char* begin = o[from].text.data();
    const Line& last = o[to - 1];
    piece(std::string_view(begin, static_cast<size_t>(last.text.data() + last.text.size() - begin) + last.ending.size()));
    lacks_ending_ = last.ending.empty();
  }
  std::vector<std::string_view> take() { return std::move(pieces_); }

 private:
  // Only the last line may lack an ending; one that stops being last gets the usual one.
  void mend() {
    if (lacks_ending_) piece(usual_);
    lacks_ending_ = false;
  }
  void piece(std::string_view p) {
    if (p.empty()) return;
    if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == p.data()) {
      pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + p.size());
    } else {
      pieces_.push_back(p);
    }
  }

  std::string_view usual_;
  bool lacks_ending_ = false;
  std::vector<std::string_view> pieces_;
};

// The file's new text after `patch`, from its lines `o` (the lines of one text).
TResult<std::vector<std::string_view>> apply_hunks(const std::vector<Line>& o, const FilePatch& patch,
                                                   bool diff_has_crlf) {
  const std::string_view own = own_ending(o);
  const std::string_view usual = own.empty() ? kLf : own;
  const size_t n = o.size();
  NewText out(usual);
  size_t cursor = 0;
  int64_t shift = 0;  // where the previous hunk was found, less where its header said
  std::vector<std::vector<std::string_view>> olds(patch.hunks.size());
  for (size_t k = 0; k < patch.hunks.size(); ++k) {
    olds[k].reserve(patch.hunks[k].lines.size());
    for (const HunkLine& l : patch.hunks[k].lines) {
      if (l.kind != HunkLineKind::Add) olds[k].push_back(l.text);
    }
  }
  HunkLocator locator(o, olds);
  for (size_t k = 0; k < patch.hunks.size(); ++k) {
    const Hunk& hunk = patch.hunks[k];
    const std::vector<std::string_view>& expected = olds[k];
    // A hunk that removes and keeps nothing (old count 0) goes after line old_start.
    uint64_t wanted = hunk.old_start == 0 ? 0 : hunk.old_start - 1;
    if (expected.empty() && hunk.old_count == 0) wanted = hunk.old_start;
    const int64_t shifted = static_cast<int64_t>(std::min<uint64_t>(wanted, n)) + shift;
    const size_t base = static_cast<size_t>(std::clamp<int64_t>(shifted, 0, static_cast<int64_t>(n)));
    size_t position = base;
    if (!expected.empty()) {
      ZIRM_ASSIGN_OR_RETURN(position, locator.locate(k, hunk.old_start, base, cursor));
    }
    if (position < cursor) return err(ToolsError::hunk_overlaps(hunk.old_start, position + 1));
    out.lines(o, cursor, position);
    cursor = position;
    for (const HunkLine& l : hunk.lines) {
      switch (l.kind) {
        case HunkLineKind::Remove:
          ++cursor;
          break;
        case HunkLineKind::Context:
          out.lines(o, cursor, cursor + 1);
          ++cursor;
          break;
        case HunkLineKind::Add: {
          // A "\n" file stays one whatever endings the diff was written with; a "\r\n" file or
          // one without endings of its own takes those of a diff written with "\r\n".
          std::string_view ending = usual;
          if (l.no_newline) ending = {};
          else if (diff_has_crlf && own != kLf) ending = l.ending == kCrLf ? kCrLf : kLf;
          out.line(l.text, ending);
          break;
        }
      }
    }
    shift = static_cast<int64_t>(position) - static_cast<int64_t>(std::min<uint64_t>(wanted, n));
  }
  out.lines(o, cursor, n);
  return out.take();
}

std::string joined(std::span<const std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

std::string key_of(const std::vector<std::string_view>& names) {
  std::string key;
  for (std::string_view n : names) {
    if (!key.empty()) key.push_back('/');
    key.append(n);
  }
  return key;
}

TStatus apply_unified_diff(Os& os, std::string_view root, std::string_view diff,
                           std::optional<std::string_view> sole_target) {
  ZIRM_ASSIGN_OR_RETURN(UnifiedDiff parsed, parse_unified_diff(diff));
  if (sole_target && parsed.files.size() != 1) return err(ToolsError::edit_needs_one_file(parsed.files.size()));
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
    std::string key = entry.ok() ? std::move(entry).value() : key_of(fresh->names).insert(0, 1, '?');
    Target* t = nullptr;
    if (auto it = by_key.find(key); it != by_key.end()) {
      t = it->second;
    } else {
      ZIRM_ASSIGN_OR_RETURN(std::optional<std::string> bytes, ws.read(fresh->relative, kMaxReadBytes, &fresh->found));
      if (bytes) {
        if (!is_utf8(*bytes)) return err(ToolsError::invalid_utf8());
        fresh->exists = true;
        fresh->original = std::move(*bytes);
        fresh->lines = split_lines(fresh->original);
      }
      t = fresh.get();
      by_key.emplace(std::move(key), t);
      targets.push_back(std::move(fresh));
    }
    if (patch.creates && t->exists) return err(ToolsError::creation_of_existing(t->relative));
    if (t->patched) {  // a second file patch applies to the first one's result
      t->rewritten.push_back(joined(t->pieces));
      t->lines = split_lines(t->rewritten.back());
    }
    ZIRM_ASSIGN_OR_RETURN(t->pieces, apply_hunks(t->lines, patch, parsed.has_crlf));
    t->patched = t->exists = true;
    if (patch.mode != ModeChange::Keep) t->executable = patch.mode == ModeChange::Executable;
  }

  // Write every new text beside its target; a failure leaves every target as it was.
  std::vector<StagedFile> staged;
  staged.reserve(targets.size());
  for (const auto& t : targets) {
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
  return apply_unified_diff(os, root, diff, sole_target);
}

const PatchApplier& select_patch_applier() {
  const char* raw = std::getenv("ZIRM_PATCH_APPLIER");
  if (raw == nullptr) return kFuzzy;
  const std::string_view value(raw);
  if (!is_utf8(value) || value == kFuzzy.name()) return kFuzzy;
  if (value == "git") {
    emit({"warn", kPatchTarget,
          "ZIRM_PATCH_APPLIER=git: the `git-applier` build feature is not compiled in; using the fuzzy applier",
          {}});
    return kFuzzy;
  }
  emit({"warn", kPatchTarget, "unknown ZIRM_PATCH_APPLIER; using fuzzy", {{"applier", value}}});
  return kFuzzy;
}

TStatus apply_patch(Os& os, std::string_view diff, std::string_view root) {
  return select_patch_applier().apply(os, root, diff);
}

TStatus edit_file(Os& os, std::string_view path, std::string_view patch) {
  for (const PathPart& p : path_parts(path)) {
    if (p.kind == PartKind::Name && is_git_name(p.text)) return err(ToolsError::inside_git_directory(path));
  }
  std::string_view file;
  const std::string root = parent_of(path, &file);
  if (file.empty()) return err(ToolsError::names_no_file(path));
  return select_patch_applier().apply(os, root, patch, file);
}

}  // namespace zirm::tools
