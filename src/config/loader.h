// Finding and reading one user's configuration files: the home and configuration directories,
// the global file, the project layer of the working directory, and one file read as text
// (migrated), as a value tree or as a `Config`.
//
// A working directory may be hostile: every file is read only when it is a regular file, opened
// without blocking and up to a cap (config_file.h), and a `.zirm` directory or file met on the
// walk up (and a "./zirm.toml") that belongs to another user than the caller or root, or that its
// group or others may write, is passed over with a notice. So is such a file (a project drop-in
// included) whose real path leads out of the directory that holds it: a repository shipping
// `.zirm/config.toml -> ../../.git-credentials` never has that file read, or quoted in an error.
//
// Nothing is cached: every call reads the environment (HOME, USERPROFILE, ZIRM_CONFIG,
// ZIRM_CONFIG_DIR) and the file system afresh, through the OS seam, on the calling thread.
#ifndef ZIRM_CONFIG_LOADER_H_
#define ZIRM_CONFIG_LOADER_H_

#include <optional>
#include <string>

#include "common/os.h"
#include "config/core_error.h"
#include "config/document.h"
#include "config/migrate.h"
#include "toml/value.h"

namespace zirm::config {

// HOME when set and valid UTF-8 (empty meaning none, USERPROFILE then not consulted), else
// USERPROFILE by the same rule.
std::optional<std::string> home_dir();
// ZIRM_CONFIG_DIR when set and not empty (its bytes as they stand), else "{home}/.zirm".
std::optional<std::string> config_dir();

// The global file: the first regular file (links followed) among $ZIRM_CONFIG, "./zirm.toml",
// "{config_dir}/config.toml" and "/etc/zirm/config.toml". `from_working_directory` is set when it
// is "./zirm.toml" and ZIRM_CONFIG does not name that path itself; such a file is a layer of the
// working directory, and is passed over with a notice when another user owns it, others may write
// it, or its real path leads out of the working directory.
struct GlobalFile {
  std::string path;
  bool from_working_directory = false;
};
std::optional<GlobalFile> find_global_config(Os& os, Notices& notices);

// The first "{dir}/.zirm/config.toml" that is a regular file, walking up from the working
// directory; the walk stops without one at the home directory (compared canonically) and is
// never above it. A `.zirm` or its config.toml that is not the caller's or root's, that is group
// or world writable, or whose real path leads out of {dir}, is passed over with a notice.
std::optional<std::string> find_project_config(Os& os, Notices& notices);

// Whether a file or directory at `path` may configure the caller: owned by the caller or root,
// not writable by group or others (a symbolic link is judged by its own owner and its target).
// Fails with the reason it may not, for a notice: Untrusted, or System when it cannot be read.
CoreStatus trusted_entry(Os& os, const std::string& path);

// Whether the real path of `path` (every link resolved) lies within the real path of `dir`; fails
// with the reason it does not, for a notice: Untrusted "it leads out of {dir}", or System when
// either cannot be resolved.
CoreStatus stays_within(Os& os, const std::string& path, const std::string& dir);

// Adds the notice "zirm: warning: ignoring {path}: {why's display text}" for a file or directory
// of the working directory that is passed over.
void passed_over(Notices& notices, const std::string& path, const CoreError& why);

// The text of the configuration file at `path`, migrated (rewritten only when the path lies under
// the configuration directory). Fails with Io "io error: {}" (read_text_file's failures, as_io).
CoreResult<std::string> read_config_text(Os& os, const std::string& path, Notices& notices);
// The file as a value tree; "config error: {}" for a syntax error or a number the tree cannot hold.
CoreResult<toml::Value> load_config_table(Os& os, const std::string& path, Notices& notices);
// Exactly that file as a `Config`; "config error: {}" with the reader's text.
CoreResult<Config> load_config(Os& os, const std::string& path, Notices& notices);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_LOADER_H_
