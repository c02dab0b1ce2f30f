// The content-addressed store of one harness session: canonical records and raw source material
// by identifier, in memory or over a directory, every file written once.
//
// Directory layout (names relative to the store directory; an identifier's text is cid_text):
//   <record id text>.cbor   canonical record bytes, placed once, never rewritten
//   <raw id text>           raw source material, placed once, never rewritten
//   heads/<run id text>     the run's current head identifier text and "\n"; replaced per append
//   locks/<run id text>     the writer's lock file (not written by this store)
//   .tmp + 6 of [A-Za-z0-9] a temporary file beside its target while a write is in progress; once
//                           the store writes for a run (tag_temporaries), the name goes on with
//                           "." + <run id text> + "." + the writing process's id in decimal (no
//                           leading zero), so that a later writer of the run can tell the files
//                           that a writer which died mid-write left behind
// Every path is built from the canonical text of an identifier, never from a caller's text.
// Every file is reached from the store directory opened once, by its name, without following a
// link: a link in place of a record, raw material, heads/, locks/ or an entry in them is refused
// (a record or entry as "record is not a regular file", heads/ and locks/ as "{path} is a
// symbolic link, not a directory of this store", a lock file as "... not a file of this store"),
// so nothing is ever read or created where a link points.
//
// Thread-safety: one thread at a time per store (the session's exclusive borrow). Several
// processes may share a directory: exclusive temporary files, the non-replacing move and the
// equal-bytes test make concurrent writers of the same bytes all succeed and never expose a
// half-written record; head entries are checked and replaced by one writer at a time.
#ifndef ZIRM_STORE_SESSION_STORE_H_
#define ZIRM_STORE_SESSION_STORE_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/content_store.h"
#include "codec/id_map.h"
#include "common/function_ref.h"
#include "common/os.h"
#include "common/result.h"
#include "common/shared_bytes.h"
#include "store/store_error.h"

namespace zirm::store {

inline constexpr uint64_t kDefaultRecordLimit = 67108864;
inline constexpr uint64_t kHeadEntryLimit = 256;

// A failure described below as "Storage with the system's text" is StoreError::os: the errno in
// `os_code`, and the kind NotFound (shown as Storage) when the file or directory is missing.

// Budget "record bytes exceed limit {limit}": material over a store's record limit.
StoreError record_limit_exceeded(uint64_t limit);

class SessionStore final : public codec::ContentStore {
 public:
  // A memory store. `record_limit` must be above 0 (the creators refuse 0 beforehand). It makes
  // no system call itself; `os` is the one os() gives, and must outlive the store.
  static SessionStore in_memory(Os& os, uint64_t record_limit = kDefaultRecordLimit);
  // A store over `dir`, the canonical absolute path of an existing directory (open_directory makes
  // and resolves it; the store never creates it). `os` must outlive the store.
  static SessionStore in_directory(Os& os, std::string dir,
                                   uint64_t record_limit = kDefaultRecordLimit);
  // The store of a run directory, for every way a run is opened (created or restored), so that
  // each names and refuses a path alike. In this order: Budget "record bytes limit must be
  // positive" for a zero limit (nothing is created); Storage "file name contained an unexpected
  // NUL byte" (nothing is created); `path` is created with every missing parent, mode 0777 before
  // the umask, an existing directory being no error (Storage with the system's text, e.g. "File
  // exists (os error 17)" for a path that names a regular file); it is resolved to its canonical
  // absolute form (Storage with the system's text; an empty path fails here), which must still
  // be a directory (Storage "Not a directory (os error 20)"). Nothing is written into it: heads/
  // and locks/ are made when the run first needs them. `os` must outlive the store.
  static StoreResult<SessionStore> open_directory(Os& os, std::string_view path,
                                                  uint64_t record_limit);

  SessionStore(SessionStore&&) = default;
  SessionStore& operator=(SessionStore&&) = default;

