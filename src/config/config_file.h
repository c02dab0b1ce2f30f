// Reading the files of a configuration (its TOML files, drop-ins and lock records) from places a
// working directory may control: only regular files, opened without blocking (a FIFO or a device
// named in their place never stalls a reader), read whole up to a cap, and as UTF-8 text.
#ifndef ZIRM_CONFIG_CONFIG_FILE_H_
#define ZIRM_CONFIG_CONFIG_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "common/result.h"

namespace zirm::config {

// A configuration file, the global or a project one, is at most this large.
inline constexpr size_t kMaxConfigFileBytes = size_t{64} << 20;
// A drop-in file holds one entry.
inline constexpr size_t kMaxDropinFileBytes = size_t{1} << 20;

// The one failure value of the configuration's file layer (reading its files, their locks,
// replacing them): its text and the texts of its causes, outermost first. It stays apart from
// CoreError (config/core_error.h), the error of what is read and of the core API: a file failure
// carries a cause chain and whether new contents stand, and reaches the core error or a notice
// only as text.
struct FsError {
  enum class Kind : uint8_t {
    Other,       // the message says it
    System,      // a system call failed: `code`, and the system's text
    NotRegular,  // "not a regular file"
    TooLarge,    // "file is larger than {cap} bytes"
    NotUtf8,     // "stream did not contain valid UTF-8"
  };
  std::string message;
  std::vector<std::string> causes;
  int code = 0;  // the system error, when the failure is one
  Kind kind = Kind::Other;
  // durable_replace only: the new contents stand, although a later step failed.
  bool committed = false;

  static FsError os(int code);
  // The message, then each cause after ": ".
  std::string display() const;
};

// The whole file at `path` as bytes.
Result<std::string, FsError> read_regular_file(Os& os, const std::string& path, size_t cap);
// The same, which must be UTF-8.
Result<std::string, FsError> read_text_file(Os& os, const std::string& path, size_t cap);

// Paths as text, split at "/" the way the file system reads them.
// The final component, or "" for a path that has none ("/", "..", "a/..", "").
std::string file_name(std::string_view path);
// What is left without the final component: "a/b" for "a/b/c", "" for "c", "/" for "/c"; ""
// for a path without a final component.
std::string parent_path(std::string_view path);
// Whether two paths name the same place component by component ("a//b/./c" equals "a/b/c";
// "a/../b" does not equal "b").
bool same_components(std::string_view a, std::string_view b);
// Whether `path` starts with `dir`, component by component.
bool starts_with_components(std::string_view path, std::string_view dir);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_CONFIG_FILE_H_
