// The `tools` submodule: reading, searching and writing files of a workspace, and applying
// unified diffs. Every function is one declaration; each runs its core call with the interpreter
// lock released, since it walks, reads or writes files and touches no Python object meanwhile.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/os.h"
#include "common/text.h"
#include "python/internal/call.h"
#include "python/internal/submodules.h"
#include "tools/patch_applier.h"
#include "tools/regular_file.h"
#include "tools/search.h"
#include "tools/workspace.h"

namespace zirm::py {

namespace {

// --- Hit
// ------------------------------------------------------------------------------------------

constexpr char kModule[] = "zirm_agent._zirm_agent.tools";
// Declarations on kHit become read-only accessors and slots of tools::Hit instances.
constexpr Instance<tools::Hit> kHit;
constexpr auto kNone = Access::None;

// path and line are read through lambdas that return the strings by value, while line_number binds
// the member pointer directly.
constexpr auto kPath =
    declare<>(kHit, "path", kNone, {}, nullptr, [](const tools::Hit& h) { return h.path; });
constexpr auto kLineNumber =
    declare<>(kHit, "line_number", kNone, {}, nullptr, &tools::Hit::line_number);
constexpr auto kLine =
    declare<>(kHit, "line", kNone, {}, nullptr, [](const tools::Hit& h) { return h.line; });
constexpr auto kHitRepr =
    declare<>(kHit, "__repr__", kNone, {}, nullptr, [](const tools::Hit& h) -> PyObject* {
      // Only the line is escaped by append_repr_escaped; the path is inserted as it is, so path
      // "a.c", number 7 and line "x" give Hit(path='a.c', line_number=7, line='x').
      std::string out =
          "Hit(path='" + h.path + "', line_number=" + u64_text(h.line_number) + ", line='";
      // A failed escape returns nullptr, leaving whatever error append_repr_escaped set.
      if (!append_repr_escaped(h.line, Escape::Default, out)) return nullptr;
      return new_text(out + "')");
    });

}  // namespace

// Hit lists three getters and a repr but no constructor.
BoxedClass& declared_class(Kind<tools::Hit>) {
  return boxed<tools::Hit>({.name = "zirm_agent._zirm_agent.tools.Hit",
                            .module = kModule,
                            .doc = "One search result row.",
                            .getters = getset_table<kPath, kLineNumber, kLine>(),
                            .repr = &instance_slot<kHitRepr>});
}

namespace {

// --- Functions
// ------------------------------------------------------------------------------------

constexpr Function kFunction{kModule};

// Each wrapped lambda takes only C++ strings plus the real OS handle, which is what lets it run
// without the interpreter lock.
constexpr auto kRead = declare<PathKeepingNul>(
    kFunction, "read", kNone, {"path"},
    "Read a UTF-8 file from disk with size + encoding validation.",
    without_gil([](const std::string& path) { return tools::read_text_file(real_os(), path); }));

// The patch text is expected to touch only the one file at `path`; tools::edit_file does the
// applying.
constexpr auto kEdit = declare<PathKeepingNul, Text>(
    kFunction, "edit", kNone, {"path", "patch"}, "Apply a single-file unified diff to `path`.",
    without_gil([](const std::string& path, std::string_view patch) {
      return tools::edit_file(real_os(), path, patch);
    }));

// The pattern comes first and the root second, matching the parameter names listed.
constexpr auto kSearch = declare<Text, PathKeepingNul>(
    kFunction, "search", kNone, {"pattern", "root"},
    "Regex-search every text file under `root`. Returns the list of\nhits "
    "(capped at the internal `MAX_HITS` limit).",
    without_gil([](std::string_view pattern, const std::string& root) {
      return tools::search_tree(real_os(), pattern, root);
    }));

// The whole diff text and the root are handed unchanged to tools::apply_patch.
constexpr auto kApplyPatch =
    declare<Text, PathKeepingNul>(kFunction, "apply_patch", kNone, {"diff", "root"},
                                  "Apply a multi-file unified diff under `root`.",
                                  without_gil([](std::string_view diff, const std::string& root) {
                                    return tools::apply_patch(real_os(), diff, root);
                                  }));

// TextPairs converts `files` into a vector of string pairs before the call; the core function
// returns the relative paths it wrote.
constexpr auto kApplyWholeFiles = declare<PathKeepingNul, TextPairs>(
    kFunction, "apply_whole_files", kNone, {"workspace", "files"},
    "Atomically write a set of `(relative_path -> contents)` pairs into\n`workspace`. Returns the "
    "list of relative "
    "paths written.",
    without_gil([](const std::string& workspace,
                   const std::vector<std::pair<std::string, std::string>>& files) {
      return tools::write_whole_files(real_os(), workspace, files);
    }));

}  // namespace

// The steps run in order: the Hit class, then the functions, then ToolsError, and the first step
// that returns a negative value ends the build, so later steps are not attempted.
int build_tools_module(PyObject* parent) {
  return build_module(parent, "tools", [](PyObject* tools) {
    if (add_class(tools, ClassOf<tools::Hit>::klass()) < 0) return -1;
    PyMethodDef* functions = method_table<kRead, kEdit, kSearch, kApplyPatch, kApplyWholeFiles>();
    if (add_functions(tools, functions) < 0) return -1;
    // A null error class ends the build with -1 before anything is added under ToolsError.
    PyObject* error = module_error_class(ModuleError::Tools);
    if (error == nullptr) return -1;
    return add_to_module(tools, "ToolsError", error);
  });
}

}  // namespace zirm::py