  bool is_directory() const { return directory_; }
  const std::string& directory() const { return dir_; }  // empty for a memory store
  uint64_t record_limit() const { return limit_; }

  // ContentStore. insert refuses blocks over the record limit with Backend(Insert) "record bytes
  // exceed limit {limit}"; a directory store writes <id>.cbor with write_record_file and boxes its
  // failure's message (without the Storage prefix) as Backend(Insert), so that the harness error
  // reads "frame storage: Insert: {target}: {reason}". The identifier is taken from the block
  // unchecked. get of a missing file or entry is NotFound; any other read failure is Backend(Get)
  // with the read failure's text. Bytes are returned unverified (get_verified verifies).
  codec::CodecResult<std::string> get(const codec::ContentId& id) override;
  Status<codec::CodecError> insert(codec::Block block) override;
  // get's bytes; a memory store lends its own, valid for the store's life.
  codec::CodecResult<std::string_view> lend(const codec::ContentId& id, std::string& held) override;

  // The write-once writer. When `target` exists, it must hold exactly `bytes` (nothing is then
  // written or flushed); else the bytes go to a fresh temporary sibling, are flushed, placed
  // without replacing anything, and the directory is flushed. Failures: Storage "store has no
  // parent", or Storage "{target}: {reason}". A failure before placement leaves no file behind
  // (only a crash can leave a temporary file, whose name is never an identifier's text).
  StoreStatus write_record_file(std::string_view target, std::string_view bytes, uint64_t limit);

  // Reads one regular file of at most `limit` bytes. Never blocks on a FIFO or device swapped in
  // at `path`, never follows a link there (the file's directory is reached as the path says), and
  // never reads more than limit + 1 bytes of a file that grows meanwhile.
  // Failures: the system error (StoreError::os: NotFound for a missing file), or Storage "record is
  // not a regular file" / "record bytes exceed limit {limit}".
  StoreResult<std::string> read_record_file(std::string_view path, uint64_t limit);

  // Budget "record bytes exceed limit {}" when `bytes` is over the record limit, as retain_raw
  // refuses such material: for callers that can tell from a length alone that what they would
  // build and retain cannot be stored, before they build, copy or hash it.
  StoreStatus check_record_size(uint64_t bytes) const;
  // Raw source material. retain_raw refuses bytes over the record limit with Budget "record bytes
  // exceed limit {}", stores them under their raw identifier (memory: Integrity "source collision:
  // {id}" for other bytes already present; directory: the write-once writer) and returns it.
  StoreResult<codec::ContentId> retain_raw(std::string_view bytes);
  // retain_raw for bytes already identified: a memory store keeps this very handle (or the equal
  // bytes it already holds), so a slice keeps the whole string it was cut from for the store's
  // life; a directory store writes the bytes out.
  StoreStatus retain_raw_shared(const codec::Identified& material);
  // Whether the material `id` names, verified as load_source verifies it, is exactly the pieces
  // joined. A directory store reads the file in blocks, each hashed and compared while in cache,
  // and keeps none of it, for material read once to be compared, as large as a conversation (the
  // body a request committed to). Failures as load_source's.
  StoreResult<bool> source_equals(const codec::ContentId& id,
                                  std::span<const std::string_view> pieces);
  // Whether a memory store holds material under `id` (always false for a directory store).
  bool holds_source(const codec::ContentId& id) const { return sources_.count(id) != 0; }
  // The stored length: memory miss Storage "source absent: {id}"; directory: the file's status
  // (a failure is Storage with the system's text); over the limit Budget "record bytes exceed
  // limit {}".
  StoreResult<uint64_t> raw_length(const codec::ContentId& id);
  // The material, verified: Storage "source absent: {id}" (memory miss) or Storage with the read
  // failure's text (directory, no path); Integrity "source substituted: {id}" unless `id` is a
  // raw BLAKE3-256 identifier of exactly these bytes. A directory store's file is read and hashed
  // again whenever its status has changed since it was last verified (see last_source_); a memory
  // store, which files bytes only under their own identifier, hands out the bytes it holds.
  StoreResult<SharedBytes> load_source(const codec::ContentId& id);

