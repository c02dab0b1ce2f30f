#include "config/internal/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "common/common_error.h"
#include "common/durable_write.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config_file.h"

namespace zirm::config {

namespace {

std::atomic<uint64_t> g_token_counter{0};

// A lock file larger than this holds no record of ours: it reads as unparseable.
constexpr size_t kMaxRecordBytes = 4096;
constexpr int64_t kMaxPid = 2147483647;
constexpr int64_t kEmptyRecordStaleNs = 200'000'000;
constexpr int64_t kGarbageRecordStaleNs = 30'000'000'000;
constexpr int64_t kLeftoverAgeNs = 2'000'000'000;

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string shown(const std::string& path) { return escaped(path); }

// The host part of a token: letters, digits, dots, dashes and underscores only, so that a record
// stays one line and one field whatever the machine is called.
std::string token_host(Os& os) {
  std::string host;
  if (os.hostname(&host) < 0) return {};
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return {};
  }
  return host;
}

// Writes all of `bytes`; an interrupted write is repeated, a write of nothing fails.
CoreStatus write_bytes(Os& os, int fd, std::string_view bytes) {
  const int r = write_all(os, fd, bytes);
  if (r == kWroteNothing) return err(CoreError::file(std::string(kWroteNothingText)));
  if (r < 0) return err(CoreError::system(-r));
  return Unit{};
}

CoreStatus sync_fd(Os& os, int fd) {
  if (const int rc = retry_interrupted([&] { return os.fsync(fd); }); rc < 0)
    return err(CoreError::system(-rc));
  return Unit{};
}

// Creates `path` exclusively, writes `bytes`, flushes and closes it.
CoreStatus create_flushed(Os& os, const std::string& path, std::string_view bytes) {
  const int fd = os.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return err(CoreError::system(-fd));
  CoreStatus done = write_bytes(os, fd, bytes);
  if (done.ok()) done = sync_fd(os, fd);
  os.close(fd);
  return done;
}

// Makes `dir` and its missing ancestors; an existing directory is fine.
CoreStatus make_directories(Os& os, const std::string& dir) {
  if (dir.empty()) return Unit{};
  if (const int rc = zirm::make_dirs(os, dir); rc < 0) return err(CoreError::system(-rc));
  return Unit{};
}

bool permission_denied(int code) { return code == EACCES || code == EPERM; }

// File "{head}{the system's text}", caused by the system error `code`, whose text is its cause.
CoreError caused(std::string head, int code) {
  std::string cause = os_error_text(code);
  CoreError e = CoreError::file(std::move(head) + cause);
  e.code = code;
  e.causes.push_back(std::move(cause));
  return e;
}

// Deletes the lock's temporary files that a failed acquisition left behind, once they are more
// than two seconds old; every failure is passed over.
void sweep_leftovers(Os& os, const std::string& lock_path) {
  const std::string dir = parent_path(lock_path), name = file_name(lock_path);
  if (dir.empty() || name.empty()) return;
  std::vector<std::string> names;
  os.list_dir(dir.c_str(), &names);
  const int64_t now = ns_of(os.now());
  for (const std::string& entry : names) {
    if (!entry.starts_with(name + ".") || !entry.ends_with(".tmp")) continue;
    const std::string path = join_path(dir, entry);
    struct stat st {};
    if (os.lstat(path.c_str(), &st) < 0) continue;
    const int64_t mtime = ns_of(st.st_mtim);
    if (mtime > now || now - mtime <= kLeftoverAgeNs) continue;
    os.unlink(path.c_str());
  }
}

enum class Holder { Live, Stale };

// Judges the holder of the lock file at `now` (ns since the epoch).
Holder judge(Os& os, const std::string& lock_path, int64_t now, const std::string& our_host) {
  auto bytes = read_regular_file(os, lock_path, kMaxRecordBytes);
  bool empty = false;
  if (bytes.ok()) {
    const std::string& text = bytes.value();
    if (std::optional<LockHolder> holder = is_utf8(text) ? parse_lock_holder(text) : std::nullopt) {
      if (holder->pid > kMaxPid) return Holder::Stale;
      if (holder->host && !our_host.empty() && *holder->host != our_host) return Holder::Live;
      const int rc = os.kill(static_cast<pid_t>(holder->pid), 0);
      return rc == 0 || rc == -EPERM ? Holder::Live : Holder::Stale;
    }
    empty = text.empty();
  } else if (bytes.error().kind != CoreError::Kind::TooLarge) {
    return Holder::Live;  // gone, unreadable, or no regular file: nothing to judge
  }
  // Unparseable (text that is not UTF-8, and a file too large for a record, included): stale once
  // it has stood long enough to be no record being written.
  struct stat st {};
  if (os.stat(lock_path.c_str(), &st) < 0) return Holder::Live;
  const int64_t mtime = ns_of(st.st_mtim);
  if (mtime > now) return Holder::Live;
  return now - mtime > (empty ? kEmptyRecordStaleNs : kGarbageRecordStaleNs) ? Holder::Stale
                                                                             : Holder::Live;
}

// One attempt to place `record` at `lock_path`: written to a temporary file and linked into place,
// or created there where links fail. True once placed; false, with the errno in `*failure`, when a
// lock file is there (EEXIST) or the directory refuses it (EACCES, EPERM); the other failures.
CoreResult<bool> place_record(Os& os, const std::string& lock_path, const std::string& record,
                              int* failure) {
  const std::string name = file_name(lock_path);
  const std::string temp =
      join_path(parent_path(lock_path),
                (name.empty() ? std::string("lock") : name) + "." + unique_token(os) + ".tmp");
  CoreStatus written = create_flushed(os, temp, record);
  if (written.ok()) {
    const int linked = os.link(temp.c_str(), lock_path.c_str());
    os.unlink(temp.c_str());
    if (linked == 0) return true;
    if (linked == -EEXIST) {
      *failure = EEXIST;
      return false;
    }
    // No hard links here: create the lock file itself.
    written = create_flushed(os, lock_path, record);
    if (written.ok()) return true;
  } else {
    os.unlink(temp.c_str());
  }
  *failure = written.error().code;
  if (!permission_denied(*failure) && *failure != EEXIST) return err(std::move(written).error());
  return false;
}

// A reclaim pass, serialised by an exclusive flock on the companion <lock>.reclaim: a stale
// holder's lock file is deleted. Whether it was (so the next attempt need not wait); the system's
// failures.
CoreResult<bool> reclaim_pass(Os& os, const std::string& lock_path, const std::string& host) {
  const std::string companion = lock_path + ".reclaim";
  const int cfd = os.open(companion.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (cfd < 0) return err(CoreError::system(-cfd));
  const Fd held(os, cfd);
  const int rc = retry_interrupted([&] { return os.flock(cfd, LOCK_EX | LOCK_NB); });
  if (rc == -EWOULDBLOCK) return false;
  if (rc != 0) return err(CoreError::system(-rc));
  if (judge(os, lock_path, ns_of(os.now()), host) != Holder::Stale) return false;
  const int gone = os.unlink(lock_path.c_str());
  if (gone == -ENOENT) return false;
  if (gone != 0) return err(CoreError::system(-gone));
  ZIRM_TRY(sync_parent_dir(os, lock_path));
  return true;
}

// The refusal once the passes are spent, `last_failure` being the errno of the last attempt.
CoreError not_acquired(Os& os, const std::string& lock_path, const std::string& host,
                       int last_failure) {
  const std::string shown_path = shown(lock_path);
  if (permission_denied(last_failure)) {
    return CoreError::file("could not acquire " + shown_path +
                           " — permission denied; check the lock directory permissions");
  }
  std::string message = "could not acquire " + shown_path +
                        " — another live process appears to be writing it; try again";
  auto text = read_text_file(os, lock_path, kMaxRecordBytes);
  if (text.ok()) {
    if (std::optional<LockHolder> holder = parse_lock_holder(text.value())) {
      message += " (held by pid " + std::to_string(holder->pid);
      if (holder->host && !host.empty() && *holder->host != host)
        message += " on " + escaped(*holder->host);
      message += ")";
    }
  }
  return CoreError::file(std::move(message));
}

}  // namespace

std::string unique_token(Os& os) {
  const timespec now = os.now();
  const int64_t ns = now.tv_sec < 0 ? 0 : ns_of(now);
  return u64_text(static_cast<uint32_t>(this_process())) + "-" +
         u64_text(static_cast<uint64_t>(ns)) + "-" + u64_text(g_token_counter.fetch_add(1));
}

CoreResult<std::string> resolve_replace_target(Os& os, const std::string& path) {
  struct stat st {};
  const int rc = os.lstat(path.c_str(), &st);
  std::string canonical;
  if (rc == 0) {
    if (int r = os.realpath(path.c_str(), &canonical); r < 0) return err(CoreError::system(-r));
    return canonical;
  }
  if (rc != -ENOENT) return err(CoreError::system(-rc));
  const std::string parent = parent_path(path), name = file_name(path);
  if (!parent.empty()) {
    ZIRM_TRY(make_directories(os, parent));
    if (int r = os.realpath(parent.c_str(), &canonical); r < 0) return err(CoreError::system(-r));
  } else if (int r = os.getcwd(&canonical); r < 0) {
    return err(CoreError::system(-r));
  }
  if (name.empty()) return err(CoreError::file(shown(path) + " has no file name"));
  return join_path(canonical, name);
}

std::string lock_path_for(const std::string& target) {
  const std::string name = file_name(target);
  const std::string parent = parent_path(target);
  if (name.empty()) return join_path(target, ".lock");
  return parent.empty() ? name + ".lock" : join_path(parent, name + ".lock");
}

std::optional<LockHolder> parse_lock_holder(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = t.substr(0, colon);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || pid <= 0)
    return std::nullopt;
  const std::string_view token = t.substr(colon + 1);
  if (token.empty()) return std::nullopt;
  LockHolder h{pid, std::string(token), std::nullopt};
  if (const size_t at = token.rfind('@'); at != std::string_view::npos)
    h.host = std::string(token.substr(at + 1));
  return h;
}

