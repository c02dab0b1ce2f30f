// The `coder` submodule: the whole-file prompt and the classification of a model's reply. Its two
// classes come only from its functions (no constructor) and are immutable; every read makes a new
// object. Its calls keep the interpreter lock from start to end.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coder/emission.h"
#include "coder/prompt.h"
#include "common/os.h"
#include "common/text.h"
#include "python/internal/call.h"
#include "python/internal/submodules.h"

namespace zirm::py {

using coder::CoderPrompt;
using coder::Emission;

namespace {

// Used both as the module of the function table and as the module of both class specs.
constexpr char kModule[] = "zirm_agent._zirm_agent.coder";
constexpr auto kNone = Access::None;

// --- Emission -----------------------------------------------------------------------------------

constexpr Instance<Emission> kEmission;

// The payload of a diff or prose emission, when it is of that kind.
std::optional<std::string> text_if(const Emission& e, Emission::Kind kind) {
  // Diff and prose emissions both carry their payload in e.text, so the kind check is the only
  // thing that tells them apart here.
  if (e.kind != kind) return std::nullopt;
  return e.text;
}

constexpr auto kKind =
    declare<>(kEmission, "kind", kNone, {},
              "One of `\"whole_files\"`, `\"unified_diff\"`, `\"prose\"`.", [](const Emission& e) {
                // Indexes kEmissionKindNames by the enum's integer value, so that table's order
                // must follow the order of Emission::Kind.
                return std::string(coder::kEmissionKindNames[static_cast<size_t>(e.kind)]);
              });
constexpr auto kIsWholeFiles =
    declare<>(kEmission, "is_whole_files", kNone, {}, "True iff this is `Emission::WholeFiles`.",
              [](const Emission& e) { return e.kind == Emission::Kind::WholeFiles; });
constexpr auto kIsUnifiedDiff =
    declare<>(kEmission, "is_unified_diff", kNone, {}, "True iff this is `Emission::UnifiedDiff`.",
              [](const Emission& e) { return e.kind == Emission::Kind::UnifiedDiff; });
constexpr auto kIsProse =
    declare<>(kEmission, "is_prose", kNone, {}, "True iff this is `Emission::Prose`.",
              [](const Emission& e) { return e.kind == Emission::Kind::Prose; });
// Copies every path and contents pair into a new dict on each call, in the order e.files iterates.
constexpr auto kAsWholeFiles =
    declare<>(kEmission, "as_whole_files", kNone, {},
              "Return the `{relative_path: contents}` map for a whole-files\nemission, or `None` "
              "for the other shapes.",
              [](const Emission& e) -> std::optional<Dict<std::string, std::string>> {
                if (e.kind != Emission::Kind::WholeFiles) return std::nullopt;
                Dict<std::string, std::string> files;
                for (const auto& [path, contents] : e.files)
                  files.items.emplace_back(path, contents);
                return files;
              });
constexpr auto kAsUnifiedDiff =
    declare<>(kEmission, "as_unified_diff", kNone, {},
              "Return the diff text for a unified-diff emission, or `None`.",
              [](const Emission& e) { return text_if(e, Emission::Kind::UnifiedDiff); });
constexpr auto kAsProse = declare<>(
    kEmission, "as_prose", kNone, {}, "Return the prose text for a prose emission, or `None`.",
    [](const Emission& e) { return text_if(e, Emission::Kind::Prose); });

// Sizes in bytes, not characters.
constexpr auto kEmissionRepr =
    declare<>(kEmission, "__repr__", kNone, {}, nullptr, [](const Emission& e) {
      // A whole-files emission with 3 files shows as "Emission.<kind name>(3 files)"; the other
      // kinds show the length of their text.
      std::string out = "Emission.";
      out.append(coder::kEmissionKindNames[static_cast<size_t>(e.kind)]);
      out.push_back('(');
      if (e.kind == Emission::Kind::WholeFiles) {
        out += u64_text(e.files.size()) + " files)";
      } else {
        out += u64_text(e.text.size()) + " chars)";
      }
      return std::move(out);
    });

// --- CoderPrompt --------------------------------------------------------------------------------

constexpr Instance<CoderPrompt> kPrompt;

// The same fixed prompt is returned for every instance; the object itself holds no system text.
constexpr auto kSystem = declare<>(kPrompt, "system", kNone, {}, nullptr, [](const CoderPrompt&) {
  return std::string(coder::kWholeFileSystemPrompt);
});
// user and included_files are read straight from the struct's members.
constexpr auto kUser = declare<>(kPrompt, "user", kNone, {}, nullptr, &CoderPrompt::user);
constexpr auto kIncluded =
    declare<>(kPrompt, "included_files", kNone, {}, nullptr, &CoderPrompt::included_files);

constexpr auto kPromptRepr =
    declare<>(kPrompt, "__repr__", kNone, {}, nullptr, [](const CoderPrompt& p) {
      // Prints only sizes: the fixed system prompt's length, the user text's length and the number
      // of included files.
      return "CoderPrompt(system=" + u64_text(coder::kWholeFileSystemPrompt.size()) +
             " chars, user=" + u64_text(p.user.size()) +
             " chars, included=" + u64_text(p.included_files.size()) + ")";
    });

// --- Functions ----------------------------------------------------------------------------------

constexpr Function kFunction{kModule};

// The raw reply is classified by coder::normalize_emission; the result becomes an Emission
// instance.
constexpr auto kNormalize =
    declare<Text>(kFunction, "normalize_emission", kNone, {"raw"},
                  "Parse a raw model reply into an [`Emission`].",
                  [](std::string_view raw) { return coder::normalize_emission(raw); });

// The workspace arrives as a std::string built by PathKeepingNul. Building goes through the real
// operating system interface, so it reads actual files.
constexpr auto kBuildPrompt = declare<PathKeepingNul, Text>(
    kFunction, "build_prompt", kNone, {"workspace", "task"},
    "Build a coder prompt for `task` against `workspace`. Scans for\nrelevant "
    "files and injects them under "
    "`FILE:`/`END-FILE` markers.",
    [](const std::string& workspace, std::string_view task) {
      return coder::build_prompt(real_os(), workspace, task);
    });

constexpr auto kScan = declare<PathKeepingNul, Text>(
    kFunction, "scan_workspace_for_files", kNone, {"workspace", "task"},
    "Scan `workspace` for files relevant to `task`. Returns relative\npath strings.",
    [](const std::string& workspace,
       std::string_view task) -> coder::CResult<std::vector<std::string>> {
      // A scan error returns at once; no partial list is produced.
      ZIRM_ASSIGN_OR_RETURN(std::vector<coder::ScannedFile> files,
                            coder::scan_workspace(real_os(), workspace, task));
      std::vector<std::string> shown;
      shown.reserve(files.size());
      // Only the shown path of each scanned file is kept, moved out of the scan result.
      for (coder::ScannedFile& f : files) shown.push_back({std::move(f.shown)});
      return shown;
    });

// The TextPairs argument arrives as a vector of pairs, so the emission's files follow the order of
// the given items.
constexpr auto kWholeFiles =
    declare<TextPairs>(kFunction, "whole_files_emission", kNone, {"files"},
                       "Build an `Emission::WholeFiles` from a `{path: contents}` dict.\nUseful "
                       "for tests that want to assert apply "
                       "behavior.",
                       [](std::vector<std::pair<std::string, std::string>> files) {
                         return coder::whole_files_emission(std::move(files));
                       });

}  // namespace

// Built with no constructor, so instances come only from this module's functions. kind is a
// read-only attribute, while the is_* and as_* members are methods.
BoxedClass& declared_class(Kind<Emission>) {
  return boxed<Emission>(
      {.name = "zirm_agent._zirm_agent.coder.Emission",
       .module = kModule,
       .doc = "Classified emission shape returned by [`normalize_emission`]. Tell the\n"
              "shapes apart with `kind` and reach the payloads through `as_whole_files`,\n"
              "`as_unified_diff` and `as_prose`.",
       .methods = method_table<kIsWholeFiles, kIsUnifiedDiff, kIsProse, kAsWholeFiles,
                               kAsUnifiedDiff, kAsProse>(),
       .getters = getset_table<kKind>(),
       .repr = &instance_slot<kEmissionRepr>});
}

// Exposes system, user and included_files as read-only attributes and has no constructor.
BoxedClass& declared_class(Kind<CoderPrompt>) {
  return boxed<CoderPrompt>(
      {.name = "zirm_agent._zirm_agent.coder.CoderPrompt",
       .module = kModule,
       .doc = "Built prompt: `system` + `user` strings ready for inference, plus\n"
              "the list of files actually injected.",
       .getters = getset_table<kSystem, kUser, kIncluded>(),
       .repr = &instance_slot<kPromptRepr>});
}

// Adds the classes, the functions, the CoderError exception and the two constants, in that order.
// The first step that fails returns -1, and the steps after it are skipped.
int build_coder_module(PyObject* parent) {
  return build_module(parent, "coder", [](PyObject* module) {
    if (add_classes<Emission, CoderPrompt>(module) < 0) return -1;
    if (add_functions(module, method_table<kNormalize, kBuildPrompt, kScan, kWholeFiles>()) < 0)
      return -1;
    if (add_module_error(module, ModuleError::Coder, "CoderError") < 0) return -1;
    if (add_new_to_module(module, "DEFAULT_CONTEXT_CAP_CHARS",
                          PyLong_FromSize_t(coder::kDefaultContextCapChars)) < 0) {
      return -1;
    }
    return add_new_to_module(module, "WHOLE_FILE_SYSTEM_PROMPT",
                             new_text(coder::kWholeFileSystemPrompt));
  });
}

}  // namespace zirm::py
