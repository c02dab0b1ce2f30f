#include "store/session_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "codec/cid.h"
#include "common/common_error.h"
#include "common/durable_write.h"
#include "common/text.h"
#include "common/utf8.h"

namespace zirm::store {

using codec::CodecError;
using codec::ContentId;
using codec::StoreOperation;

namespace {

constexpr uint32_t kTempNameAttempts = 65536;
constexpr uint32_t kReseedBeforeAttempt = 3;  // zero-based: before the fourth name
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

StoreError not_regular() { return StoreError::storage("record is not a regular file"); }

std::string exceeds_limit_text(uint64_t limit) {
  std::string m = "record bytes exceed limit ";
  append_u64(limit, m);
  return m;
}

// Creation and write failures of a temporary file name it, so that a stray file can be traced.
StoreError at_path(StoreError e, std::string_view path) {
  e.message += " at path ";
  append_debug_quoted(path, e.message);
  return e;
}

// A file's failure as the failure of writing `target`: "{target}: {reason}".
StoreError writing(std::string_view target, StoreError e) {
  e.message.insert(0, std::string(target) + ": ");
  return e;
}

// The store's rendering of a failed write_all.
StoreError write_failure(int r) {
  if (r == kWroteNothing) return StoreError::storage(std::string(kWroteNothingText));
  return StoreError::os(-r);
}

StoreStatus sync_dir(Os& os, int dir) {
  if (const int r = sync_directory(os, dir, {}); r < 0) return err(StoreError::os(-r));
  return Unit{};
}

// The refusal of a link found where the store keeps its own `what` ("directory", "file"), or the
// system error `r` of opening it without following links.
StoreError link_refusal_or(Os& os, int dir, const std::string& name, const std::string& path, int r,
                           std::string_view what) {
  struct stat st;
  if ((r == -ELOOP || r == -ENOTDIR) &&
      os.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return StoreError::storage(path + " is a symbolic link, not a " + std::string(what) +
                               " of this store");
  }
  return StoreError::os(-r);
}

StoreStatus make_directories(Os& os, const std::string& path) {
  const int r = zirm::make_dirs(os, path);
  if (r < 0) return err(StoreError::os(-r));
  return Unit{};
}

}  // namespace

SessionStore SessionStore::in_memory(Os& os, uint64_t record_limit) {
  return SessionStore(false, {}, record_limit, &os);
}

SessionStore SessionStore::in_directory(Os& os, std::string dir, uint64_t record_limit) {
  return SessionStore(true, std::move(dir), record_limit, &os);
}

StoreResult<SessionStore> SessionStore::open_directory(Os& os, std::string_view path,
                                                       uint64_t record_limit) {
  if (record_limit == 0) return err(StoreError::budget("record bytes limit must be positive"));
  // A NUL would make the kernel read a shorter path than the one given, and act on a directory
  // nobody named; it is refused before any system call.
  if (path.find('\0') != std::string_view::npos) {
    return err(StoreError::storage(std::string(kNulInFileNameText)));
  }
  const std::string dir(path);
  // Nothing to create for an empty path; resolving it fails next.
  if (!dir.empty()) ZIRM_TRY(make_directories(os, dir));
  std::string root;
  int r = os.realpath(dir.c_str(), &root);
  if (r < 0) return err(StoreError::os(-r));
  // Something else may have taken the directory's place since it was made.
  struct stat st;
  r = os.stat(root.c_str(), &st);
  if (r < 0) return err(StoreError::os(-r));
  if (!S_ISDIR(st.st_mode)) return err(StoreError::os(ENOTDIR));
  return in_directory(os, std::move(root), record_limit);
}

std::string SessionStore::path_of(const ContentId& id, std::string_view extension) const {
  return join_path(dir_, name_of(id, extension));
}

std::string SessionStore::name_of(const ContentId& id, std::string_view extension) {
  std::string out = codec::cid_text(id);
  out.append(extension);
  return out;
}

StoreResult<int> SessionStore::root(bool create) {
  if (root_.valid()) return root_.get();
  // A NUL would make the kernel open a shorter path than the store's, a directory nobody named.
  if (dir_.find('\0') != std::string::npos) {
    return err(StoreError::storage(std::string(kNulInFileNameText)));
  }
  int fd = os_->open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd == -ENOENT && create) {
    ZIRM_TRY(make_directories(*os_, dir_));
    fd = os_->open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }
  if (fd < 0) return err(StoreError::os(-fd));
  root_ = Fd(*os_, fd);
  return fd;
}

