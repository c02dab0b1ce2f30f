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
#include "config/core_error.h"

namespace zirm::config {

// A configuration file, the global or a project one, is at most this large.
inline constexpr size_t kMaxConfigFileBytes = size_t{64} << 20;
// A drop-in file holds one entry.
inline constexpr size_t kMaxDropinFileBytes = size_t{1} << 20;

// The whole file at `path` as bytes. Fails with System, NotRegular "not a regular file" or TooLarge
// "file is larger than {cap} bytes".
CoreResult<std::string> read_regular_file(Os& os, const std::string& path, size_t cap);
// The same, which must be UTF-8: NotUtf8 "stream did not contain valid UTF-8".
CoreResult<std::string> read_text_file(Os& os, const std::string& path, size_t cap);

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
