// Diff capture: the changes a coding turn left in a workspace, as `git diff --no-color
// --no-ext-diff --no-textconv --ignore-submodules=dirty` shows them, run through the hardened git
// runner.
//
// The capture never runs a command the repository supplies: besides the runner's overrides, every
// filter driver the repository configures (listed with `git config -z --get-regexp '^filter\.'`)
// is neutralised with `-c filter.{d}.clean= -c filter.{d}.process=`, and GIT_CEILING_DIRECTORIES
// is the workspace's parent, so a workspace that is not itself a repository fails instead of
// showing an enclosing repository's changes. GIT_ALLOW_PROTOCOL is empty, so no transport may be
// used: a partial clone's missing blobs make the capture fail instead of being fetched through
// the repository's own upload-pack command or the network. A submodule is shown when its commit
// moved, but never asked whether its work tree is dirty: that would run git inside it, with the
// submodule's own filter drivers, which the listing above does not see.
//
// Files the turn created are part of the diff. Untracked files that are not ignored (as
// `git ls-files --others --exclude-standard` lists them; an untracked nested repository is left
// out) are shown as new files, exactly as `git diff` shows them after `git add --intent-to-add`:
// the intent is recorded in a scratch copy of the index under $TMPDIR (or /tmp), never in the
// repository's own index, and the scratch copy is removed before the call returns. A deleted
// tracked file and a new file with the same contents therefore show as a rename.
//
// A capture that fails says so: the result is an error, never an empty diff. An empty text means
// git ran and found no change.
//
// Every git run shares one deadline and each run's output has a cap; a run that outlasts the
// deadline or passes the cap is killed, and every child is reaped before the call returns. The
// capture keeps no state between calls.
#ifndef ZIRM_GIT_DIFF_CAPTURE_H_
#define ZIRM_GIT_DIFF_CAPTURE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os.h"
#include "common/result.h"
#include "git/git_error.h"

namespace zirm::git {

struct CaptureLimits {
  uint64_t timeout_ms = 120000;                    // for the whole capture, every git run included
  uint64_t max_output_bytes = uint64_t{64} << 20;  // of any one git run's standard output
};

// The diff of `workspace` as git wrote it (bytes; git does not promise UTF-8). Failures: NotInvoked
// when git or the workspace could not be reached ("could not invoke git diff: {why}"), Failed for
// anything else, FilterDriver as filter_driver_names reports it.
Result<std::string, GitError> capture_diff(Os& os, std::string_view workspace,
                                           const CaptureLimits& limits = {});

}  // namespace zirm::git

#endif  // ZIRM_GIT_DIFF_CAPTURE_H_