StoreResult<int> SessionStore::open_subdir(std::string_view name_view, bool create) {
  ZIRM_ASSIGN_OR_RETURN(int dir, root(create));
  const std::string name(name_view);
  const int made = create ? os_->mkdirat(dir, name.c_str(), 0777) : 0;
  if (made < 0 && made != -EEXIST) return err(StoreError::os(-made));
  const int fd = os_->openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd >= 0) return fd;
  StoreError e = link_refusal_or(*os_, dir, name, join_path(dir_, name), fd, "directory");
  // Something other than a directory or a link stands where the directory was to be made.
  if (made == -EEXIST && e.os_code == ENOTDIR) return err(StoreError::os(EEXIST));
  return err(std::move(e));
}

std::string SessionStore::head_path(const ContentId& run) const {
  return directory_ ? join_path(join_path(dir_, "heads"), codec::cid_text(run)) : std::string();
}

// --- ContentStore ---

Status<CodecError> SessionStore::insert(codec::Block block) {
  if (block.bytes.size() > limit_) {
    return err(CodecError::backend(StoreOperation::Insert, exceeds_limit_text(limit_)));
  }
  if (directory_) {
    auto written = write_store_file(name_of(block.id, ".cbor"), block.bytes);
    // The cause is the failure's message alone: the Storage prefix is added once, when the
    // store error becomes a harness error.
    if (!written.ok())
      return err(CodecError::backend(StoreOperation::Insert, std::move(written.error().message)));
    return Unit{};
  }
  auto [it, inserted] = records_.try_emplace(block.id);
  if (inserted) {
    it->second = keep_record(block.bytes);
  } else if (it->second != block.bytes) {
    return err(CodecError::collision(block.id));
  }
  return Unit{};
}

std::string_view SessionStore::keep_record(std::string_view bytes) {
  // Blocks of 64 KiB; a record of more than a quarter of one has a block of its own, so that at
  // most a quarter of a block is left unused when the next record does not fit.
  constexpr size_t kBlockBytes = 65536;
  if (bytes.empty()) return {};
  // A store moved from has handed its blocks over: nothing is left to write into.
  if (record_blocks_.empty()) block_left_ = 0;
  if (bytes.size() > kBlockBytes / 4) {
    record_blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
    std::memcpy(record_blocks_.back().get(), bytes.data(), bytes.size());
    return {record_blocks_.back().get(), bytes.size()};
  }
  if (bytes.size() > block_left_) {
    record_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
    block_at_ = record_blocks_.back().get();
    block_left_ = kBlockBytes;
  }
  std::memcpy(block_at_, bytes.data(), bytes.size());
  const std::string_view kept(block_at_, bytes.size());
  block_at_ += bytes.size();
  block_left_ -= bytes.size();
  return kept;
}

codec::CodecResult<std::string> SessionStore::get(const ContentId& id) {
  if (directory_) {
    auto bytes = read_store_file(name_of(id, ".cbor"));
    if (bytes.ok()) return std::move(bytes).value();
    if (bytes.error().kind == StoreError::Kind::NotFound) return err(CodecError::not_found(id));
    return err(CodecError::backend(StoreOperation::Get, std::move(bytes.error().message)));
  }
  auto it = records_.find(id);
  if (it == records_.end()) return err(CodecError::not_found(id));
  return std::string(it->second);
}

