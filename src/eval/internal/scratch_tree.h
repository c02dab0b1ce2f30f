// The scratch copy diff_applies checks a diff against: a fresh private directory and a copy of the
// baseline tree in it.
#ifndef ZIRM_EVAL_INTERNAL_SCRATCH_TREE_H_
#define ZIRM_EVAL_INTERNAL_SCRATCH_TREE_H_

#include <string>
#include <string_view>

#include "common/os.h"
#include "common/result.h"
#include "eval/case_error.h"

namespace zirm::eval {

// A directory ".tmp{6 letters or digits}" made with mode 0700 under $TMPDIR (or /tmp when that is
// unset or empty), removed with everything in it when dropped; no link in it is followed while
// removing.
class ScratchDir {
 public:
  explicit ScratchDir(Os& os) : os_(os) {}
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Tries fresh names while a name is taken. "" on success, else the failure's text ("too many
  // temporary files exist" when every name tried was taken).
  std::string create();
  const std::string& path() const { return path_; }

 private:
  Os& os_;
  std::string path_;
};

// Removes `path` and, when it is a directory, everything below it; links are removed, never
// followed. Best effort: what cannot be removed stays.
void remove_tree(Os& os, const std::string& path);

// Copies the directory `from` (a link to a directory is followed for `from` itself) into the
// existing directory `to`: each sub-directory is made anew (mode 0777 before the umask), each
// regular file is copied with its permission bits, and each symbolic link is made again as a
// link with the same target, never followed, so a link to a directory outside the tree, to the
// root or to an ancestor copies only the link; a dangling link is copied as the same dangling
// link. Any other kind of entry (a FIFO, a socket, a device) fails the copy, as does a path that is
// not UTF-8. Every entry named ".git", at any depth and of any kind, is left out with all below
// it: git never touches a path through one, and what a repository keeps there (its configuration,
// attributes, hooks, objects) is the baseline's to hold, never the copy's to run. Other hidden
// entries and build output are copied like the rest. The first failure stops the copy, with the
// kind of its situation (eval/case_error.h) and a message that never holds a path that is not
// UTF-8.
CaseStatus copy_tree(Os& os, const std::string& from, const std::string& to);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_SCRATCH_TREE_H_
