// Test support shared by the core's tests: a scratch directory, and reading and writing its
// files. Included by *_test.cc files only.
#ifndef ZIRM_COMMON_TEMP_DIR_TEST_SUPPORT_H_
#define ZIRM_COMMON_TEMP_DIR_TEST_SUPPORT_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace zirm::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with its contents at the end of the test.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zirm-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(std::string_view rel) const { return path + "/" + std::string(rel); }
  std::string path;
};

inline void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `root`, with a file's bytes or a link's target, by relative path.
inline std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = get(e.path().string());
  }
  return out;
}

}  // namespace zirm::testing

#endif  // ZIRM_COMMON_TEMP_DIR_TEST_SUPPORT_H_