codec::CodecResult<std::string_view> SessionStore::lend(const ContentId& id, std::string& held) {
  if (directory_) return ContentStore::lend(id, held);
  auto it = records_.find(id);
  if (it == records_.end()) return err(CodecError::not_found(id));
  return it->second;
}

// --- Files ---

StoreResult<std::string> SessionStore::read_record_file(std::string_view path, uint64_t limit) {
  return read_file_at(AT_FDCWD, std::string(path), limit);
}

StoreResult<std::string> SessionStore::read_store_file(const std::string& name) {
  ZIRM_ASSIGN_OR_RETURN(int dir, root());
  return read_file_at(dir, name, limit_);
}

StoreResult<Fd> SessionStore::open_regular_at(int dir, const std::string& name, uint64_t limit,
                                              uint64_t* size) {
  Os& os = *os_;
  // A link is not one of the store's files, wherever it leads.
  struct stat st;
  int r = os.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r < 0) return err(StoreError::os(-r));
  if (!S_ISREG(st.st_mode)) return err(not_regular());
  // O_NONBLOCK: a FIFO swapped in after the status query opens at once and is refused below
  // instead of waiting for a writer; O_NOFOLLOW: so is a link.
  Fd file{os, os.openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0)};
  if (file.get() == -ELOOP) return err(not_regular());
  if (file.get() < 0) return err(StoreError::os(-file.get()));
  r = os.fstat(file.get(), &st);
  if (r < 0) return err(StoreError::os(-r));
  if (!S_ISREG(st.st_mode)) return err(not_regular());
  *size = static_cast<uint64_t>(st.st_size);
  if (*size > limit) return err(StoreError::storage(exceeds_limit_text(limit)));
  return file;
}

StoreResult<std::string> SessionStore::read_file_at(int dir, const std::string& name,
                                                    uint64_t limit) {
  uint64_t size = 0;
  ZIRM_ASSIGN_OR_RETURN(Fd file, open_regular_at(dir, name, limit, &size));
  // Read to the end but never past limit + 1 bytes, so a file that grows meanwhile is caught
  // without reading it all.
  std::string buf;
  const int r = read_capped(*os_, file.get(), limit, size, buf);
  if (r < 0) return err(StoreError::os(-r));
  file.reset();
  if (buf.size() > limit) return err(StoreError::storage(exceeds_limit_text(limit)));
  return buf;
}

StoreStatus SessionStore::write_record_file(std::string_view target_view, std::string_view bytes,
                                            uint64_t limit) {
  auto parent = parent_of(target_view);
  if (!parent) return err(StoreError::storage("store has no parent"));
  const std::string target(target_view);
  const std::string dir = parent->empty() ? std::string(".") : std::string(*parent);
  Fd opened{*os_, os_->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)};
  if (opened.get() < 0) return err(writing(target, StoreError::os(-opened.get())));
  auto written = write_file(opened.get(), dir, target.substr(target.rfind('/') + 1), bytes, limit,
                            /*replace=*/false);
  if (!written.ok()) return err(writing(target, std::move(written).error()));
  return Unit{};
}

StoreStatus SessionStore::write_store_file(const std::string& name, std::string_view bytes) {
  auto dir = root();
  if (!dir.ok()) return err(writing(join_path(dir_, name), std::move(dir).error()));
  auto written = write_file(dir.value(), dir_, name, bytes, limit_, /*replace=*/false);
  if (!written.ok()) return err(writing(join_path(dir_, name), std::move(written).error()));
  return Unit{};
}

