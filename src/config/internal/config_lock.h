// The lock of one configuration file and its durable replacement, for a rewrite that other
// processes of the same user (and of other hosts sharing the file system) may race:
//
//  - the lock is a file <name>.lock beside the target holding one record, "{pid}:{token}\n", where
//    the token is "{pid}-{nanoseconds}-{counter}@{host}" and unique in the process. It is written
//    to a temporary file <name>.lock.<token>.tmp, flushed, and hard-linked into place (or created
//    exclusively where links fail), so a complete record is the only thing another process sees.
//  - a holder that is gone is displaced under an exclusive flock on the companion
//    <name>.lock.reclaim (never written, never deleted): a record whose process does not exist on
//    this host, a record whose process id is beyond any process's, an empty file older than 200 ms
//    and any other unparseable file (not UTF-8 included) older than 30 s. A record of another host
//    cannot be probed and counts as live.
//  - waiting is bounded: 20 ms on the monotonic clock between attempts, at most 100 reclaim
//    passes, then the acquisition gives up with a message naming the lock and its holder.
//  - a durable replacement writes the new bytes to .<name>.<token>.tmp in the target's directory
//    with the target's permission bits, flushes it, renames it over the target and flushes the
//    directory; a failure leaves either the old file (committed false) or the new one not yet
//    flushed (committed true), and never a temporary file.
//
// Every call goes through the OS seam and runs on the calling thread; the token counter is the
// only state shared in the process.
#ifndef ZIRM_CONFIG_INTERNAL_CONFIG_LOCK_H_
#define ZIRM_CONFIG_INTERNAL_CONFIG_LOCK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "config/config_file.h"
#include "config/core_error.h"

namespace zirm::config {

// A unique token of this process: "{pid}-{ns since the epoch}-{counter}".
std::string unique_token(Os& os);

// The file a replacement of `path` must write: its canonical form when it exists (a link is
// followed, so the link stays and its target is rewritten); else the canonical form of its parent
// (made with its missing ancestors when needed; the working directory for a bare name) joined with
// its file name.
CoreResult<std::string> resolve_replace_target(Os& os, const std::string& path);

// <name>.lock beside the target.
std::string lock_path_for(const std::string& target);

// The holder named by a lock file's text: white space around it ignored, a decimal process id
// above 0 before the first ":", a non-empty token after it; the host after the token's last "@".
struct LockHolder {
  int64_t pid = 0;
  std::string token;
  std::optional<std::string> host;
};
std::optional<LockHolder> parse_lock_holder(std::string_view text);

// A held lock; destroying it releases it (deleting the lock file when it still holds this lock's
// record). Movable, not copyable; the OS seam must outlive it.
class ConfigLock {
 public:
  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&&) = delete;
  ConfigLock(const ConfigLock&) = delete;
  ~ConfigLock();

  const std::string& path() const { return path_; }
  const std::string& token() const { return token_; }
  int64_t pid() const { return pid_; }

 private:
  friend CoreResult<ConfigLock> acquire_lock_file(Os& os, const std::string& lock_path);
  ConfigLock(Os& os, std::string path, std::string token, int64_t pid)
      : os_(&os), path_(std::move(path)), token_(std::move(token)), pid_(pid) {}
  Os* os_;
  std::string path_;
  std::string token_;
  int64_t pid_;
};

inline constexpr int kMaxReclaimPasses = 100;
inline constexpr uint64_t kLockWaitNs = 20'000'000;

// Takes the lock at `lock_path` (made with its missing directories). Fails with the system's
// error, or after kMaxReclaimPasses passes with "could not acquire {lock} — permission denied;
// check the lock directory permissions", or "could not acquire {lock} — another live process
// appears to be writing it; try again", followed by " (held by pid {pid})" (and " on {host}" for
// another host's holder) when the lock file names one.
CoreResult<ConfigLock> acquire_lock_file(Os& os, const std::string& lock_path);

// Flushes the directory that holds `path` (nothing for a path without a parent).
CoreStatus sync_parent_dir(Os& os, const std::string& path);

// Replaces the target's whole contents with `bytes`. Fails with "{target} has no file name", the
// system's error, "failed to write whole buffer", "could not replace {target}: {cause}" (committed
// false: the old file stands) or "replaced {target}, but could not durably sync its parent
// directory: {cause}" (committed true).
CoreStatus durable_replace(Os& os, const std::string& target, std::string_view bytes);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_INTERNAL_CONFIG_LOCK_H_