  // heads/<run>: the run's head entry. write_head creates heads/ (with missing parents), flushes
  // the store directory, then takes an exclusive lock on heads/ itself, waiting while another
  // writer of this directory's entries holds it. Under the lock it runs `check`, whose failure is
  // returned with nothing written, writes "<head text>\n" to a temporary file in heads/, flushes
  // it, moves it over the old entry and flushes heads/; then it gives the lock up. So what `check`
  // read of an entry is still there when the entry is replaced. A memory store only runs `check`.
  // `check` returns Status<E> for the caller's own error type E, which a StoreError converts to.
  // Failures: `check`'s; Storage with the failure's text (a temporary file's failure names its
  // path).
  template <class Check>
  auto write_head(const codec::ContentId& run, const codec::ContentId& head, Check&& check)
      -> decltype(check());
  // write_head with a check that says only whether to go on: false when it refused (nothing is
  // written), else true once the entry is replaced. Failures: the store's, as write_head's.
  StoreResult<bool> write_head_if(const codec::ContentId& run, const codec::ContentId& head,
                                  FunctionRef<bool()> check);
  // The entry read with the 256-byte limit, trimmed of white space and parsed as a structured
  // identifier. nullopt when the entry is missing (and always for a memory store). Failures:
  // Storage with the read failure's text; Integrity with the UTF-8 or identifier parser's message.
  StoreResult<std::optional<codec::ContentId>> read_head(const codec::ContentId& run);
  // <dir>/heads/<run text>; empty for a memory store.
  std::string head_path(const codec::ContentId& run) const;

  // locks/<run>: creates locks/ and opens or creates the run's lock file
  // for reading and writing (mode 0666 before the umask, never truncated, close-on-exec so that
  // no child process keeps it open). The caller owns the returned descriptor and closes it
  // through os(). Directory stores only. Failures: the system error (StoreError::os), or Storage
  // "{path} is a symbolic link, not a ... of this store".
  StoreResult<int> open_lock_file(const codec::ContentId& run);

  // The system-call seam the store was made with, for code that works beside the store (the
  // run's lock, its nonce and its clock).
  Os& os() const { return *os_; }

  // Temporary files of leftover writes. From the call on, every temporary file this store makes
  // is named for `run` and for the process that makes it (see the layout above); the run's writer
  // lock calls it once the lock is held. A memory store makes no files.
  void tag_temporaries(const codec::ContentId& run);
  // Removes the temporary files that writers of `run` left behind when they died mid-write: every
  // regular file of the store directory and of heads/ named for `run` by a process that no longer
  // exists. Nothing else is touched: no untagged temporary file (its writer cannot be told), none
  // of another run, none of a live process (this one included), no name of another shape. The
  // caller holds the run's writer lock, so no live writer of the run is between making such a
  // file and placing it. Failures are passed over: a file left in place is harmless, and the next
  // holder of the lock tries again. Returns how many files were removed. Lists both directories
  // whole.
  size_t remove_stale_temporaries(const codec::ContentId& run);

