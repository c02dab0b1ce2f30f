// Applying unified diffs to files below a root. The one applier, "fuzzy", places each hunk where
// its context and removed lines are, up to kHunkSearchWindow lines away from where its header
// (shifted by where the previous hunk of the file was found) says; exactly when it can, then once
// trailing, then leading and trailing white space is ignored. It refuses rather than guesses: a
// hunk whose context also matches exactly at another place of the window (unless it matches right
// where the header says), or that matches only with white space ignored and not at exactly one
// place in the file, fails. The work grows with the diff and the files, however many file
// patches name one file; only hunks that match solely with white space ignored may need a file
// read whole, and a diff that needs more such reads than kPatchWorkPerLine lines per line of the
// diff and of its files (and kPatchWorkFloor) is refused with the "too much work" message.
//
// Every file is read, checked and computed before any is written. Each file's lines keep their
// own endings; added lines take the file's ending (so a "\r\n" file stays "\r\n" under a diff
// written with "\n", and a "\n" file stays "\n" under one written with "\r\n"), except that a
// diff with "\r\n" endings applied to a "\r\n" file, or to one without endings, carries its own.
// The "\ No newline at end of file" markers decide the last line's ending on each side. Two file
// patches that reach one file (by one name, or by two that resolve to the same directory entry)
// apply in order, the second to the first's result. A patch whose old path is /dev/null creates
// its file and is refused when the file exists. git's "new mode" and "new file mode" set or clear
// the file's executable bits (where it has read bits), as git apply does.
//
// The new texts are first written to temporary files beside their targets; any failure then
// removes them all and leaves every target as it was. Only then are they renamed into place in
// diff order; should a rename fail, the targets already renamed get their old content back (a
// created file is removed) before the failure is reported. Parent directories created for new
// files stay.
#ifndef ZIRM_TOOLS_PATCH_APPLIER_H_
#define ZIRM_TOOLS_PATCH_APPLIER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/os.h"
#include "tools/hunk_locator.h"
#include "tools/tools_error.h"

namespace zirm::tools {

// The work one call may spend reading whole files to learn that a hunk which matches only with
// white space ignored matches nowhere else: this many line reads per line of the diff and of the
// files it names, and a floor. A diff that needs more is refused with the "too much work" message.
inline constexpr uint64_t kPatchWorkPerLine = 64;
inline constexpr uint64_t kPatchWorkFloor = uint64_t{1} << 22;

class PatchApplier {
 public:
  virtual ~PatchApplier() = default;
  // Applies `diff` to the files below the directory `root`. With `sole_target`, the diff must
  // hold exactly one file patch, and it is applied to that path (relative to `root`) whatever
  // its own "+++ " line names.
  virtual TStatus apply(Os& os, std::string_view root, std::string_view diff,
                        std::optional<std::string_view> sole_target = std::nullopt) const = 0;
  virtual std::string_view name() const = 0;
};

class FuzzyApplier final : public PatchApplier {
 public:
  // With `steps`, each call adds to it the steps its work took (for tests that bound the work).
  explicit FuzzyApplier(uint64_t* steps = nullptr) : steps_(steps) {}
  TStatus apply(Os& os, std::string_view root, std::string_view diff,
                std::optional<std::string_view> sole_target = std::nullopt) const override;
  std::string_view name() const override { return "fuzzy"; }

 private:
  uint64_t* steps_;
};

// Reads ZIRM_PATCH_APPLIER through `os` on every call and returns the fuzzy applier in every case;
// a value other than "fuzzy" is reported as a warning diagnostic (target "zirm_tools::patch").
const PatchApplier& select_patch_applier(Os& os);

// `apply_patch(diff, root)`: every file the diff names, relative to `root`.
TStatus apply_patch(Os& os, std::string_view diff, std::string_view root);
// `edit(path, patch)`: a diff of exactly one file, applied to `path`; the directory holding
// `path` is the root.
TStatus edit_file(Os& os, std::string_view path, std::string_view patch);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_PATCH_APPLIER_H_