StoreStatus SessionStore::write_file(int dir, const std::string& dir_path, const std::string& name,
                                     std::string_view bytes, uint64_t limit, bool replace) {
  Os& os = *os_;
  if (!replace) {
    // Already placed: the same bytes cost one status query and one bounded read, nothing else.
    struct stat st;
    if (os.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ZIRM_ASSIGN_OR_RETURN(std::string held, read_file_at(dir, name, limit));
      if (held != bytes)
        return err(StoreError::storage("occupied content address contains different bytes"));
      return Unit{};
    }
  }

  std::string temp;
  int temp_fd = -1;
  ZIRM_TRY(create_temp(dir, dir_path, &temp, &temp_fd));
  const auto placed = durable_place(os, dir, temp_fd, temp, name, bytes,
                                    replace ? Placing::Replace : Placing::NoReplace);
  if (placed.ok()) return Unit{};
  const CommonError& failed = placed.error();
  if (failed.kind == CommonError::Kind::Write) {
    StoreError e = write_failure(failed.code);
    return err(e.os_code != 0 ? at_path(std::move(e), join_path(dir_path, temp)) : std::move(e));
  }
  if (failed.kind != CommonError::Kind::Place || failed.code != -EEXIST || replace) {
    return err(StoreError::os(-failed.code));
  }
  // Another writer placed this identifier first: agreeing bytes are success.
  ZIRM_ASSIGN_OR_RETURN(std::string held, read_file_at(dir, name, limit));
  if (held != bytes) return err(StoreError::storage("content address collision"));
  return sync_dir(os, dir);
}

StoreStatus SessionStore::seed_names() {
  uint64_t seed = 0;
  int r = os_->random_bytes(&seed, sizeof seed);
  if (r < 0) return err(StoreError::os(-r));
  name_state_ = seed;
  name_pid_ = static_cast<int>(this_process());
  return Unit{};
}

StoreStatus SessionStore::create_temp(int dir, const std::string& dir_path, std::string* name,
                                      int* fd) {
  if (name_pid_ != static_cast<int>(this_process())) ZIRM_TRY(seed_names());
  std::string candidate = ".tmpXXXXXX";
  const size_t name_at = candidate.size() - 6;
  if (!temp_run_.empty()) {
    candidate += '.';
    candidate += temp_run_;
    candidate += '.';
    append_u64(static_cast<uint64_t>(name_pid_), candidate);
  }
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    if (attempt == kReseedBeforeAttempt) ZIRM_TRY(seed_names());
    // Six draws, each uniform over the 62 characters: 6-bit chunks of splitmix64 output, values
    // of 62 and 63 rejected.
    for (size_t n = 0; n < 6;) {
      uint64_t z = (name_state_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      for (int k = 0; k < 10 && n < 6; ++k, z >>= 6) {
        if ((z & 63) < 62) candidate[name_at + n++] = kNameAlphabet[z & 63];
      }
    }
    int r = os_->openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    if (r >= 0) {
      *name = std::move(candidate);
      *fd = r;
      return Unit{};
    }
    if (r != -EEXIST && r != -EADDRINUSE)
      return err(at_path(StoreError::os(-r), join_path(dir_path, candidate)));
  }
  return err(at_path(StoreError::storage("too many temporary files exist"), dir_path));
}

// --- Raw source material ---

namespace {

// Material compared with the pieces joined, block by block as it comes.
class PiecesComparison {
 public:
  explicit PiecesComparison(std::span<const std::string_view> pieces) : pieces_(pieces) {}

  void compare(std::string_view block) {
    while (same_ && !block.empty()) {
      if (piece_ == pieces_.size()) {
        same_ = false;
        break;
      }
      const size_t n = std::min(block.size(), pieces_[piece_].size() - in_piece_);
      // An empty piece may have no memory at all to compare with.
      same_ = n == 0 || std::memcmp(block.data(), pieces_[piece_].data() + in_piece_, n) == 0;
      block.remove_prefix(n);
      in_piece_ += n;
      if (in_piece_ == pieces_[piece_].size()) {
        ++piece_;
        in_piece_ = 0;
      }
    }
  }

  // Whether the material compared so far is the pieces joined, whole.
  bool all_compared() {
    while (piece_ < pieces_.size() && pieces_[piece_].size() == in_piece_) ++piece_, in_piece_ = 0;
    return same_ && piece_ == pieces_.size();
  }

 private:
  std::span<const std::string_view> pieces_;
  size_t piece_ = 0, in_piece_ = 0;
  bool same_ = true;
};

}  // namespace

