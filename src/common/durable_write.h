// The last steps of every durable write: the bytes go into a temporary file in the target's own
// directory, are flushed, and the file is renamed or linked into place, after which the directory
// is flushed too, so that a crash leaves either the old file or the whole new one and a completed
// write outlives a crash.
#ifndef ZIRM_COMMON_DURABLE_WRITE_H_
#define ZIRM_COMMON_DURABLE_WRITE_H_

#include <string>
#include <string_view>

#include "common/common_error.h"
#include "common/os.h"
#include "common/result.h"

namespace zirm {

enum class Placing {
  Replace,    // rename over whatever holds the name
  NoReplace,  // fail with -EEXIST (step Place) when the name is taken
};

// Writes `bytes` to the temporary file `temp_fd`, freshly created as `temp` in `dir` (an open
// directory, or AT_FDCWD with `temp` and `name` paths in the same directory), flushes and closes
// it, places it under `name` and flushes the directory. `temp_fd` is closed on every way out, and
// the temporary name is removed unless it was placed. A failure is the CommonError of the step
// that failed (Write, Sync, Close, Place or SyncDir).
Status<CommonError> durable_place(Os& os, int dir, int temp_fd, const std::string& temp,
                                  const std::string& name, std::string_view bytes, Placing how);

// Flushes the directory that holds `name`: `dir` itself, or for AT_FDCWD the parent of the path
// `name` (nothing for a path without one). 0 or the negated errno.
int sync_directory(Os& os, int dir, const std::string& name);

}  // namespace zirm

#endif  // ZIRM_COMMON_DURABLE_WRITE_H_
