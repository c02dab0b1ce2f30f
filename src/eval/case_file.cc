#include "eval/internal/case_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "common/text.h"
#include "tools/regular_file.h"
#include "tools/tools_error.h"
#include "tools/workspace.h"

namespace zirm::eval {

CaseResult<std::string> read_case_file(Os& os, std::string_view dir, std::string_view name,
                                       uint64_t cap) {
  const std::string path = join_path(dir, name);
  auto unreadable = [](std::string message) {
    return err(CaseError{CaseError::Kind::Unreadable, std::move(message)});
  };
  auto refused = [&](std::string_view why) {
    return err(
        CaseError{CaseError::Kind::OutsideCase,
                  "refusing to read '" + tools::lossy_text(path) + "': " + std::string(why)});
  };
  if (path.find('\0') != std::string::npos)
    return unreadable(tools::ToolsError::nul_in_path().message);
  // O_PATH: a directory that may be searched but not listed still gives its files.
  const std::string dir_path = dir.empty() ? "." : std::string(dir);
  const int dir_fd = os.open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) return unreadable(os_error_text(-dir_fd));
  Fd case_dir(os, dir_fd);

  // The kernel's confined lookup follows a link only while it stays beneath the directory. Where
  // the kernel has none, the name is opened without following a final link: a single name cannot
  // leave the directory either.
  const std::string file_name(name);
  const int flags = tools::read_open_flags();
  int fd = tools::confined_open(os, dir_fd, file_name.c_str(), flags, 0);
  const bool confined = fd != -ENOSYS;
  if (!confined) {
    fd = retry_interrupted(
        [&] { return os.openat(dir_fd, file_name.c_str(), flags | O_NOFOLLOW, 0); });
  }
  if (fd == -EXDEV) return refused("it leads out of '" + tools::lossy_text(dir) + "'");
  if (fd == -ELOOP && !confined) return refused("it is a symbolic link");
  if (fd < 0) return unreadable(os_error_text(-fd));
  Fd file(os, fd);

  // Another name of the file may lie anywhere on the file system, so the file must have none. A
  // count taken alone proves nothing: the file may have been opened by a second name that was
  // taken away before the count, leaving it one name, outside. So the name it was opened by must
  // still be there after the count: a name, once removed or replaced, never comes back to the
  // descriptor (the kernel then shows its path as "... (deleted)"). The kernel lowers the count
  // of a replaced file a moment before it takes the name away, so the name is looked at again
  // once the file is read, and the bytes are given only if it is still there.
  auto sole_name = [&]() -> CaseStatus {
    struct stat st;
    if (int rc = os.fstat(fd, &st); rc < 0) return unreadable(os_error_text(-rc));
    if (!S_ISREG(st.st_mode)) return Unit{};  // the reader refuses it, unread
    constexpr std::string_view kReplaced = "it was replaced while it was opened";
    if (st.st_nlink == 0) return refused(kReplaced);
    if (st.st_nlink > 1) return refused("it has " + u64_text(st.st_nlink) + " hard links");
    std::string link(PATH_MAX + 1, '\0');
    const std::string proc = "/proc/self/fd/" + u64_text(static_cast<uint64_t>(fd));
    const ssize_t n = os.readlink(proc.c_str(), link.data(), link.size());
    if (n < 0) return refused(os_error_text(static_cast<int>(-n)));
    // A path that fills the buffer may have lost its end, and with it the mark of a removed name.
    if (static_cast<size_t>(n) == link.size()) return refused(os_error_text(ENAMETOOLONG));
    link.resize(static_cast<size_t>(n));
    if (link.ends_with(" (deleted)")) return refused(kReplaced);
    return Unit{};
  };
  ZIRM_TRY(sole_name());
  auto bytes = tools::read_regular(os, fd, cap, tools::lossy_text(path));
  if (!bytes.ok()) return unreadable(std::move(bytes).error().message);
  ZIRM_TRY(sole_name());
  return std::move(bytes).value();
}

}  // namespace zirm::eval
