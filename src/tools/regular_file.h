// Reading a file that might be anything: it is opened non-blocking, so a FIFO without a writer or
// a device never stalls the call, its descriptor is checked to be a regular file, and at most
// `cap` + 1 bytes are read, so a file that grows while it is read is still refused.
#ifndef ZIRM_TOOLS_REGULAR_FILE_H_
#define ZIRM_TOOLS_REGULAR_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/os.h"
#include "tools/tools_error.h"

namespace zirm::tools {

// The largest file `read` and the applier accept, and the largest `search` reads.
inline constexpr uint64_t kMaxReadBytes = 5242880;

// The flags every read opens with.
int read_open_flags();

// Reads the file open at `fd` whole. A directory fails with the text of EISDIR, anything else that
// is not a regular file with not_a_regular_file (`shown` names it), a file larger than `cap` with
// file_too_large, a failed read with its operating-system text. Does not close `fd`.
// `status`, when given, receives the descriptor's status.
TResult<std::string> read_regular(Os& os, int fd, uint64_t cap, std::string_view shown,
                                  struct stat* status = nullptr);
// The same into `out`, whose capacity is reused (a walk reads many files through one buffer).
TStatus read_regular_into(Os& os, int fd, uint64_t cap, std::string_view shown, std::string& out,
                          struct stat* status = nullptr);

// The `read` tool: the file at `path` (any path, symbolic links followed) as UTF-8 text, at most
// kMaxReadBytes long. Bytes that are not UTF-8 fail with "file is not valid UTF-8: {where}".
TResult<std::string> read_text_file(Os& os, std::string_view path);

}  // namespace zirm::tools

#endif  // ZIRM_TOOLS_REGULAR_FILE_H_