StoreError record_limit_exceeded(uint64_t limit) {
  return StoreError::budget(exceeds_limit_text(limit));
}

StoreStatus SessionStore::check_record_size(uint64_t bytes) const {
  if (bytes > limit_) return err(record_limit_exceeded(limit_));
  return Unit{};
}

StoreStatus SessionStore::place_raw(const ContentId& id, std::string_view bytes,
                                    FunctionRef<SharedBytes()> keep) {
  ZIRM_TRY(check_record_size(bytes.size()));
  if (directory_) return write_store_file(name_of(id, ""), bytes);
  auto it = sources_.find(id);
  if (it == sources_.end()) {
    sources_.try_emplace(id, keep());
  } else if (!same_bytes(*it->second, bytes)) {
    return err(StoreError::integrity("source collision: " + codec::cid_text(id)));
  }
  return Unit{};
}

StoreResult<ContentId> SessionStore::retain_raw(std::string_view bytes) {
  ZIRM_TRY(check_record_size(bytes.size()));  // before the bytes are hashed
  const ContentId id = codec::raw_cid_of(bytes);
  ZIRM_TRY(place_raw(id, bytes, [bytes] { return SharedBytes(std::string(bytes)); }));
  return id;
}

StoreStatus SessionStore::retain_raw_shared(const codec::Identified& material) {
  return place_raw(material.id(), *material.bytes(), [&material] { return material.bytes(); });
}

StoreResult<uint64_t> SessionStore::raw_length(const ContentId& id) {
  uint64_t length;
  if (directory_) {
    ZIRM_ASSIGN_OR_RETURN(const int dir, root());
    struct stat st;
    int r = os_->fstatat(dir, name_of(id, "").c_str(), &st, 0);
    if (r < 0) return err(StoreError::os(-r));
    length = static_cast<uint64_t>(st.st_size);
  } else {
    auto it = sources_.find(id);
    if (it == sources_.end())
      return err(StoreError::storage("source absent: " + codec::cid_text(id)));
    length = it->second->size();
  }
  if (length > limit_) return err(StoreError::budget(exceeds_limit_text(limit_)));
  return length;
}

StoreResult<SharedBytes> SessionStore::load_source(const ContentId& id) {
  if (!directory_) {
    auto it = sources_.find(id);
    if (it == sources_.end())
      return err(StoreError::storage("source absent: " + codec::cid_text(id)));
    return it->second;
  }
  const std::string name = name_of(id, "");
  ZIRM_ASSIGN_OR_RETURN(const int dir, root());
  struct stat st;
  const bool stated = os_->fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  auto same_time = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (stated && last_source_ && last_source_->id == id && last_source_->dev == st.st_dev &&
      last_source_->ino == st.st_ino && last_source_->size == st.st_size &&
      same_time(last_source_->mtime, st.st_mtim) && same_time(last_source_->ctime, st.st_ctim)) {
    return last_source_->bytes;
  }
  ZIRM_ASSIGN_OR_RETURN(std::string read, read_file_at(dir, name, limit_));
  SharedBytes bytes(std::move(read));
  // The profile (v1, raw, BLAKE3-256, 32 bytes) and the digest in one comparison.
  if (codec::raw_cid_of(*bytes) != id) {
    return err(StoreError::integrity("source substituted: " + codec::cid_text(id)));
  }
  // The status taken before the read: were the file replaced meanwhile, the next load reads it
  // again (its status differs), and the bytes kept are the verified ones either way.
  if (stated)
    last_source_ =
        VerifiedSource{id, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, bytes};
  return bytes;
}

