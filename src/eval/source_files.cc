/*
 * Reads a source file's text through the Os layer, giving nothing when it cannot be opened, read
 * within kMaxSourceBytes or is not UTF-8, and tests name extensions.
 */
#include "eval/internal/source_files.h"

#include "common/utf8.h"
#include "tools/regular_file.h"

namespace zirm::eval {

std::optional<std::string> read_source_text(Os& os, const std::string& path) {
  const int fd = os.open(path.c_str(), tools::read_open_flags(), 0);
  if (fd < 0) return std::nullopt;
  Fd owned(os, fd);
  auto text = tools::read_regular(os, fd, kMaxSourceBytes, path);
  if (!text.ok() || !is_utf8(text.value())) return std::nullopt;
  return std::move(text).value();
}

bool has_extension(std::string_view name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  // A leading dot, as in ".rs", is no extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == ext;
}

}  // namespace zirm::eval
