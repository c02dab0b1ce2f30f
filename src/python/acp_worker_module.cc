// The `acp_worker` submodule: the ACP reply record with its wire form, a holder of per-session
// ACP settings, and git diff capture as the worker makes it after a turn. Instances are immutable:
// read-only attributes, each read a new object. capture_diff holds the interpreter lock while git
// runs, so the environment it reads cannot change under it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acp/acp_session.h"
#include "acp/task_reply_format.h"
#include "common/os.h"
#include "common/utf8.h"
#include "git/diff_capture.h"
#include "python/internal/call.h"
#include "python/internal/interruptible.h"
#include "python/internal/submodules.h"
#include "python/internal/task_reply_class.h"

namespace zirm::py {

using acp::AcpSession;

namespace {

// Fully qualified module path, used as the `module` of both classes and as the owner of the
// module-level functions; the class names below repeat it as their prefix.
constexpr char kModule[] = "zirm_agent._zirm_agent.acp_worker";

// None, or Some("...") with the text quoted.
bool append_option(const std::optional<std::string>& value, std::string& out) {
  // Returns false only when append_repr_quoted fails, and each `__repr__` lambda then returns
  // nullptr instead of a partial string.
  if (!value) {
    out += "None";
    return true;
  }
  out += "Some(";
  if (!append_repr_quoted(*value, out)) return false;
  out.push_back(')');
  return true;
}

// Lowercase literals rather than Python's True/False, so a reply with diff_applied set reads
// `diff_applied=true` in its repr.
const char* lower(bool b) { return b ? "true" : "false"; }

// --- TaskReply ----------------------------------------------------------------------------------

using acp::TaskReply;
constexpr Instance<TaskReply> kReply;
constexpr auto kNone = Access::None;

// Each string_view is copied into an owned std::string for acp::make_task_reply; an absent
// emission_shape stays std::nullopt rather than becoming an empty string, so None and '' stay
// distinct.
constexpr auto kNewReply = declare<Text, Text, Text, Bool, OptText>(
    Constructor<TaskReply>{}, "__new__", kNone,
    {"model_id", "content", "diff", "diff_applied", "emission_shape"},
    "One ACP `prompt` reply. `model_id` is mandatory \u2014 the constructor\nraises if it's empty.",
    [](std::string_view model_id, std::string_view content, std::string_view diff,
       bool diff_applied, std::optional<std::string_view> shape) {
      return acp::make_task_reply(std::string(model_id), std::string(content), std::string(diff),
                                  diff_applied,
                                  shape ? std::optional<std::string>(*shape) : std::nullopt);
    });

constexpr auto kToJson =
    declare<>(kReply, "to_json", kNone, {}, "Serialize to a JSON string (the ACP wire format).",
              [](const TaskReply& r) { return acp::to_json(r); });

// Declared as a ClassMethod, so it is called on the class itself and returns a new TaskReply
// rather than reading an instance.
constexpr auto kFromJson =
    declare<Text>(ClassMethod<TaskReply>{}, "from_json", kNone, {"s"},
                  "Parse a JSON string in ACP wire format back into a `TaskReply`.",
                  // A str's UTF-8 is valid: its strings need no second check.
                  [](std::string_view s) { return acp::from_json(s, json::Utf8::Known); });

constexpr auto kReplyRepr =
    declare<>(kReply, "__repr__", kNone, {}, nullptr, [](const TaskReply& r) -> PyObject* {
      // Only model_id, empty_diff, diff_applied and emission_shape appear; content and diff are
      // left out, e.g. `TaskReply(model_id='m', empty_diff=true, diff_applied=false,
      // emission_shape=None)`.
      std::string out = "TaskReply(model_id='" + r.model_id +
                        "', empty_diff=" + lower(r.empty_diff) +
                        ", diff_applied=" + lower(r.diff_applied) + ", emission_shape=";
      if (!append_option(r.emission_shape, out)) return nullptr;
      out.push_back(')');
      return new_text(out);
    });

// --- Session ------------------------------------------------------------------------------------

constexpr Instance<AcpSession> kSession;

// BoolOr<false> makes coder_enabled default to false, and an omitted or None model_override
// becomes std::nullopt.
constexpr auto kNewSession = declare<Path, BoolOr<false>, OptText>(
    Constructor<AcpSession>{}, "__new__", kNone,
    {"workspace_path", "coder_enabled", "model_override"}, "Per-session ACP state.",
    [](std::string path, bool coder_enabled, std::optional<std::string_view> model_override) {
      return AcpSession{
          std::move(path), coder_enabled,
          model_override ? std::optional<std::string>(*model_override) : std::nullopt};
    });

// Returned through LossyTextResult, matching the append_utf8_lossy form the repr uses for the same
// path.
constexpr auto kWorkspacePath =
    declare<>(kSession, "workspace_path", kNone, {}, nullptr,
              [](const AcpSession& s) { return LossyTextResult{s.workspace_path}; });
constexpr auto kCoderEnabled =
    declare<>(kSession, "coder_enabled", kNone, {}, nullptr, &AcpSession::coder_enabled);
constexpr auto kModelOverride =
    declare<>(kSession, "model_override", kNone, {}, nullptr, &AcpSession::model_override);

constexpr auto kSessionRepr =
    declare<>(kSession, "__repr__", kNone, {}, nullptr, [](const AcpSession& s) -> PyObject* {
      // Built piecewise because the path goes through append_utf8_lossy rather than plain
      // concatenation; model_override prints as None or Some(...) via append_option.
      std::string out = "Session(workspace_path='";
      append_utf8_lossy(s.workspace_path, out);
      out += "', coder_enabled=";
      out += lower(s.coder_enabled);
      out += ", model_override=";
      if (!append_option(s.model_override, out)) return nullptr;
      out.push_back(')');
      return new_text(out);
    });

// --- Functions ----------------------------------------------------------------------------------

constexpr Function kFunction{kModule};

// Delegates to acp::is_blank, so the test is the worker's own and not a plain length check.
constexpr auto kIsEmptyDiff =
    declare<Text>(kFunction, "is_empty_diff", kNone, {"diff"},
                  "True if `diff` is empty per the worker's definition.",
                  [](std::string_view diff) { return acp::is_blank(diff); });

// A failed capture raises RuntimeError "capture_diff: ..."; the empty str means git found no
// change. A signal handler that raises while git runs (Ctrl-C) ends the capture and propagates.
constexpr auto kCaptureDiff = declare<Path>(
    kFunction, "capture_diff", kNone, {"workspace"},
    "Capture `git diff --no-color` at `workspace`. Mirrors what the ACP\nworker does post-turn.",
    [](const std::string& workspace) -> PyObject* {
      // Three outcomes: an empty optional means a signal handler raised during git and its
      // exception is already set, so nullptr propagates it; a non-ok result is raised as its
      // error; otherwise the diff text is returned.
      auto captured = interruptible([&] { return git::capture_diff(real_os(), workspace); });
      if (!captured) return nullptr;
      if (!captured->ok()) return raise(captured->error());
      // The captured text is moved out and converted lossily, so an empty diff comes back as the
      // empty str.
      return to_python(LossyTextResult{std::move(*captured).value()});
    });

}  // namespace

// Getters are generated from acp::task_reply_rows with kJsonForms for the six listed names;
// empty_diff is exposed here although the constructor takes no such argument.
BoxedClass& declared_class(Kind<TaskReply>) {
  return boxed<TaskReply>(
      {.name = "zirm_agent._zirm_agent.acp_worker.TaskReply",
       .module = kModule,
       .constructor = constructed_by<kNewReply>(),
       .methods = method_table<kToJson, kFromJson>(),
       .getters = row_getters<TaskReply>(
           acp::task_reply_rows(), kJsonForms,
           {"model_id", "content", "diff", "empty_diff", "diff_applied", "emission_shape"}),
       .repr = &instance_slot<kReplyRepr>});
}

// Session gets only a constructor, three getters and a repr, with no methods and no setters, so
// its attributes are read-only.
BoxedClass& declared_class(Kind<AcpSession>) {
  return boxed<AcpSession>(
      {.name = "zirm_agent._zirm_agent.acp_worker.Session",
       .module = kModule,
       .constructor = constructed_by<kNewSession>(),
       .getters = getset_table<kWorkspacePath, kCoderEnabled, kModelOverride>(),
       .repr = &instance_slot<kSessionRepr>});
}

// AcpSession and TaskReply are added before the two functions; a negative result from either step
// makes the builder return -1.
int build_acp_worker_module(PyObject* parent) {
  return build_module(parent, "acp_worker", [](PyObject* module) {
    if (add_classes<AcpSession, TaskReply>(module) < 0) return -1;
    if (add_functions(module, method_table<kIsEmptyDiff, kCaptureDiff>()) < 0) return -1;
    return 0;
  });
}

}  // namespace zirm::py
