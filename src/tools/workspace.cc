/*
 * Confines reads and whole-file writes to one workspace directory held as a root descriptor. Reads
 * go straight through confined_open. Writes take two steps on the same Workspace: stage resolves
 * the parent with parent_dir, picks the mode and fills a uniquely named temporary file, then
 * commit renames it over the target, or discard unlinks it. parent_dir keeps every directory it
 * opens in dirs_, so later stages, entry_key and remove reuse them and the StagedFile's dir stays
 * valid. creation_mask reads /proc once and keeps the answer in mask_.
 */
#include "tools/workspace.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/utf8.h"
#include "tools/internal/paths.h"
#include "tools/regular_file.h"

namespace zirm::tools {

namespace {

constexpr std::string_view kTempSuffix = ".zirm-tmp";
// Room for the random part and the suffix within NAME_MAX (255).
constexpr size_t kTempNameKeep = 200;
// stage draws a fresh name up to this many times while creation answers EEXIST; after the eighth
// EEXIST that error is returned.
constexpr int kTempAttempts = 8;

// "{name}.{8 random letters or digits}.zirm-tmp".
TResult<std::string> temp_name_for(Os& os, std::string_view name) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8];
  if (int rc = os.random_bytes(random, sizeof random); rc < 0) return err(ToolsError::os(-rc));
  // Keeping at most 200 bytes leaves room for the rest: 200 + 1 dot + 8 letters + 9 suffix bytes =
  // 218, within 255.
  std::string out(name.substr(0, kTempNameKeep));
  out.push_back('.');
  // 36 is the alphabet's length without its terminating NUL, so each byte picks one symbol: byte 0
  // gives 'a', byte 1 'b', byte 37 'b' again.
  for (unsigned char r : random) out.push_back(kAlphabet[r % 36]);
  out.append(kTempSuffix);
  return out;
}

// The absolute path the kernel holds for `fd`, through /proc.
TResult<std::string> path_of_fd(Os& os, int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  // readlink writes no terminator, so the buffer is cut to the n bytes it returned.
  ssize_t n = os.readlink(link.c_str(), out.data(), out.size());
  if (n < 0) return err(ToolsError::os(static_cast<int>(-n)));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A confined open's failure for `relative`: a resolution that would leave the workspace (EXDEV:
// "..", an absolute symbolic link, one that climbs above the directory holding it) is refused as
// the lexical guard refuses "..", since the kernel's "cross-device link" says nothing of why.
ToolsError confined_failure(int code, std::string_view relative) {
  if (code == EXDEV) return ToolsError::escapes_workspace(relative);
  return ToolsError::os(code);
}

// Writes all of `pieces` in order; a write of 0 bytes is a failure.
TStatus write_pieces(Os& os, int fd, std::span<const std::string_view> pieces) {
  const int r = write_all(os, fd, pieces);
  // The zero-byte result is checked first so it gets its own message instead of being read as an
  // errno.
  if (r == kWroteNothing) return err(ToolsError::write_zero());
  if (r < 0) return err(ToolsError::os(-r));
  return Unit{};
}

}  // namespace

int confined_open(Os& os, int dirfd, const char* path, int flags, mode_t mode,
                  uint64_t extra_resolve) {
  // Starting at -EAGAIN makes the loop run at least once. It stops at the first other result:
  // three EAGAINs then a descriptor take 4 calls, while constant EAGAIN takes all 32 and returns
  // -EAGAIN.
  int fd = -EAGAIN;
  for (int attempt = 0; attempt < kConfinedOpenAttempts && fd == -EAGAIN; ++attempt) {
    fd = os.openat2(dirfd, path, flags | O_CLOEXEC, mode,
                    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extra_resolve);
  }
  return fd;
}