 private:
  SessionStore(bool directory, std::string dir, uint64_t limit, Os* os)
      : directory_(directory), dir_(std::move(dir)), limit_(limit), os_(os) {}
  std::string path_of(const codec::ContentId& id, std::string_view extension) const;
  static std::string name_of(const codec::ContentId& id, std::string_view extension);
  // The store directory's descriptor, opened on first use and kept; with `create`, a missing
  // directory is made first, with its parents (the run's lock and head entry are written where
  // the store says, as they always were).
  StoreResult<int> root(bool create = false);
  // heads/ or locks/ (made first when `create`), opened without following a link; the caller
  // closes the descriptor.
  StoreResult<int> open_subdir(std::string_view name, bool create);
  // A regular file of `dir` of at most `limit` bytes (its size in *size), opened as read_file_at
  // opens it; its failures.
  StoreResult<Fd> open_regular_at(int dir, const std::string& name, uint64_t limit, uint64_t* size);
  StoreResult<std::string> read_file_at(int dir, const std::string& name, uint64_t limit);
  StoreResult<std::string> read_store_file(const std::string& name);
  // write_record_file for a file of the store directory itself.
  StoreStatus write_store_file(const std::string& name, std::string_view bytes);
  // The one step behind every retain, for bytes `id` identifies: the limit, then the directory's
  // write-once file, or the memory store's entry, made by `keep` only when `id` has none yet, else
  // compared ("source collision").
  StoreStatus place_raw(const codec::ContentId& id, std::string_view bytes,
                        FunctionRef<SharedBytes()> keep);
  // The one writer behind records, raw material (no replacing) and head entries (replacing):
  // temporary file in the open directory `dir` (whose path, for messages, is `dir_path`), write,
  // fsync, placement under `name`, fsync of `dir`. The failure's text carries no target prefix;
  // the callers add what their messages need.
  StoreStatus write_file(int dir, const std::string& dir_path, const std::string& name,
                         std::string_view bytes, uint64_t limit, bool replace);
  StoreStatus create_temp(int dir, const std::string& dir_path, std::string* name, int* fd);
  StoreStatus seed_names();

  // An open directory, closed when dropped; moves with the store.
  bool directory_;
  std::string dir_;
  Fd root_;  // directory stores: dir_, once opened
  uint64_t limit_;
  // Whether this store has made sure, once, that heads/ exists and its entry is durable; every
  // later head write only replaces the file inside it.
  bool heads_ready_ = false;
  Os* os_;
  // Memory store only: each record's bytes, laid end to end in blocks that are never moved or
  // freed while the store lives, so that a record costs no allocation and no spare capacity of its
  // own (a session files a few small records for every event it admits, and keeps them all).
  std::string_view keep_record(std::string_view bytes);
  codec::IdMap<std::string_view> records_;
  std::vector<std::unique_ptr<char[]>> record_blocks_;
  char* block_at_ = nullptr;
  size_t block_left_ = 0;
  // Memory store only. Shared so that a caller can keep the bytes it handed over (a request body
  // it still has to return) without a second copy.
  codec::IdMap<SharedBytes> sources_;
  // Directory store only: the material last read and verified, and the status of its file then
  // (device, inode, size, modification and change times). While the file's status is unchanged
  // the verified bytes are handed out again, so that reading a large source page by page costs one
  // read and one hash, not one per page; any write to the file moves its change time, and an
  // altered file is read and verified again. The bytes are those the identifier names whatever
  // the file holds later, so handing them out is never wrong.
  struct VerifiedSource {
    codec::ContentId id;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
    SharedBytes bytes;
  };
  std::optional<VerifiedSource> last_source_;
  // Temporary-name generator state: seeded from the kernel's random source on first use, again
  // before the fourth name of one write, and again in a forked child (whose names would
  // otherwise repeat its parent's).
  uint64_t name_state_ = 0;
  int name_pid_ = 0;  // the process that seeded it; 0 before the first seed
  // The run's identifier text that temporary names carry after their random part; empty: none.
  std::string temp_run_;
};

template <class Check>
auto SessionStore::write_head(const codec::ContentId& run, const codec::ContentId& head,
                              Check&& check) -> decltype(check()) {
  decltype(check()) checked = Unit{};
  auto written = write_head_if(run, head, [&] {
    checked = check();
    return checked.ok();
  });
  if (!written.ok()) return err(std::move(written).error());
  return checked;
}

}  // namespace zirm::store

#endif  // ZIRM_STORE_SESSION_STORE_H_
