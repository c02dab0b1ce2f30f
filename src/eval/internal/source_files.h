// Reading the source files the evaluators scan (a workspace's .rs and .py files): a file is read
// only when it is a regular file once opened (opened non-blocking, so a FIFO never stalls the
// call) and holds at most kMaxSourceBytes, so that a link to /dev/zero or a huge file neither
// hangs nor fills memory. A case's python_surface.json is read as a case file (case_file.h).
#ifndef ZIRM_EVAL_INTERNAL_SOURCE_FILES_H_
#define ZIRM_EVAL_INTERNAL_SOURCE_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/os.h"

namespace zirm::eval {

inline constexpr uint64_t kMaxSourceBytes = uint64_t{5} << 20;

// The whole file at `path` (links followed) when it is a regular file of at most kMaxSourceBytes
// holding valid UTF-8; nullopt otherwise.
std::optional<std::string> read_source_text(Os& os, const std::string& path);

// Whether `name` has the extension `ext`: the text after its last ".", when that dot is not the
// name's first character.
bool has_extension(std::string_view name, std::string_view ext);

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_INTERNAL_SOURCE_FILES_H_
