// libFuzzer harness for the unified-diff reader and the fuzzy applier, which take diffs from
// models. The input is a file's bytes, a NUL byte, then a diff (no NUL: no file, all diff).
//
// Properties checked on every input:
// 1. A diff that parses, rendered again in a canonical form (every line with its marker, exact
//    hunk counts, quoted paths, a git header only for a mode change), parses to the same structure.
// 2. Applying the diff to the file in two fresh scratch workspaces gives the same status and the
//    same tree.
// 3. No "*.zirm-tmp" file is left behind, and nothing appears beside the two workspaces.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "common/os.h"
#include "property.h"
#include "tools/internal/unified_diff.h"
#include "tools/patch_applier.h"

namespace {

namespace fs = std::filesystem;
using namespace zirm::tools;
using zirm::fuzz::fail;
using zirm::fuzz::require;

// --- The canonical rendering ------------------------------------------------------------------

// The path as git quotes it, with "b/" in front (which the reader takes off again).
std::string quoted_target(std::string_view path) {
  std::string out = "\"b/";
  for (unsigned char c : path) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string render(const UnifiedDiff& diff) {
  const std::string_view nl = diff.has_crlf ? "\r\n" : "\n";
  std::string out;
  for (const FilePatch& file : diff.files) {
    if (file.mode != ModeChange::Keep) {
      out += "diff --git a/f b/f";
      out += nl;
      out += file.mode == ModeChange::Executable ? "new mode 100755" : "new mode 100644";
      out += nl;
    }
    out += file.creates ? "--- /dev/null" : "--- old";
    out += nl;
    out += "+++ " + quoted_target(file.path);
    out += nl;
    for (const Hunk& hunk : file.hunks) {
      uint64_t new_count = 0;
      for (const HunkLine& line : hunk.lines) new_count += line.kind != HunkLineKind::Remove;
      out += "@@ -" + std::to_string(hunk.old_start) + "," + std::to_string(hunk.old_count) +
             " +1," + std::to_string(new_count) + " @@";
      out += nl;
      for (const HunkLine& line : hunk.lines) {
        out += line.kind == HunkLineKind::Add ? '+' : line.kind == HunkLineKind::Remove ? '-' : ' ';
        out += line.text;
        out += line.ending;
        if (line.no_newline) {
          out += "\\ No newline at end of file";
          out += nl;
        }
      }
    }
  }
  return out;
}

bool same_lines(const Hunk& a, const Hunk& b) {
  if (a.lines.size() != b.lines.size()) return false;
  for (size_t i = 0; i < a.lines.size(); ++i) {
    const HunkLine &x = a.lines[i], &y = b.lines[i];
    if (x.kind != y.kind || x.no_newline != y.no_newline || x.text != y.text ||
        x.ending != y.ending)
      return false;
  }
  return true;
}

bool same(const UnifiedDiff& a, const UnifiedDiff& b) {
  if (a.has_crlf != b.has_crlf || a.files.size() != b.files.size()) return false;
  for (size_t f = 0; f < a.files.size(); ++f) {
    const FilePatch &x = a.files[f], &y = b.files[f];
    if (x.path != y.path || x.creates != y.creates || x.mode != y.mode ||
        x.hunks.size() != y.hunks.size()) {
      return false;
    }
    for (size_t h = 0; h < x.hunks.size(); ++h) {
      const Hunk &p = x.hunks[h], &q = y.hunks[h];
      if (p.old_start != q.old_start || p.old_count != q.old_count || !same_lines(p, q))
        return false;
    }
  }
  return true;
}

// --- The scratch workspaces -------------------------------------------------------------------

// The scratch directory, made on first use. Its owner removes it when the program ends: the
// removal runs in the destructor, while the path it needs is still alive.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zirm-fuzz-diff-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make the scratch directory");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& scratch() {
  static const Scratch dir;
  return dir.path();
}

// Every entry below `root` by relative path: a file's permission bits and bytes, or a mark for
// anything else.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    require(!rel.ends_with(".zirm-tmp"), "a temporary file is left behind");
    if (entry.is_symlink()) {
      out[rel] = "<link>";
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      const auto mode = static_cast<unsigned>(entry.status().permissions());
      out[rel] = std::to_string(mode) + ":" + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = entry.is_directory() ? "<dir>" : "<other>";
    }
  }
  return out;
}

// Applies `diff` in a fresh workspace `name` holding `file` as "f" (when given); the status text.
// The root is given as "." from inside the workspace, so that the texts of the two workspaces may
// be compared as they stand (a diff may name the other workspace's path).
std::string apply_in(const char* name, const std::string_view* file, std::string_view diff) {
  static const fs::path home = fs::current_path();
  const fs::path root = scratch() / name;
  fs::remove_all(root);
  fs::create_directory(root);
  if (file != nullptr) {
    std::ofstream(root / "f", std::ios::binary)
        .write(file->data(), static_cast<std::streamsize>(file->size()));
  }
  fs::current_path(root);
  auto status = apply_patch(zirm::real_os(), diff, ".");
  fs::current_path(home);
  return status.ok() ? "ok" : "error: " + status.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view file =
      nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view diff = nul == std::string_view::npos ? input : input.substr(nul + 1);

  if (auto parsed = parse_unified_diff(diff); parsed.ok()) {
    const std::string canonical = render(parsed.value());
    auto again = parse_unified_diff(canonical);
    require(again.ok(), "the canonical rendering does not parse");
    require(same(parsed.value(), again.value()),
            "the canonical rendering parses to another structure");
  }

  const std::string_view* given = nul == std::string_view::npos ? nullptr : &file;
  const std::string first = apply_in("one", given, diff);
  const std::string second = apply_in("two", given, diff);
  require(first == second, "applying in two workspaces gives two statuses");
  auto one = tree(scratch() / "one");
  auto two = tree(scratch() / "two");
  require(one == two, "applying in two workspaces gives two trees");
  for (const auto& entry : fs::directory_iterator(scratch())) {
    const std::string name = entry.path().filename().string();
    require(name == "one" || name == "two", "something appeared beside the workspaces");
  }
  return 0;
}
