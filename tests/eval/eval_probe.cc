// Test tool for the evaluators' child processes, driven by tests/eval/test_eval_probe.py: runs a
// command as output_matches runs it, or checks a diff as diff_applies does, and prints one JSON
// object on standard output.
//
//   eval_probe run [--timeout MS] -- PROGRAM [ARG]...
//     {"stdout": ..., "stderr": ..., "exit_code": N | null, "timed_out": bool,
//      "stdout_truncated": bool, "stderr_truncated": bool, "elapsed_ms": N}
//     (in the working directory of the tool)
//   eval_probe diff-applies BASELINE DIFF_FILE
//     {"passed": bool, "details": ...}
//
// With --repeat N first (for bench/bench_eval_run.py), the work is done N times and the object of
// the last run gains "total_ns", the monotonic time all N took. With --brief after it, `run` gives
// the byte counts of the two streams ("stdout_bytes", "stderr_bytes") instead of their texts, so
// that printing them does not weigh on a timing of the whole process.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/os.h"
#include "eval/diff_evaluators.h"
#include "eval/internal/command_runner.h"
#include "json/json.h"

namespace {

using namespace zirm;

int usage() {
  std::fputs(
      "usage: eval_probe [--repeat N] [--brief] run [--timeout MS] -- PROGRAM [ARG]... | "
      "diff-applies BASELINE DIFF_FILE\n",
      stderr);
  return 2;
}

void print(const json::Object& o) {
  const std::string text = json::to_text(json::Value(o));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

int repeat = 1;
bool brief = false;

void add_total(json::Object& o, uint64_t start_ns) {
  if (repeat > 1) o.emplace("total_ns", json::Value(now_ns() - start_ns));
}

int run(int argc, char** argv) {
  eval::RunRequest request;
  int i = 2;
  if (i + 1 < argc && std::strcmp(argv[i], "--timeout") == 0) {
    request.timeout_ms = std::strtoull(argv[i + 1], nullptr, 10);
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0) return usage();
  for (++i; i < argc; ++i) request.args.emplace_back(argv[i]);
  request.cwd = ".";
  Os& os = real_os();
  const uint64_t start_ns = now_ns();
  eval::RunOutcome out;
  uint64_t elapsed = 0;
  for (int n = 0; n < repeat; ++n) {
    const uint64_t start = os.now_ms();
    out = eval::run_output_command(os, request);
    elapsed = os.now_ms() - start;
  }
  json::Object o;
  if (brief) {
    o.emplace("stdout_bytes", json::Value(static_cast<uint64_t>(out.stdout_text.size())));
    o.emplace("stderr_bytes", json::Value(static_cast<uint64_t>(out.stderr_text.size())));
  } else {
    o.emplace("stdout", json::Value(out.stdout_text));
    o.emplace("stderr", json::Value(out.stderr_text));
  }
  o.emplace("exit_code",
            out.exit_code ? json::Value(static_cast<int64_t>(*out.exit_code)) : json::Value());
  o.emplace("timed_out", json::Value(out.timed_out));
  o.emplace("stdout_truncated", json::Value(out.stdout_truncated));
  o.emplace("stderr_truncated", json::Value(out.stderr_truncated));
  o.emplace("elapsed_ms", json::Value(elapsed));
  add_total(o, start_ns);
  print(o);
  return 0;
}

int diff_applies(int argc, char** argv) {
  if (argc != 4) return usage();
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream diff;
  diff << in.rdbuf();
  eval::EvalContext ctx;
  ctx.baseline = argv[2];
  ctx.reply.model_id = "probe";
  ctx.reply.diff = diff.str();
  const uint64_t start_ns = now_ns();
  eval::EvalResult r;
  for (int n = 0; n < repeat; ++n) r = eval::DiffAppliesEvaluator(real_os()).evaluate(ctx);
  json::Object o;
  o.emplace("passed", json::Value(r.passed));
  o.emplace("details", json::Value(r.details));
  add_total(o, start_ns);
  print(o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "--repeat") == 0) {
    repeat = std::atoi(argv[2]);
    if (repeat < 1) return usage();
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  if (argc > 1 && std::strcmp(argv[1], "--brief") == 0) {
    brief = true;
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "run") == 0) return run(argc, argv);
  if (std::strcmp(argv[1], "diff-applies") == 0) return diff_applies(argc, argv);
  return usage();
}
