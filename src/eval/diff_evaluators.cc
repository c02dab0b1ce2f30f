#include "eval/diff_evaluators.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <memory>

#include <utility>
#include <vector>

#include "acp/task_reply.h"
#include "common/text.h"
#include "common/utf8.h"
#include "eval/command_runner.h"
#include "eval/scratch_tree.h"
#include "git/git_command.h"

namespace zirm::eval {

namespace {

constexpr std::string_view kNonempty = "diff_nonempty";
constexpr std::string_view kApplies = "diff_applies";
constexpr std::string_view kFence = "```";

std::string lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(bytes, out);
  return out;
}

// The body of a fenced block: its lines without the opening fence line and without a closing
// fence line, each followed by a line feed.
std::string fenced_body(std::string_view block) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = block.size();
    std::string_view line = block.substr(at, end - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  if (!lines.empty()) lines.erase(lines.begin());
  if (!lines.empty() && trim_white_space(lines.back()) == kFence) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  out.push_back('\n');
  return out;
}

bool looks_like_diff(std::string_view s) {
  const bool old_file = s.starts_with("--- ") || s.find("\n--- ") != std::string_view::npos;
  const bool new_file = s.find("\n+++ ") != std::string_view::npos;
  const bool hunk =
      s.find("\n@@ ") != std::string_view::npos || s.find("@@ -") != std::string_view::npos;
  return old_file && new_file && hunk;
}

}  // namespace

EvalResult DiffNonemptyEvaluator::evaluate(const EvalContext& ctx) const {
  const acp::TaskReply& reply = ctx.reply;
  if (reply.empty_diff || acp::is_blank(reply.diff)) {
    return EvalResult::fail(kNonempty, "captured diff is empty (worker produced no edits)");
  }
  return EvalResult::pass(kNonempty, "captured " + u64_text(reply.diff.size()) + " bytes of diff");
}

ChosenDiff choose_diff(const acp::TaskReply& reply) {
  if (!reply.raw_emission) return {reply.diff, "captured diff"};
  const std::string& raw = *reply.raw_emission;
  std::string_view trimmed = raw;
  while (!trimmed.empty() && trimmed.front() == '\n') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
  std::string candidate = trimmed.starts_with(kFence) ? fenced_body(trimmed) : raw;
  const size_t lead = candidate.find_first_not_of("\r\n");
  candidate.erase(0, lead == std::string::npos ? candidate.size() : lead);
  if (!looks_like_diff(candidate)) return {reply.diff, "captured diff"};
  if (!candidate.ends_with('\n')) candidate.push_back('\n');
  return {std::move(candidate), "raw emission"};
}

EvalResult DiffAppliesEvaluator::evaluate(const EvalContext& ctx) const {
  const ChosenDiff chosen = choose_diff(ctx.reply);
  if (acp::is_blank(chosen.text)) return EvalResult::fail(kApplies, "no diff to apply");
  auto fail = [](std::string details) { return EvalResult::fail(kApplies, details); };

  ScratchDir scratch(os_);
  if (std::string why = scratch.create(); !why.empty()) return fail("tempdir: " + why);
  const std::string& copy = scratch.path();
  if (auto copied = copy_tree(os_, ctx.baseline, copy); !copied.ok()) {
    return fail("copy baseline: copy " + ctx.baseline + " -> " + copy + ": " + copied.error());
  }
  const std::string git_entry = copy + "/.git";
  struct stat st;
  if (os_.lstat(git_entry.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    (void)os_.unlink(git_entry.c_str());

  // git is looked up once; every run below is this command with its own arguments.
  auto prepared = git::git_command(os_, copy, {});
  if (!prepared.ok()) return fail("git init: " + prepared.error());
  process::Command git = std::move(prepared).value();
  git.env.push_back("GIT_ALLOW_PROTOCOL=");
  git.env.push_back("GIT_CEILING_DIRECTORIES=" + std::string(*parent_of(copy)));
  const size_t fixed_args = git.args.size();
  auto run_git = [&](std::vector<std::string> args, std::optional<std::string> input) {
    git.args.resize(fixed_args);
    git.args.insert(git.args.end(), std::make_move_iterator(args.begin()),
                    std::make_move_iterator(args.end()));
    git.input = std::move(input);
    return process::run_commands(os_, std::span(&git, 1), run_limits(os_, std::nullopt));
  };

  auto init = run_git({"init", "-q", "-b", "main"}, std::nullopt);
  if (!init.ok()) return fail("git init: " + os_error_text(init.error().error));
  if (!init.value()[0].succeeded())
    return fail("git init: git init failed: " + lossy(init.value()[0].err));

  auto listing = run_git({"config", "-z", "--get-regexp", "^filter\\."}, std::nullopt);
  if (!listing.ok()) return fail("git config: " + os_error_text(listing.error().error));
  const process::Exit& listed = listing.value()[0];
  // Status 1 is git config's answer for "no such key".
  if (!listed.succeeded() &&
      !(WIFEXITED(listed.wait_status) && WEXITSTATUS(listed.wait_status) == 1)) {
    return fail("git config failed: " + std::string(trim_white_space(lossy(listed.err))));
  }
  auto drivers = git::filter_driver_names(listed.out);
  if (!drivers.ok()) return fail(drivers.error());
  std::vector<std::string> args;
  for (const std::string& driver : drivers.value()) {
    for (const char* var : {".clean=", ".process="}) {
      args.push_back("-c");
      args.push_back("filter." + driver + var);
    }
  }
  for (const char* a : {"-c", "apply.whitespace=warn", "apply", "--check", "--ignore-space-change"})
    args.push_back(a);

  auto applied = run_git(std::move(args), chosen.text);
  if (!applied.ok()) {
    const process::RunError& e = applied.error();
    const std::string what =
        e.kind == process::RunFailure::Spawn ? "spawn git apply: " : "git apply wait: ";
    return fail(what + os_error_text(e.error));
  }
  const process::Exit& exit = applied.value()[0];
  if (exit.input_error != 0)
    return fail("write diff to git apply: " + os_error_text(exit.input_error));
  if (exit.succeeded())
    return EvalResult::pass(kApplies,
                            "git apply --check accepted the " + std::string(chosen.label));
  return fail("git apply --check rejected the " + std::string(chosen.label) + ": " +
              std::string(trim_white_space(lossy(exit.err))) +
              truncation_note(exit.out_truncated, exit.err_truncated));
}

EvaluatorHandle diff_nonempty_evaluator() {
  return std::make_shared<const DiffNonemptyEvaluator>();
}
EvaluatorHandle diff_applies_evaluator() {
  return std::make_shared<const DiffAppliesEvaluator>(real_os());
}

}  // namespace zirm::eval
