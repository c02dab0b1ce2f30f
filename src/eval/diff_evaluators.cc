/*
 * Implements the two diff evaluators. diff_nonempty trusts the reply's empty flag and the blank
 * rule on its diff. diff_applies takes the text choose_diff picks, preferring a raw emission that
 * looks like a diff, unwrapped from a code fence, over the captured diff. It copies the baseline
 * into a scratch directory, runs git init there and then git apply --check with the text on
 * standard input, each git run going through run_child under one shared deadline, and its details
 * name the step that failed.
 */
#include "eval/diff_evaluators.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "acp/task_reply.h"
#include "common/text.h"
#include "common/utf8.h"
#include "eval/internal/command_runner.h"
#include "eval/internal/scratch_tree.h"
#include "git/git_command.h"
#include "tools/tools_error.h"

namespace zirm::eval {

namespace {

constexpr std::string_view kNonempty = "diff_nonempty";
constexpr std::string_view kApplies = "diff_applies";
constexpr std::string_view kFence = "```";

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
    // Only a line that ended with '\n' loses its '\r'; the last line keeps one.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  // The first line is the opening fence, such as "```diff", and is always dropped; a closing fence
  // still counts with spaces after it.
  if (!lines.empty()) lines.erase(lines.begin());
  if (!lines.empty() && trim_white_space(lines.back()) == kFence) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  // The body always ends with '\n', and a lone fence gives just "\n": "```diff\n--- a\n```" gives
  // "--- a\n".
  out.push_back('\n');
  return out;
}

// All three markers must appear: "--- " at the start or a line start, "+++ " at a line start, and
// "@@ " at a line start or "@@ -" anywhere; prose with "@@ -1" and "--- " but no "+++ " line is
// refused.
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
  // The empty_diff flag wins even over a nonblank diff; a pass counts every byte, padding
  // included.
  if (reply.empty_diff || acp::is_blank(reply.diff)) {
    return EvalResult::fail(kNonempty, "captured diff is empty (worker produced no edits)");
  }
  return EvalResult::pass(kNonempty, "captured " + u64_text(reply.diff.size()) + " bytes of diff");
}

ChosenDiff choose_diff(const acp::TaskReply& reply) {
  if (!reply.raw_emission) return {reply.diff, "captured diff"};
  const std::string& raw = *reply.raw_emission;
  // Line feeds at both ends are trimmed only to test for a fence; an unfenced emission is used
  // whole, trailing blank lines included.
  std::string_view trimmed = raw;
  while (!trimmed.empty() && trimmed.front() == '\n') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
  std::string candidate = trimmed.starts_with(kFence) ? fenced_body(trimmed) : raw;
  const size_t lead = candidate.find_first_not_of("\r\n");
  // Leading CR and LF go; if nothing else is left the candidate becomes empty and falls back.
  candidate.erase(0, lead == std::string::npos ? candidate.size() : lead);
  if (!looks_like_diff(candidate)) return {reply.diff, "captured diff"};
  if (!candidate.ends_with('\n')) candidate.push_back('\n');
  return {std::move(candidate), "raw emission"};
}

EvalResult DiffAppliesEvaluator::evaluate(const EvalContext& ctx) const {
  const ChosenDiff chosen = choose_diff(ctx.reply);
  // The blank text here may be the captured diff that a refused emission fell back to.
  if (acp::is_blank(chosen.text)) return EvalResult::fail(kApplies, "no diff to apply");
  auto fail = [](std::string details) { return EvalResult::fail(kApplies, details); };

  ScratchDir scratch(os_);
  if (std::string why = scratch.create(); !why.empty()) return fail("tempdir: " + why);
  const std::string& copy = scratch.path();
  if (auto copied = copy_tree(os_, ctx.baseline, copy); !copied.ok()) {
    return fail("copy baseline: copy " + tools::lossy_text(ctx.baseline) + " -> " +
                tools::lossy_text(copy) + ": " + copied.error().message);
  }

  // git is looked up once; every run below is this command with its own arguments, and all of
  // them share one deadline.
  auto prepared = git::git_command(os_, copy, {});
  if (!prepared.ok()) return fail("git init: " + prepared.error().message);
  process::Command git = std::move(prepared).value();
  // An empty protocol allow list, and a ceiling at the copy's parent so git looks for no
  // repository above the scratch directory.
  git.env.push_back("GIT_ALLOW_PROTOCOL=");
  git.env.push_back("GIT_CEILING_DIRECTORIES=" + std::string(*parent_of(copy)));
  // Each run_git cuts the arguments back to these prepared ones before adding its own.
  const size_t fixed_args = git.args.size();
  const uint64_t deadline = process::deadline_after(os_.now_ms(), kGitTimeoutMs);
  auto run_git = [&](std::vector<std::string> args, std::optional<std::string> input) {
    git.args.resize(fixed_args);
    git.args.insert(git.args.end(), std::make_move_iterator(args.begin()),
                    std::make_move_iterator(args.end()));
    git.input = std::move(input);
    // The remaining time is clamped at zero: with deadline 1000 and now 1200, min gives 1000 and
    // the limit is 0. git is passed as an lvalue, so run_child gets a copy.
    return run_child(os_, git, deadline - std::min(deadline, os_.now_ms()));
  };

  auto init = run_git({"init", "-q", "-b", "main"}, std::nullopt);
  // The text names the full kGitTimeoutMs even when less time remained.
  if (!init.ok()) return fail("git init: " + run_failure_text(init.error(), kGitTimeoutMs));
  if (!init.value().succeeded())
    return fail("git init: git init failed: " + tools::lossy_text(init.value().err));

  // The copy holds no .git, so the repository's settings are git init's own; the user's own
  // attributes file is not read either.
  auto applied = run_git({"-c", "core.attributesFile=/dev/null", "-c", "apply.whitespace=warn",
                          "apply", "--check", "--ignore-space-change"},
                         chosen.text);
  if (!applied.ok()) {
    const process::RunError& e = applied.error();
    const std::string what =
        e.kind == process::RunFailure::Spawn ? "spawn git apply: " : "git apply wait: ";
    return fail(what + run_failure_text(e, kGitTimeoutMs));
  }
  const process::Exit& exit = applied.value();
  // A failed write of the diff to git's input is reported before the exit status is looked at.
  if (exit.input_error != 0)
    return fail("write diff to git apply: " + os_error_text(exit.input_error));
  if (exit.succeeded())
    return EvalResult::pass(kApplies,
                            "git apply --check accepted the " + std::string(chosen.label));
  // git's stderr, trimmed, followed by the note for any stream cut at the cap.
  return fail("git apply --check rejected the " + std::string(chosen.label) + ": " +
              std::string(trim_white_space(tools::lossy_text(exit.err))) +
              truncation_note(exit.out_truncated, exit.err_truncated));
}

EvaluatorHandle diff_nonempty_evaluator(Os&) {
  return std::make_shared<const DiffNonemptyEvaluator>();
}
EvaluatorHandle diff_applies_evaluator(Os& os) {
  return std::make_shared<const DiffAppliesEvaluator>(os);
}

}  // namespace zirm::eval
