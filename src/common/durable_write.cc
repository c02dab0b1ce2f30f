#include "common/durable_write.h"

#include <fcntl.h>

#include <cerrno>

namespace zirm {

namespace {

// Moves `from` to `to` within `dir` unless `to` exists (then -EEXIST). Where the kernel lacks the
// non-replacing rename, a hard link gives the same guarantee: it fails when `to` exists.
int place_without_replacing(Os& os, int dir, const std::string& from, const std::string& to) {
  if (!os.noreplace_rename_missing()) {
    int r = os.renameat_noreplace(dir, from.c_str(), to.c_str());
    if (r != -ENOSYS && r != -EINVAL) return r;
    if (r == -ENOSYS) os.remember_noreplace_rename_missing();
  }
  int r = os.linkat(dir, from.c_str(), to.c_str());
  if (r == 0) os.unlinkat(dir, from.c_str());  // the file is in place; a leftover name is harmless
  return r;
}

}  // namespace

Status<CommonError> durable_place(Os& os, int dir, int temp_fd, const std::string& temp,
                                  const std::string& name, std::string_view bytes, Placing how) {
  using Step = CommonError::Kind;
  auto abandon = [&](Step step, int code) {
    if (temp_fd >= 0) os.close(temp_fd);
    os.unlinkat(dir, temp.c_str());
    return err(CommonError::durable(step, code));
  };
  if (const int r = write_all(os, temp_fd, bytes); r < 0) return abandon(Step::Write, r);
  if (const int r = retry_interrupted([&] { return os.fsync(temp_fd); }); r < 0)
    return abandon(Step::Sync, r);
  const int closed = os.close(temp_fd);
  temp_fd = -1;
  if (closed < 0) return abandon(Step::Close, closed);
  const int placed = how == Placing::Replace ? os.renameat(dir, temp.c_str(), name.c_str())
                                             : place_without_replacing(os, dir, temp, name);
  if (placed < 0) return abandon(Step::Place, placed);
  if (const int r = sync_directory(os, dir, name); r < 0)
    return err(CommonError::durable(Step::SyncDir, r));
  return Unit{};
}

int sync_directory(Os& os, int dir, const std::string& name) {
  if (dir != AT_FDCWD) return retry_interrupted([&] { return os.fsync(dir); });
  const std::optional<std::string_view> parent = parent_of(name);
  if (!parent || parent->empty()) return 0;
  const int fd = os.open(std::string(*parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fd;
  const int r = retry_interrupted([&] { return os.fsync(fd); });
  os.close(fd);
  return r;
}

}  // namespace zirm