TResult<Workspace> Workspace::open(Os& os, std::string_view path) {
  // c_str() would end the path at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return err(ToolsError::nul_in_path());
  const std::string c_path(path);
  int fd = os.open(c_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return err(ToolsError::os(-fd));
  return Workspace(os, Fd(os, fd));
}

TResult<std::optional<std::string>> Workspace::read(std::string_view relative, uint64_t cap,
                                                    KnownFile* found) const {
  if (relative.find('\0') != std::string_view::npos) return err(ToolsError::nul_in_path());
  const std::string c_path(relative);
  int fd = confined_open(*os_, root_.get(), c_path.c_str(), read_open_flags(), 0);
  // ENOENT, for the file or for a directory on its way, means "absent" rather than a failure.
  if (fd == -ENOENT) return std::optional<std::string>();
  if (fd < 0) return err(confined_failure(-fd, relative));
  Fd file(*os_, fd);
  struct stat st;
  // read_regular fills st as it reads, so the mode reaches `found` without a second stat.
  ZIRM_ASSIGN_OR_RETURN(std::string bytes, read_regular(*os_, file.get(), cap, relative, &st));
  if (found != nullptr) *found = {true, st.st_mode};
  return std::optional<std::string>(std::move(bytes));
}

TResult<int> Workspace::parent_dir(std::string_view relative,
                                   const std::vector<std::string_view>& names, bool create,
                                   size_t* reached) {
  int cur = root_.get();
  bool through_link = false;
  // The default says every parent level was opened; only a missing level below lowers it.
  if (reached != nullptr) *reached = names.empty() ? 0 : names.size() - 1;
  // Each level is opened beneath its own parent, not only beneath the workspace, and first
  // without following a symbolic link, to learn whether the walk passes through one.
  for (size_t level = 1; level < names.size(); ++level) {
    // Level k opens names[k-1] beneath the previous level, under the key of the first k names. For
    // {a, b, f} that is "a", then "a/b"; the last name is left to the caller.
    std::string key = join_names(names, 0, level);
    if (auto it = dirs_.find(key); it != dirs_.end()) {
      cur = it->second.fd.get();
      // through_link is restored from the cache so deeper levels that are not cached still know a
      // link lay above them.
      through_link = it->second.through_link;
      continue;
    }
    const std::string name(names[level - 1]);
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
    // RESOLVE_NO_SYMLINKS turns a link at this level into ELOOP, which the retry below follows
    // while marking through_link.
    int fd = confined_open(*os_, cur, name.c_str(), kDirFlags, 0, RESOLVE_NO_SYMLINKS);
    if (fd == -ENOENT && create) {
      int made = os_->mkdirat(cur, name.c_str(), 0755);
      // EEXIST is accepted because the directory may appear between the failed open and mkdirat;
      // the open is then simply tried again.
      if (made < 0 && made != -EEXIST) return err(ToolsError::os(-made));
      fd = confined_open(*os_, cur, name.c_str(), kDirFlags, 0, RESOLVE_NO_SYMLINKS);
    }
    if (fd == -ELOOP) {
      through_link = true;
      fd = confined_open(*os_, cur, name.c_str(), kDirFlags, 0);
    }
    // With {a, b, f}, a present and b missing, this happens at level 2: reached becomes 1 and a's
    // descriptor is returned.
    if (fd == -ENOENT && !create && reached != nullptr) {
      *reached = level - 1;
      return cur;
    }
    if (fd < 0) return err(confined_failure(-fd, relative));
    Fd opened(*os_, fd);
    // A symbolic link on the way may lead into a `.git` directory that the names do not show:
    // ask the kernel where the directory really is.
    if (through_link) {
      ZIRM_ASSIGN_OR_RETURN(std::string root_path, path_of_fd(*os_, root_.get()));
      ZIRM_ASSIGN_OR_RETURN(std::string dir_path, path_of_fd(*os_, fd));
      std::string_view below(dir_path);
      // A root of "/" holds every path, so no prefix is compared or stripped.
      if (root_path != "/") {
        if (below.substr(0, root_path.size()) != root_path)
          return err(confined_failure(EXDEV, relative));
        below.remove_prefix(root_path.size());
      }
      for (const PathPart& p : path_parts(below)) {
        if (p.kind == PartKind::Name && is_git_name(p.text))
          return err(ToolsError::inside_git_directory(relative));
      }
    }
    // cur borrows the descriptor; the Fd moved into dirs_ keeps it open for the Workspace's
    // lifetime.
    cur = fd;
    dirs_.emplace(std::move(key), OpenDir{std::move(opened), through_link});
  }
  return cur;
}

std::optional<mode_t> Workspace::creation_mask() {
  if (mask_) return *mask_;
  // The empty inner optional is stored before /proc is read, so a failure is remembered as
  // "unknown" and never retried.
  mask_.emplace();
  Fd status(*os_, os_->open("/proc/self/status", O_RDONLY | O_CLOEXEC, 0));
  if (!status.valid()) return std::nullopt;
  auto text = read_regular(*os_, status.get(), 1 << 16, "/proc/self/status");
  if (!text.ok()) return std::nullopt;
  const size_t at = text.value().find("\nUmask:\t");
  if (at == std::string::npos) return std::nullopt;
  mode_t mask = 0;
  // Octal digits after the 8-character "\nUmask:\t" are read up to the first non-digit: "0022"
  // gives 0, 0, 2, then 2*8+2 = 18, which is 022.
  for (size_t i = at + 8;
       i < text.value().size() && text.value()[i] >= '0' && text.value()[i] <= '7'; ++i) {
    mask = mask * 8 + static_cast<mode_t>(text.value()[i] - '0');
  }
  mask_->emplace(mask & 0777);
  return *mask_;
}

TResult<StagedFile> Workspace::stage(std::string_view relative,
                                     const std::vector<std::string_view>& names,
                                     std::span<const std::string_view> pieces,
                                     const KnownFile* known, std::optional<bool> executable) {
  // With create set, a missing level is made rather than ending the walk, so `reached` is not
  // needed.
  ZIRM_ASSIGN_OR_RETURN(int dir, parent_dir(relative, names, /*create=*/true));
  const std::string name(names.back());

  // The replaced file's permission bits carry over; a symbolic link in its place is replaced by
  // a regular file with the default mode, and the file it pointed to is left alone.
  mode_t keep_mode = 0;
  if (known != nullptr) {
    if (known->exists) keep_mode = known->mode & 0777;
  } else {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW looks at a link itself; a link is neither directory nor regular file, so
    // keep_mode stays 0 and the new file gets the default mode.
    int found = os_->fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (found == 0 && S_ISDIR(st.st_mode)) return err(ToolsError::os(EISDIR));
    if (found == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 0777;
    if (found < 0 && found != -ENOENT) return err(ToolsError::os(-found));
  }
  const bool replaces = keep_mode != 0;
  if (executable) {
    const mode_t base = replaces ? keep_mode : 0644;
    // Each read bit is copied to the execute bit two places lower: 0644 | (0444 >> 2) = 0755, and
    // 0640 gives 0750. Clearing removes all of 0111.
    keep_mode = *executable ? base | ((base & 0444) >> 2) : base & ~mode_t{0111};
  }
  // The kept mode is asked for at creation; it is set again only where the creation mask took
  // some of it away (or the mask is unknown). A new file's mode is left to the mask.
  bool set_mode = false;
  if (replaces) {
    std::optional<mode_t> mask = creation_mask();
    // With mask 022, a kept 0644 shares no bits with it and needs no fchmod, while 0666 loses 022
    // at creation and gets fchmod.
    set_mode = !mask || (keep_mode & *mask) != 0;
  }

  StagedFile staged;
  staged.dir = dir;
  staged.name = name;
  int fd = -EEXIST;
  for (int attempt = 0; attempt < kTempAttempts && fd == -EEXIST; ++attempt) {
    // A failure to get random bytes returns at once, before any file is created.
    ZIRM_ASSIGN_OR_RETURN(staged.temp_name, temp_name_for(*os_, name));
    fd = confined_open(*os_, dir, staged.temp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, keep_mode != 0 ? keep_mode : 0644);
  }
  if (fd < 0) return err(confined_failure(-fd, relative));
  Fd temp(*os_, fd);
  TStatus written = write_pieces(*os_, temp.get(), pieces);
  if (written.ok() && set_mode) {
    // fchmod runs only after a successful write, so the first failure is the one reported.
    if (int rc = os_->fchmod(temp.get(), keep_mode); rc < 0) written = err(ToolsError::os(-rc));
  }
  // The temporary file is closed on every path; a close error is reported only when nothing failed
  // before it.
  if (int rc = temp.close(); written.ok() && rc < 0) written = err(ToolsError::os(-rc));
  if (!written.ok()) {
    discard(staged);
    return err(std::move(written).error());
  }
  return staged;
}

TStatus Workspace::commit(StagedFile& staged) {
  int rc = os_->renameat(staged.dir, staged.temp_name.c_str(), staged.name.c_str());
  if (rc < 0) {
    discard(staged);
    return err(ToolsError::os(-rc));
  }
  // An empty temp_name marks the staged file as consumed, so a later discard unlinks nothing.
  staged.temp_name.clear();
  return Unit{};
}

void Workspace::discard(StagedFile& staged) {
  if (!staged.temp_name.empty()) (void)os_->unlinkat(staged.dir, staged.temp_name.c_str());
  staged.temp_name.clear();
}

void Workspace::remove(const std::vector<std::string_view>& names) {
  // No relative path is given because any failure here is dropped; a missing parent makes the call
  // do nothing.
  auto dir = parent_dir({}, names, /*create=*/false);
  if (!dir.ok()) return;
  const std::string name(names.back());
  (void)os_->unlinkat(dir.value(), name.c_str());
}

TResult<std::string> Workspace::entry_key(const std::vector<std::string_view>& names) {
  size_t reached = 0;
  const std::string shown = join_names(names, 0, names.size());
  ZIRM_ASSIGN_OR_RETURN(int dir, parent_dir(shown, names, /*create=*/false, &reached));
  struct stat st;
  if (int rc = os_->fstat(dir, &st); rc < 0) return err(ToolsError::os(-rc));
  std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // With {a, b, f} and only a existing, reached is 1 and the key is a's "dev:ino" followed by
  // "/b/f".
  if (reached < names.size()) key.append("/").append(join_names(names, reached, names.size()));
  return key;
}

bool Workspace::inside_git() const {
  auto path = path_of_fd(*os_, root_.get());
  // When /proc cannot give the path, the workspace is taken as not inside `.git`.
  if (!path.ok()) return false;
  for (const PathPart& p : path_parts(path.value())) {
    if (p.kind == PartKind::Name && is_git_name(p.text)) return true;
  }
  return false;
}

TStatus Workspace::write(std::string_view relative, std::string_view contents) {
  ZIRM_ASSIGN_OR_RETURN(std::vector<std::string_view> names, check_write_path(relative));
  ZIRM_ASSIGN_OR_RETURN(StagedFile staged, stage(relative, names, {&contents, 1}));
  return commit(staged);
}

TResult<std::optional<std::string>> read_beneath(Os& os, std::string_view workspace,
                                                 std::string_view relative) {
  ZIRM_ASSIGN_OR_RETURN(Workspace ws, Workspace::open(os, workspace));
  ZIRM_ASSIGN_OR_RETURN(std::optional<std::string> bytes, ws.read(relative, kMaxReadBytes));
  // The UTF-8 check follows the size cap, so an oversize file fails as too large before its text
  // is checked.
  if (bytes && !is_utf8(*bytes)) return err(ToolsError::invalid_utf8());
  return bytes;
}

TStatus atomic_write_file(Os& os, std::string_view workspace, std::string_view relative,
                          std::string_view contents) {
  ZIRM_ASSIGN_OR_RETURN(Workspace ws, Workspace::open(os, workspace));
  return ws.write(relative, contents);
}

TResult<std::vector<std::string>> write_whole_files(
    Os& os, std::string_view workspace,
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> written;
  std::optional<Workspace> ws;
  for (const auto& [relative, contents] : files) {
    ZIRM_ASSIGN_OR_RETURN(std::vector<std::string_view> names, check_write_path(relative));
    // The workspace opens lazily, after the first path passes its checks, so an empty list or a
    // bad first path opens nothing. One Workspace then serves every pair and shares its directory
    // cache.
    if (!ws) {
      ZIRM_ASSIGN_OR_RETURN(Workspace opened, Workspace::open(os, workspace));
      ws.emplace(std::move(opened));
    }
    const std::string_view piece = contents;
    ZIRM_ASSIGN_OR_RETURN(StagedFile staged, ws->stage(relative, names, {&piece, 1}));
    ZIRM_TRY(ws->commit(staged));
    // A path is recorded only after its commit succeeds, so the result lists exactly the files
    // replaced.
    written.push_back(relative);
  }
  return written;
}

}  // namespace zirm::tools
