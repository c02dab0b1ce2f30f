/*
 * Checks an open descriptor's status and reads it under a byte cap; read_text_file opens a path,
 * reads it through read_regular with kMaxReadBytes and then requires UTF-8.
 */
#include "tools/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/utf8.h"

namespace zirm::tools {

int read_open_flags() { return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC; }

TResult<std::string> read_regular(Os& os, int fd, uint64_t cap, std::string_view shown,
                                  struct stat* status) {
  std::string out;
  ZIRM_TRY(read_regular_into(os, fd, cap, shown, out, status));
  return out;
}

TStatus read_regular_into(Os& os, int fd, uint64_t cap, std::string_view shown, std::string& out,
                          struct stat* status) {
  struct stat own;
  // Fills the caller's stat when one is given and a local one otherwise, so the checks below read
  // a single struct either way.
  struct stat& st = status != nullptr ? *status : own;
  if (int rc = os.fstat(fd, &st); rc < 0) return err(ToolsError::os(-rc));
  // A directory is tested before the regular-file check so that it fails with EISDIR's text rather
  // than not_a_regular_file.
  if (S_ISDIR(st.st_mode)) return err(ToolsError::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(ToolsError::not_a_regular_file(shown));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > cap) return err(ToolsError::file_too_large(size, cap));
  // Files of the kernel's own file systems report size 0 and are read until they end.
  if (int rc = read_capped(os, fd, cap, size, out); rc < 0) return err(ToolsError::os(-rc));
  // Checked again because the reported size can be 0 or stale; with cap 50, a file that grew stops
  // at 51 bytes and is refused here.
  if (out.size() > cap) return err(ToolsError::file_too_large(out.size(), cap));
  return Unit{};
}

TResult<std::string> read_text_file(Os& os, std::string_view path) {
  // A NUL would end c_str() early and open a shorter path, so it is refused before the string is
  // built.
  if (path.find('\0') != std::string_view::npos) return err(ToolsError::nul_in_path());
  const std::string c_path(path);
  int fd = os.open(c_path.c_str(), read_open_flags(), 0);
  if (fd < 0) return err(ToolsError::os(-fd));
  Fd file(os, fd);
  ZIRM_ASSIGN_OR_RETURN(std::string text, read_regular(os, file.get(), kMaxReadBytes, path));
  if (std::optional<CommonError> bad = check_utf8(text))
    return err(ToolsError::not_valid_utf8(bad->display()));
  return text;
}

}  // namespace zirm::tools
