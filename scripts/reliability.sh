#!/usr/bin/env bash
# Builds and installs the extension, then runs the long versions of the reliability tests of
# tests/harness/test_restore.py, tests/tools/test_walks.py, tests/acp_worker/test_acp_capture.py and
# tests/eval/test_eval_hostile.py: the same tests CI runs, with bigger sizes.
#   crash:  ZIRM_CRASH_ROUNDS (default here 1000, CI 50) writers killed with SIGKILL at a random
#           moment while appending; each run must restore to a head the writer reported, or the next.
#   tamper: a journal of the conversation plus ZIRM_TAMPER_TURNS (default here 10, CI 0) whole
#           turns; every byte flipped, every file truncated at every length, every pair of files
#           swapped, and every such restore must be refused without a crash or a hang.
#   walks:  ZIRM_WALK_ROUNDS (default here 2000, CI 30) random workspaces of directory links (chains,
#           diamonds, cycles, links to files, dangling links, links leading out, absolute or
#           climbing), from the seed ZIRM_WALK_SEED (default here a random one, printed); every
#           call of search, scan_workspace_for_files and build_prompt, made twice, must find each
#           directory once under its first name, nothing outside, the same both times, and within
#           ZIRM_WALK_CALL_SECONDS (default here 2) seconds.
#   capture: ZIRM_CAPTURE_COMBINATIONS (default here 300, CI 3) hostile repositories, each with a
#           random mix of settings in the workspace and its submodule that would run a planted
#           command or point git outside the workspace; no command may run and no outside text
#           may show up in the captured diff.
#   hostile: ZIRM_HOSTILE_ROUNDS (default here 300, CI 6), from the seed ZIRM_HOSTILE_SEED (default
#           here a random one, printed): baselines whose .git names FIFOs, devices and other
#           repositories or plants hooks, checked by diff_applies; four times as many case
#           directories whose case.toml leads out to a secret or is a FIFO, a device, huge or
#           broken, loaded; twice as many case commands on each road of confinement that leave
#           children behind (setsid, double forks, daemons, TERM-deaf, stopped, holding the pipes).
#           Each must end in time, run nothing planted, quote no secret and leave nothing behind.
# Work files go to a temporary directory, removed when everything passed and kept for inspection
# otherwise. Exits non-zero if any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
export ZIRM_CRASH_ROUNDS=${ZIRM_CRASH_ROUNDS:-1000}
export ZIRM_TAMPER_TURNS=${ZIRM_TAMPER_TURNS:-10}
export ZIRM_WALK_ROUNDS=${ZIRM_WALK_ROUNDS:-2000}
export ZIRM_WALK_SEED=${ZIRM_WALK_SEED:-$RANDOM}
export ZIRM_WALK_CALL_SECONDS=${ZIRM_WALK_CALL_SECONDS:-2}
export ZIRM_CAPTURE_COMBINATIONS=${ZIRM_CAPTURE_COMBINATIONS:-300}
export ZIRM_HOSTILE_ROUNDS=${ZIRM_HOSTILE_ROUNDS:-300}
export ZIRM_HOSTILE_SEED=${ZIRM_HOSTILE_SEED:-$RANDOM}

# The build test.sh makes, so that the test-only programs (eval_probe) are there too.
$PY scripts/progress.py build build/tests/build.log -- \
  $PY -m pip install -v --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=build/tests --config-settings=cmake.define.ZIRM_BUILD_TESTS=ON .
export ZIRM_BUILD_DIR=$PWD/build/tests

work=$(mktemp -d "${TMPDIR:-/tmp}/zirm-reliability.XXXXXX")
failed=0

# The tamper journal is built by the test's own helper, so the size printed is the one tested.
journal_size=$(cd tests && PYTHONPATH=.:harness $PY - "$work/size" "$ZIRM_TAMPER_TURNS" <<'PY'
import pathlib, sys
from test_restore import small_journal
run_dir = pathlib.Path(sys.argv[1])
small_journal(run_dir, int(sys.argv[2]))
files = [p for p in run_dir.iterdir() if p.is_file()]
print(f"{len(files)} record files, {sum(p.stat().st_size for p in files)} bytes")
PY
)
rm -rf "$work/size"

run() {
  local name=$1 test=$2 what=$3 start rc
  echo "$name: $what"
  start=$EPOCHREALTIME
  rc=0
  (cd tests && $PY -m pytest -q -s -p no:cacheprovider --basetemp="$work/$name" "$test") \
    >"$work/$name.log" 2>&1 || rc=$?
  local took
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  if [ "$rc" = 0 ]; then
    echo "  passed in $took s"
    grep -h '^  summary: ' "$work/$name.log" || true
  else
    failed=1
    echo "  FAILED (pytest exit $rc) after $took s; its output:"
    sed 's/^/    /' "$work/$name.log"
  fi
}

run crash harness/test_restore.py::test_a_writer_killed_at_any_moment_loses_nothing_it_reported \
  "$ZIRM_CRASH_ROUNDS rounds of a writer appending in a loop, killed with SIGKILL at a random moment, then restored"
run tamper harness/test_restore.py::test_every_tampered_journal_is_refused_without_a_crash_or_a_hang \
  "journal of a conversation and then $ZIRM_TAMPER_TURNS turn(s) ($journal_size): each byte flipped, each file truncated at each length, each pair swapped"
run walks tools/test_walks.py::test_random_link_graphs \
  "$ZIRM_WALK_ROUNDS random workspaces of directory links (seed $ZIRM_WALK_SEED), each walked twice by search, scan and build_prompt"
run capture acp_worker/test_acp_capture.py::test_random_combinations_of_hostile_settings \
  "$ZIRM_CAPTURE_COMBINATIONS hostile repositories with random mixes of settings in the workspace and its submodule, captured"
run hostile eval/test_eval_hostile.py \
  "$ZIRM_HOSTILE_ROUNDS hostile baselines, case directories and escaping case commands (seed $ZIRM_HOSTILE_SEED), evaluated"

if [ "$failed" = 0 ]; then
  rm -rf "$work"
  echo "reliability: all passed"
else
  echo "reliability: FAILED; work files kept in $work"
  exit 1
fi
