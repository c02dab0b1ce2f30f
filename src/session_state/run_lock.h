// The single writer of a run. Across processes a run is written by whoever holds the exclusive
// advisory lock on locks/<run id text>; on top of that, every write first re-reads heads/<run id
// text> and compares it with the head the writer believes in, so a second writer that slipped
// past the lock (another path to the same directory, a lock bypassed) is caught before it
// overwrites anything.
//
// Thread-safety: none of its own; one thread at a time per session (the session's exclusive
// borrow), like the store it works on.
#ifndef ZIRM_SESSION_STATE_RUN_LOCK_H_
#define ZIRM_SESSION_STATE_RUN_LOCK_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "codec/cid.h"
#include "common/os.h"
#include "journal/harness_error.h"
#include "store/session_store.h"

namespace zirm::session_state {

// Who may write a run: the process that took the run's lock and, for a directory store, the
// directory it was taken in and the open lock file. Move-only; dropping it releases the lock.
class WriterIdentity {
 public:
  WriterIdentity(WriterIdentity&& other) noexcept;
  WriterIdentity& operator=(WriterIdentity&& other) noexcept;
  WriterIdentity(const WriterIdentity&) = delete;
  WriterIdentity& operator=(const WriterIdentity&) = delete;
  ~WriterIdentity() { release(); }

  // The store directory when the lock was taken; nullopt for a memory store.
  const std::optional<std::string>& directory() const { return dir_; }
  const codec::ContentId& run() const { return run_; }
  // The process that took the lock.
  pid_t process() const { return pid_; }
  // False for a memory store and after release.
  bool holds_lock_file() const { return fd_ >= 0; }

  // Gives the lock file up now; later calls and the destructor then do nothing. In the process
  // that took the lock the file is unlocked, then closed. In any other process (an identity
  // carried into a forked child) it is only closed: the lock belongs to the open file the
  // parent still shares, and unlocking it from here would free the parent's run.
  void release();

 private:
  friend journal::HResult<WriterIdentity> acquire_writer_lock(
      store::SessionStore& store, const codec::ContentId& run,
      const std::optional<codec::ContentId>& expected_head);
  WriterIdentity(std::optional<std::string> dir, const codec::ContentId& run, pid_t pid, Os& os)
      : dir_(std::move(dir)), run_(run), pid_(pid), os_(&os) {}

  std::optional<std::string> dir_;
  codec::ContentId run_;
  pid_t pid_;
  int fd_ = -1;
  Os* os_;  // the store's seam; outlives the identity
};

// Takes the writer lock of `run` in `store`, then runs ensure_writer with `expected_head`
// (nullopt: the run must have no head entry yet). A memory store takes no lock: its identity is
// the calling process alone. A directory store creates locks/ and the run's lock file when
// missing and locks it exclusively without waiting. The store (and its Os) must outlive the
// identity. Every failure after the lock was taken gives the lock up before returning. Once it
// holds the lock, the store's temporary files are named for the run and this process
// (SessionStore::tag_temporaries).
// Failures:
//   Storage "file name contained an unexpected NUL byte": the store directory holds a NUL
//     (refused before any system call, as the kernel would read a shorter, other path);
//   Storage with the system's text: locks/ or the lock file cannot be made or opened;
//   Conflict "run {run} already has a writer; release its session before resuming": another
//     open file of the lock, in this process or another, holds it;
//   Storage "cannot lock run {run}: {system text}": any other lock failure;
//   the failures of ensure_writer.
journal::HResult<WriterIdentity> acquire_writer_lock(
    store::SessionStore& store, const codec::ContentId& run,
    const std::optional<codec::ContentId>& expected_head);

// Succeeds when the calling process took `writer`'s lock in this same store (directories compared
// component by component) and the run's head entry names `expected_head` (nullopt: no entry).
// A memory store has no entry and is never read. Changes nothing. Failures:
//   Conflict "session belongs to another process or store; open a fresh session";
//   Conflict "run {run} expected head {expected}, current head {current}; resume the current
//     locator or create a new run explicitly", an absent head written "<absent>";
//   Storage / Integrity: the entry cannot be read, is over 256 bytes, not UTF-8 or no identifier
//     (SessionStore::read_head).
journal::HStatus ensure_writer(store::SessionStore& store, const WriterIdentity& writer,
                               const std::optional<codec::ContentId>& expected_head);

// Moves the run's head entry from `expected_head` to `new_head`: ensure_writer again, right
// before the write (a caller's earlier check may be stale by now) and under the lock of
// SessionStore::write_head, so no other writer of the directory moves the entry in between;
// then the write. May wait while another writer replaces an entry of the same directory. A
// memory store writes nothing. Failures: ensure_writer's, then write_head's.
journal::HStatus write_head_entry(store::SessionStore& store, const WriterIdentity& writer,
                                  const std::optional<codec::ContentId>& expected_head,
                                  const codec::ContentId& new_head);

}  // namespace zirm::session_state

#endif  // ZIRM_SESSION_STATE_RUN_LOCK_H_
