/*
 * Reads a file whole up to a byte cap, refusing anything that is not a regular file, and
 * read_text_file adds a UTF-8 check on top of read_regular_file. The path helpers split text at
 * "/" into components, dropping empty and "." parts, then compare those lists or rebuild a parent
 * from them.
 */
#include "config/config_file.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "common/common_error.h"
#include "common/text.h"
#include "common/utf8.h"

namespace zirm::config {

namespace {

// The components of a path: "." and empty ones dropped, ".." kept; a leading "/" is a component.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading slash becomes its own "/" component, so "/a" and "a" differ and "//a//b" yields
  // "/", "a", "b".
  if (path.starts_with('/')) out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

CoreResult<std::string> read_regular_file(Os& os, const std::string& path, size_t cap) {
  // O_NONBLOCK keeps a FIFO at the path from stalling the open before fstat rejects it.
  const int fd = os.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) return err(CoreError::system(-fd));
  struct Closer {
    Os& os;
    int fd;
    ~Closer() { os.close(fd); }
  } closer{os, fd};
  struct stat st {};
  if (int rc = os.fstat(fd, &st); rc < 0) return err(CoreError::system(-rc));
  if (!S_ISREG(st.st_mode))
    return err(CoreError::of(CoreError::Kind::NotRegular, "not a regular file"));
  const auto too_large = [cap] {
    return CoreError::of(CoreError::Kind::TooLarge,
                         "file is larger than " + u64_text(cap) + " bytes");
  };
  // For example, a 10-byte file read with cap 8 fails here with "file is larger than 8 bytes".
  if (static_cast<uint64_t>(st.st_size) > cap) return err(too_large());
  std::string out;
  if (int rc = read_capped(os, fd, cap, static_cast<uint64_t>(st.st_size), out); rc < 0)
    return err(CoreError::system(-rc));
  // This checks the bytes actually read, not just the size fstat reported.
  if (out.size() > cap) return err(too_large());
  return out;
}

CoreResult<std::string> read_text_file(Os& os, const std::string& path, size_t cap) {
  ZIRM_ASSIGN_OR_RETURN(std::string text, read_regular_file(os, path, cap));
  if (!is_utf8(text))
    return err(CoreError::of(CoreError::Kind::NotUtf8, std::string(kNotUtf8StreamText)));
  return text;
}

std::string file_name(std::string_view path) {
  const std::string_view name = split_last_name(path).name;
  // ".." is no name, so "a/.." gives "".
  return name == ".." ? std::string() : std::string(name);
}

std::string parent_path(std::string_view path) {
  const LastName last = split_last_name(path);
  if (last.name.empty() || last.name == "..") return {};
  std::string out;
  // For example, "a/./b/c" rebuilds as "a/b" and "/c" as "/".
  for (std::string_view p : components(last.before)) {
    // No slash follows a leading "/", so the result is "/a" rather than "//a".
    if (!out.empty() && out != "/") out.push_back('/');
    out += p;
  }
  return out;
}

bool same_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

bool starts_with_components(std::string_view path, std::string_view dir) {
  const std::vector<std::string_view> p = components(path), d = components(dir);
  // Whole components compare, so "a/b/c" starts with "a//b" but "ab/c" does not start with "a".
  return p.size() >= d.size() && std::equal(d.begin(), d.end(), p.begin());
}

}  // namespace zirm::config
