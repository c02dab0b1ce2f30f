#include "coder/coder_error.h"

#include "tools/tools_error.h"

namespace zirm::coder {

std::string CoderError::display() const {
  return (kind == Kind::Workspace ? "workspace error: " : "io: ") + text;
}

// Paths are shown as text, any byte that is not UTF-8 as U+FFFD.
CoderError CoderError::read_dir(std::string_view dir, std::string_view reason) {
  return {Kind::Workspace, "read_dir " + tools::lossy_text(dir) + ": " + std::string(reason)};
}

CoderError CoderError::read(std::string_view path, std::string_view reason) {
  return {Kind::Workspace, "read " + tools::lossy_text(path) + ": " + std::string(reason)};
}

CoderError CoderError::io(std::string_view reason) { return {Kind::Io, std::string(reason)}; }

}  // namespace zirm::coder