ConfigLock::ConfigLock(ConfigLock&& other) noexcept
    : os_(other.os_),
      path_(std::move(other.path_)),
      token_(std::move(other.token_)),
      pid_(other.pid_) {
  other.os_ = nullptr;
}

ConfigLock::~ConfigLock() {
  if (os_ == nullptr) return;
  auto text = read_text_file(*os_, path_, kMaxRecordBytes);
  if (!text.ok()) return;
  std::optional<LockHolder> holder = parse_lock_holder(text.value());
  if (!holder || holder->pid != pid_ || holder->token != token_) return;  // another holder's now
  os_->unlink(path_.c_str());
  (void)sync_parent_dir(*os_, path_);
}

CoreStatus sync_parent_dir(Os& os, const std::string& path) {
  if (const int rc = sync_directory(os, AT_FDCWD, path); rc < 0) return err(CoreError::system(-rc));
  return Unit{};
}

CoreResult<ConfigLock> acquire_lock_file(Os& os, const std::string& lock_path) {
  ZIRM_TRY(make_directories(os, parent_path(lock_path)));
  sweep_leftovers(os, lock_path);
  const std::string host = token_host(os);
  const auto pid = static_cast<int64_t>(this_process());
  std::string token = unique_token(os);
  if (!host.empty()) token += "@" + host;
  const std::string record = std::to_string(pid) + ":" + token + "\n";

  int last_failure = 0;  // the system error that led to the last reclaim pass
  for (int pass = 0; pass < kMaxReclaimPasses; ++pass) {
    int failure = 0;
    ZIRM_ASSIGN_OR_RETURN(const bool placed, place_record(os, lock_path, record, &failure));
    if (placed) return ConfigLock(os, lock_path, token, pid);
    last_failure = failure;
    ZIRM_ASSIGN_OR_RETURN(const bool displaced, reclaim_pass(os, lock_path, host));
    if (!displaced) os.sleep_ns(kLockWaitNs);
  }
  return err(not_acquired(os, lock_path, host, last_failure));
}

