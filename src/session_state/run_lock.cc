#include "session_state/run_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/common_error.h"

namespace zirm::session_state {

using codec::ContentId;
using journal::HarnessError;
using journal::HResult;
using journal::HStatus;
using store::SessionStore;

namespace {

constexpr char kForeignSession[] =
    "session belongs to another process or store; open a fresh session";

// Walks a path by its components the way the file system resolves them, so that "/a/b",
// "/a//b/" and "/a/./b" name one directory. Only a leading "." of a relative path is a
// component of its own.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}

  // The next component, or false at the end.
  bool next(std::string_view* out) {
    const bool first = first_;
    first_ = false;
    if (first && rest_.starts_with('/')) {
      rest_.remove_prefix(1);
      *out = "/";
      return true;
    }
    for (bool leading = first;; leading = false) {
      while (rest_.starts_with('/')) rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      std::string_view part = rest_.substr(0, rest_.find('/'));
      rest_.remove_prefix(part.size());
      if (part != "." || leading) {
        *out = part;
        return true;
      }
    }
  }

 private:
  std::string_view rest_;
  bool first_ = true;
};

bool same_directory(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  std::string_view pa, pb;
  for (;;) {
    bool more_a = ca.next(&pa), more_b = cb.next(&pb);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (pa != pb) return false;
  }
}

std::string head_text(const std::optional<ContentId>& head) {
  return head ? codec::cid_text(*head) : std::string("<absent>");
}

}  // namespace

WriterIdentity::WriterIdentity(WriterIdentity&& other) noexcept
    : dir_(std::move(other.dir_)),
      run_(other.run_),
      pid_(other.pid_),
      fd_(other.fd_),
      os_(other.os_) {
  other.fd_ = -1;
}

WriterIdentity& WriterIdentity::operator=(WriterIdentity&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    run_ = other.run_;
    pid_ = other.pid_;
    fd_ = other.fd_;
    os_ = other.os_;
    other.fd_ = -1;
  }
  return *this;
}

void WriterIdentity::release() {
  if (fd_ < 0) return;
  // A failed unlock cannot be acted on; closing the last descriptor frees the lock anyway.
  if (pid_ == this_process()) os_->flock(fd_, LOCK_UN);
  os_->close(fd_);
  fd_ = -1;
}

HResult<WriterIdentity> acquire_writer_lock(SessionStore& store, const ContentId& run,
                                            const std::optional<ContentId>& expected_head) {
  if (!store.is_directory()) {
    WriterIdentity writer(std::nullopt, run, this_process(), store.os());
    ZIRM_TRY(ensure_writer(store, writer, expected_head));
    return writer;
  }
  const std::string& dir = store.directory();
  if (dir.find('\0') != std::string::npos) {
    return err(HarnessError::storage(std::string(kNulInFileNameText)));
  }
  auto opened = store.open_lock_file(run);
  if (!opened.ok()) return err(HarnessError(std::move(opened).error()));
  const int fd = opened.value();
  Os& os = store.os();

  // Non-blocking: a second writer is refused at once instead of queueing behind a live session.
  int r = os.flock(fd, LOCK_EX | LOCK_NB);
  if (r < 0) {
    os.close(fd);
    if (r == -EWOULDBLOCK) {
      return err(
          HarnessError::conflict("run " + codec::cid_text(run) +
                                 " already has a writer; release its session before resuming"));
    }
    return err(HarnessError::storage("cannot lock run " + codec::cid_text(run) + ": " +
                                     os_error_text(-r)));
  }
  WriterIdentity writer(dir, run, this_process(), os);
  writer.fd_ = fd;
  // On failure the identity is dropped on the way out, which unlocks and closes the file.
  ZIRM_TRY(ensure_writer(store, writer, expected_head));
  // From here on the run's writes leave temporary files a later writer can trace to this one.
  store.tag_temporaries(run);
  return writer;
}

HStatus ensure_writer(SessionStore& store, const WriterIdentity& writer,
                      const std::optional<ContentId>& expected_head) {
  if (writer.process() != this_process()) return err(HarnessError::conflict(kForeignSession));
  const auto& held = writer.directory();
  if (!held && !store.is_directory()) return Unit{};
  if (!held || !store.is_directory() || !same_directory(*held, store.directory())) {
    return err(HarnessError::conflict(kForeignSession));
  }
  ZIRM_ASSIGN_OR_RETURN(std::optional<ContentId> current, store.read_head(writer.run()));
  if (current == expected_head) return Unit{};
  return err(HarnessError::conflict("run " + codec::cid_text(writer.run()) + " expected head " +
                                    head_text(expected_head) + ", current head " +
                                    head_text(current) +
                                    "; resume the current locator or create a new run explicitly"));
}

HStatus write_head_entry(SessionStore& store, const WriterIdentity& writer,
                         const std::optional<ContentId>& expected_head, const ContentId& new_head) {
  return store.write_head(writer.run(), new_head,
                          [&] { return ensure_writer(store, writer, expected_head); });
}

}  // namespace zirm::session_state