StoreResult<bool> SessionStore::source_equals(const ContentId& id,
                                              std::span<const std::string_view> pieces) {
  PiecesComparison compared(pieces);
  if (!directory_) {
    ZIRM_ASSIGN_OR_RETURN(SharedBytes bytes, load_source(id));
    compared.compare(*bytes);
    return compared.all_compared();
  }
  ZIRM_ASSIGN_OR_RETURN(const int dir, root());
  uint64_t size = 0;
  ZIRM_ASSIGN_OR_RETURN(const Fd file, open_regular_at(dir, name_of(id, ""), limit_, &size));
  // Read in blocks that stay in cache while they are hashed and compared, never past limit + 1
  // bytes, so a file that grows meanwhile is caught without reading it all.
  constexpr size_t kBlock = 65536;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  uint64_t total = 0;
  int failed = 0;
  const ContentId read_id = codec::raw_cid_of_blocks([&]() -> std::string_view {
    if (failed != 0 || total > limit_) return {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, limit_ + 1 - total));
    const ssize_t n = retry_interrupted([&] { return os_->read(file.get(), buffer.get(), want); });
    if (n < 0) failed = static_cast<int>(n);
    if (n <= 0) return {};
    total += static_cast<uint64_t>(n);
    const std::string_view block(buffer.get(), static_cast<size_t>(n));
    compared.compare(block);
    return block;
  });
  if (failed != 0) return err(StoreError::os(-failed));
  if (total > limit_) return err(StoreError::storage(exceeds_limit_text(limit_)));
  // The profile (v1, raw, BLAKE3-256, 32 bytes) and the digest in one comparison.
  if (read_id != id) {
    return err(StoreError::integrity("source substituted: " + codec::cid_text(id)));
  }
  return compared.all_compared();
}

// --- Lock files ---

StoreResult<int> SessionStore::open_lock_file(const ContentId& run) {
  ZIRM_ASSIGN_OR_RETURN(int locks_fd, open_subdir("locks", /*create=*/true));
  Fd locks{*os_, locks_fd};
  const std::string name = codec::cid_text(run);
  // O_NOFOLLOW: a link planted here would make the open create a file wherever it points.
  int fd = os_->openat(locks.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return err(link_refusal_or(*os_, locks.get(), name, join_path(join_path(dir_, "locks"), name),
                               fd, "file"));
  return fd;
}

// --- Leftover temporary files ---

namespace {

// Calls `each` with the name of every entry of the open directory `dir`, read from its start
// through a descriptor of its own. 0, or the negated errno of the failed open or read.
int for_each_name(Os& os, int dir, FunctionRef<void(std::string_view)> each) {
  const int fd = os.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fd;
  Fd held(os, fd);
  alignas(8) char buf[32768];
  for (;;) {
    const ssize_t n = os.getdents(fd, buf, sizeof buf);
    if (n <= 0) return static_cast<int>(n);
    // Each record is a linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1),
    // then the name and its NUL.
    for (ssize_t at = 0; at + 19 < n;) {
      uint16_t length = 0;
      std::memcpy(&length, buf + at + 16, sizeof length);
      if (length == 0) break;
      each(std::string_view(buf + at + 19));
      at += length;
    }
  }
}

// The writing process of a temporary file named for the run `run_text`: ".tmp", six of the
// name alphabet, ".", the run, ".", a process id without a leading zero; none for another name.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view run_text) {
  constexpr std::string_view kPrefix = ".tmp";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 7) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    if (name[i] == '\0' || std::strchr(kNameAlphabet, name[i]) == nullptr) return std::nullopt;
  }
  name.remove_prefix(6);
  if (name[0] != '.' || name.substr(1, run_text.size()) != run_text) return std::nullopt;
  name.remove_prefix(1 + run_text.size());
  if (name.size() < 2 || name[0] != '.' || name[1] == '0' || name.size() > 11) return std::nullopt;
  uint64_t pid = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pid > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

void SessionStore::tag_temporaries(const ContentId& run) {
  if (directory_) temp_run_ = codec::cid_text(run);
}