CoreStatus durable_replace(Os& os, const std::string& target, std::string_view bytes) {
  auto failed = [](CoreError e, bool committed = false) {
    e.committed = committed;
    return err(std::move(e));
  };
  const std::string name = file_name(target);
  if (name.empty()) return failed(CoreError::file(shown(target) + " has no file name"));
  const std::string dir = parent_path(target);
  const std::string temp = join_path(dir, "." + name + "." + unique_token(os) + ".tmp");
  const int fd = os.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failed(CoreError::system(-fd));
  auto abandon = [&](CoreError e) {
    os.close(fd);
    os.unlink(temp.c_str());
    return failed(std::move(e));
  };
  struct stat st {};
  if (os.stat(target.c_str(), &st) == 0) {
    const int rc = retry_interrupted([&] { return os.fchmod(fd, st.st_mode & 07777); });
    if (rc < 0) return abandon(CoreError::system(-rc));
  }
  const auto placed = durable_place(os, AT_FDCWD, fd, temp, target, bytes, Placing::Replace);
  if (placed.ok()) return Unit{};
  const int code = -placed.error().code;
  switch (placed.error().kind) {
    case CommonError::Kind::Write:
      if (placed.error().code == kWroteNothing)
        return failed(CoreError::file(std::string(kWroteNothingText)));
      return failed(CoreError::system(code));
    case CommonError::Kind::InvalidUtf8:  // not a step of the write
    case CommonError::Kind::Sync:
    case CommonError::Kind::Close:
      return failed(CoreError::system(code));
    case CommonError::Kind::Place:
      return failed(caused("could not replace " + shown(target) + ": ", code));
    case CommonError::Kind::SyncDir:
      return failed(caused("replaced " + shown(target) +
                               ", but could not durably sync its parent directory: ",
                           code),
                    true);
  }
  return Unit{};
}

}  // namespace zirm::config
