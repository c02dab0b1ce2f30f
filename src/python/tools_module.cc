// The `tools` submodule: reading, searching and writing files of a workspace, and applying
// unified diffs. Every function is one declaration; each runs its core call with the interpreter
// lock released, since it walks, reads or writes files and touches no Python object meanwhile.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "python/call.h"
#include "python/result_class.h"
#include "python/submodules.h"
#include "common/os.h"
#include "tools/patch_applier.h"
#include "tools/regular_file.h"
#include "tools/search.h"
#include "tools/workspace.h"

namespace zirm::py {

namespace {

// --- Hit ------------------------------------------------------------------------------------------

PyObject* hit_repr(PyObject* self);

constexpr char kModule[] = "zirm_agent._zirm_agent.tools";
constexpr const char* kHitFields[] = {"path", "line_number", "line"};
ResultClass hit_class("zirm_agent._zirm_agent.tools.Hit", kModule, "One search result row.",
                      kHitFields, hit_repr);

PyObject* hit_repr(PyObject* self) {
  std::string_view path, line;
  uint64_t number = 0;
  if (!to_text(ResultClass::field(self, 0), "path", &path) ||
      !to_u64(ResultClass::field(self, 1), "line_number", &number) ||
      !to_text(ResultClass::field(self, 2), "line", &line)) {
    return nullptr;
  }
  std::string out = "Hit(path='" + std::string(path) + "', line_number=" + u64_text(number) + ", line='";
  if (!append_repr_escaped(line, Escape::Default, out)) return nullptr;
  return new_text(out + "')");
}

}  // namespace

template <>
struct Shown<tools::Hit> {
  static PyObject* make(const tools::Hit& h) {
    return hit_class.make({new_text(h.path), PyLong_FromUnsignedLongLong(h.line_number), new_text(h.line)});
  }
};

namespace {

// --- Functions ------------------------------------------------------------------------------------

constexpr Function kFunction{kModule};
constexpr auto kNone = Access::None;

constexpr auto kRead = declare<Path>(
    kFunction, "read", kNone, {"path"}, "Read a UTF-8 file from disk with size + encoding validation.",
    without_gil([](const std::string& path) { return tools::read_text_file(real_os(), path); }));

constexpr auto kEdit = declare<Path, Text>(
    kFunction, "edit", kNone, {"path", "patch"}, "Apply a single-file unified diff to `path`.",
    without_gil([](const std::string& path, std::string_view patch) {
      return tools::edit_file(real_os(), path, patch);
    }));

constexpr auto kSearch = declare<Text, Path>(
    kFunction, "search", kNone, {"pattern", "root"},
    "Regex-search every text file under `root`. Returns the list of\nhits (capped at the internal `MAX_HITS` limit).",
    without_gil([](std::string_view pattern, const std::string& root) {
      return tools::search_tree(real_os(), pattern, root);
    }));

constexpr auto kApplyPatch = declare<Text, Path>(
    kFunction, "apply_patch", kNone, {"diff", "root"}, "Apply a multi-file unified diff under `root`.",
    without_gil([](std::string_view diff, const std::string& root) {
      return tools::apply_patch(real_os(), diff, root);
    }));

constexpr auto kApplyWholeFiles = declare<Path, TextPairs>(
    kFunction, "apply_whole_files", kNone, {"workspace", "files"},
    "Atomically write a set of `(relative_path -> contents)` pairs into\n`workspace`. Returns the list of relative "
    "paths written.",
    without_gil([](const std::string& workspace, const std::vector<std::pair<std::string, std::string>>& files) {
      return tools::write_whole_files(real_os(), workspace, files);
    }));

}  // namespace

int build_tools_module(PyObject* parent) {
  return build_module(parent, "tools", [](PyObject* tools) {
    if (add_class(tools, hit_class) < 0) return -1;
    PyMethodDef* functions = method_table<kRead, kEdit, kSearch, kApplyPatch, kApplyWholeFiles>();
    if (add_functions(tools, functions) < 0) return -1;
    PyObject* error = module_error_class(ModuleError::Tools);
    if (error == nullptr) return -1;
    return add_to_module(tools, "ToolsError", error);
  });
}

}  // namespace zirm::py
