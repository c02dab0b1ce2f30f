/*
 * Finds where one user's configuration lives and reads it. The directory lookups read variables
 * through config_env, so they see only what an enclosing environment scope supplies; each public
 * reader therefore opens an OsEnvironmentScope over its Os first. find_global_config and
 * find_project_config try candidates in a fixed order. A file of the working directory must pass
 * trusted_entry and then stays_within, or it is recorded with passed_over and skipped. The three
 * readers share read_config_text, and load_config_table and load_config then parse that text into
 * a value tree or a Config.
 */
#include "config/loader.h"

#include <sys/stat.h>

#include "common/text.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "config/environment.h"

namespace zirm::config {

namespace {

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  // A set variable that is not valid UTF-8 counts as unset, so a non-UTF-8 HOME lets home_dir fall
  // through to USERPROFILE.
  std::optional<std::string> v = config_env(name);
  if (!v || !is_utf8(*v)) return std::nullopt;
  return v;
}

bool is_regular(Os& os, const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  // os.stat follows links, so a link to a regular file passes; an empty path is refused before any
  // call.
  return os.stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string canonical_or_same(Os& os, const std::string& path) {
  std::string out;
  // When resolution fails the path comes back unchanged, so later comparisons still run on its
  // literal spelling.
  return os.realpath(path.c_str(), &out) == 0 ? out : path;
}

Err<CoreError> untrusted(std::string reason) {
  return err(CoreError::of(CoreError::Kind::Untrusted, std::move(reason)));
}

}  // namespace

std::optional<std::string> home_dir() {
  // The first variable that is set decides: an empty HOME gives no home directory at all, and
  // USERPROFILE is not consulted.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (std::optional<std::string> v = unicode_env(name)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> config_dir() {
  // An empty ZIRM_CONFIG_DIR is ignored; with HOME=/home/a the result is /home/a/.zirm, as the
  // environment test expects.
  if (std::optional<std::string> v = config_env("ZIRM_CONFIG_DIR"); v && !v->empty()) return v;
  if (std::optional<std::string> home = home_dir()) return join_path(*home, ".zirm");
  return std::nullopt;
}

CoreStatus trusted_entry(Os& os, const std::string& path) {
  const uid_t me = os.user();
  auto judge = [&](const struct stat& st, bool check_mode) -> CoreStatus {
    // The owner must be the caller or root (uid 0).
    if (st.st_uid != me && st.st_uid != 0)
      return untrusted("it belongs to uid " + u64_text(st.st_uid) + ", not to you or root");
    if (check_mode && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return untrusted("it is writable by group or others");
    return Unit{};
  };
  struct stat own {};
  // The Os calls return a negated errno, which is turned back into a System error.
  if (int rc = os.lstat(path.c_str(), &own); rc < 0) return err(CoreError::system(-rc));
  // A link is judged on its own owner only; its mode bits are skipped here, and the target's owner
  // and mode are judged below.
  ZIRM_TRY(judge(own, !S_ISLNK(own.st_mode)));
  if (S_ISLNK(own.st_mode)) {
    struct stat target {};
    if (int rc = os.stat(path.c_str(), &target); rc < 0) return err(CoreError::system(-rc));
    ZIRM_TRY(judge(target, true));
  }
  return Unit{};
}

CoreStatus stays_within(Os& os, const std::string& path, const std::string& dir) {
  std::string real_path, real_dir;
  if (int rc = os.realpath(path.c_str(), &real_path); rc < 0) return err(CoreError::system(-rc));
  if (int rc = os.realpath(dir.c_str(), &real_dir); rc < 0) return err(CoreError::system(-rc));
  if (!starts_with_components(real_path, real_dir))
    return untrusted("it leads out of " + escaped(dir));
  return Unit{};
}

void passed_over(Notices& notices, const std::string& path, const CoreError& why) {
  notices.push_back(
      Notice{Severity::Warning, "zirm: warning: ignoring " + escaped(path) + ": " + why.display()});
}

std::optional<GlobalFile> find_global_config(Os& os, Notices& notices) {
  const OsEnvironmentScope environment(os);
  static constexpr const char* kWorkingFile = "./zirm.toml";
  const std::optional<std::string> named = unicode_env("ZIRM_CONFIG");
  std::vector<std::string> candidates;
  if (named) candidates.push_back(*named);
  candidates.emplace_back(kWorkingFile);
  if (std::optional<std::string> dir = config_dir())
    candidates.push_back(join_path(*dir, "config.toml"));
  candidates.emplace_back("/etc/zirm/config.toml");
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    if (!is_regular(os, path)) continue;
    const bool working = same_components(path, kWorkingFile);
    // A ZIRM_CONFIG naming ./zirm.toml itself is returned first, unmarked, without the trust
    // checks.
    const bool marked = working && !(named && same_components(*named, kWorkingFile));
    if (marked) {
      CoreStatus ok = trusted_entry(os, path);
      std::string cwd;
      // When the working directory cannot be read, "." is used so that stays_within still has a
      // directory to resolve.
      if (os.getcwd(&cwd) < 0) cwd = ".";
      if (ok.ok()) ok = stays_within(os, path, cwd);
      if (!ok.ok()) {
        // An untrusted or escaping working file is skipped, and the search goes on to the later
        // candidates.
        passed_over(notices, path, ok.error());
        continue;
      }
    }
    return GlobalFile{path, marked};
  }
  return std::nullopt;
}

std::optional<std::string> find_project_config(Os& os, Notices& notices) {
  const OsEnvironmentScope environment(os);
  std::string dir;
  if (os.getcwd(&dir) < 0) return std::nullopt;
  std::optional<std::string> home = home_dir();
  if (home) home = canonical_or_same(os, *home);
  for (;;) {
    // The home directory is checked before its .zirm is looked at, so that .zirm is never taken as
    // a project layer.
    if (home && same_components(canonical_or_same(os, dir), *home)) return std::nullopt;
    const std::string zirm = join_path(dir, ".zirm");
    const std::string file = join_path(zirm, "config.toml");
    if (is_regular(os, file)) {
      CoreStatus ok = trusted_entry(os, zirm);
      // judged names whichever of the directory or the file failed, so the notice points at the
      // directory when it is the untrusted one.
      const std::string* judged = &zirm;
      if (ok.ok()) {
        ok = trusted_entry(os, file);
        judged = &file;
      }
      if (ok.ok()) ok = stays_within(os, file, dir);
      if (ok.ok()) return file;
      passed_over(notices, *judged, ok.error());
    }
    // The walk ends at the root or when parent_path gives nothing; from /a/b it tries /a/b, then
    // /a, then /.
    if (dir == "/" || dir.empty()) return std::nullopt;
    std::string up = parent_path(dir);
    if (up.empty()) return std::nullopt;
    dir = std::move(up);
  }
}

CoreResult<std::string> read_config_text(Os& os, const std::string& path, Notices& notices) {
  const OsEnvironmentScope environment(os);
  const std::optional<std::string> dir = config_dir();
  // The migrated text may be written back to disk only for a path under the configuration
  // directory.
  const bool may_rewrite = dir && starts_with_components(path, *dir);
  auto text = migrate_config_file(os, path, may_rewrite, notices);
  // Every read failure is re-kinded as Io.
  if (!text.ok()) return err(std::move(text).error().as_io());
  return std::move(text).value();
}

CoreResult<toml::Value> load_config_table(Os& os, const std::string& path, Notices& notices) {
  ZIRM_ASSIGN_OR_RETURN(std::string text, read_config_text(os, path, notices));
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return err(CoreError::config(doc.error().display(text)));
  auto tree = toml::to_value(doc.value());
  // The value tree can refuse numbers the parsed document accepted; the error is rendered against
  // the document's text.
  if (!tree.ok()) return err(CoreError::config(tree.error().display(doc->text())));
  return std::move(tree).value();
}

CoreResult<Config> load_config(Os& os, const std::string& path, Notices& notices) {
  ZIRM_ASSIGN_OR_RETURN(std::string text, read_config_text(os, path, notices));
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return err(CoreError::config(doc.error().display(text)));
  auto config = read_config(doc.value());
  if (!config.ok()) return err(CoreError::config(config.error().display(doc->text())));
  return std::move(config).value();
}

}  // namespace zirm::config