size_t SessionStore::remove_stale_temporaries(const ContentId& run) {
  if (!directory_) return 0;
  const std::string run_text = codec::cid_text(run);
  const pid_t self = this_process();
  size_t removed = 0;
  auto sweep = [&](int dir) {
    std::vector<std::pair<std::string, pid_t>> candidates;
    (void)for_each_name(*os_, dir, [&](std::string_view name) {
      std::optional<pid_t> writer = temporary_writer(name, run_text);
      if (writer && *writer != self) candidates.emplace_back(name, *writer);
    });
    for (const auto& [name, writer] : candidates) {
      // A process that exists (or may: EPERM says it does) could still be writing it.
      if (os_->kill(writer, 0) != -ESRCH) continue;
      struct stat st;
      if (os_->fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      if (os_->unlinkat(dir, name.c_str()) == 0) ++removed;
    }
  };
  auto dir = root();
  if (!dir.ok()) return 0;
  sweep(dir.value());
  auto heads = open_subdir("heads", /*create=*/false);
  if (heads.ok()) {
    Fd held(*os_, heads.value());
    sweep(held.get());
  }
  return removed;
}

// --- Head entries ---

StoreResult<bool> SessionStore::write_head_if(const ContentId& run, const ContentId& head,
                                              FunctionRef<bool()> check) {
  if (!directory_) return check();
  ZIRM_ASSIGN_OR_RETURN(const int dir, root(/*create=*/true));
  if (!heads_ready_) {
    if (int r = os_->mkdirat(dir, "heads", 0777); r < 0 && r != -EEXIST)
      return err(StoreError::os(-r));
    // The heads/ entry itself must be durable before anything is placed in it. It may have been
    // made by a writer that stopped before syncing it, so this is done once per store even when
    // the directory was already there, and never again: nothing about the entry changes later.
    ZIRM_TRY(sync_dir(*os_, dir));
    heads_ready_ = true;
  }
  // The check and the replacement are one step among the writers of this directory: without the
  // lock, a writer that slipped past the run's lock could move the entry after this one's check
  // and then see its own entry replaced. The lock is on heads/ itself, so no file is added beside
  // the entries, and whoever removes it removes the entries too.
  ZIRM_ASSIGN_OR_RETURN(const int heads, open_subdir("heads", /*create=*/false));
  Fd locked{*os_, heads};
  int r = retry_interrupted([&] { return os_->flock(locked.get(), LOCK_EX); });
  if (r < 0) return err(StoreError::os(-r));
  // Unlocked explicitly, not by the close: a child forked meanwhile shares the open file and
  // would otherwise keep every writer of the directory waiting.
  auto written = [&]() -> StoreResult<bool> {
    if (!check()) return false;
    std::string text = codec::cid_text(head);
    text.push_back('\n');
    ZIRM_TRY(write_file(locked.get(), join_path(dir_, "heads"), codec::cid_text(run), text,
                        kHeadEntryLimit, /*replace=*/true));
    return true;
  }();
  os_->flock(locked.get(), LOCK_UN);
  return written;
}

StoreResult<std::optional<ContentId>> SessionStore::read_head(const ContentId& run) {
  if (!directory_) return std::optional<ContentId>();
  auto heads = open_subdir("heads", /*create=*/false);
  if (!heads.ok()) {
    if (heads.error().kind == StoreError::Kind::NotFound) return std::optional<ContentId>();
    return err(std::move(heads).error());
  }
  Fd dir{*os_, heads.value()};
  auto read = read_file_at(dir.get(), codec::cid_text(run), kHeadEntryLimit);
  if (!read.ok()) {
    if (read.error().kind == StoreError::Kind::NotFound) return std::optional<ContentId>();
    return err(std::move(read).error());
  }
  const std::string& bytes = read.value();
  if (auto bad = check_utf8(bytes)) {
    return err(StoreError::integrity(
        CommonError::invalid_utf8(bad->valid_up_to, bad->error_len).display()));
  }
  auto id = codec::parse_structured_cid(trim_white_space(bytes));
  if (!id.ok()) return err(StoreError::integrity(id.error().display()));
  return std::optional<ContentId>(id.value());
}

}  // namespace zirm::store
