#!/usr/bin/env bash
# Builds libFuzzer harnesses with ASan and UBSan and runs them on their seeds (fuzz/seeds/).
# ZIRM_FUZZ_TARGET chooses the harness (default cbor_canonical), or `all` for every one in turn:
#   cbor_canonical  the canonical DAG-CBOR check
#   json_read       the JSON reader and string writers
#   json_skip       skipping unknown members at any depth against skipping them by reading
#   toml            the TOML parser, its rendering and the configuration readers
#   config          the configuration document on both roads and its writer
#   unified_diff    the unified-diff reader and the fuzzy applier in scratch workspaces
#   csv             the streaming CSV reader, whole, in random chunks and byte by byte
#   task_reply      the ACP TaskReply wire form
#   emission        the coder's emission normaliser
#   inference_folds the inference stream folds, the reasoning splitter and the endpoint parser
#   eval_case       the evaluation case reader, and a case written back reading as the same case
#   search          search's line matcher against a plain line-by-line RE2 match
#   journal_records the typed readers of journal records that restoring a run uses, and their
#                   round trip
#
# Usage: scripts/fuzz.sh [SECONDS] [libFuzzer options...]
#   SECONDS (per harness) defaults to $ZIRM_FUZZ_SECONDS, else 600. The first half runs with
#   libFuzzer's length control, the second with -len_control=0, so that long inputs (the seeds
#   carry long runs of identical lines and long fields) get fuzzed too and slow paths show as
#   timeouts. Work files go to $ZIRM_FUZZ_OUT (default build/fuzz-<target>, but build/fuzz-cbor and
#   build/fuzz-json for the first two; `all` always uses the defaults); the corpus there grows
#   across runs, and failing inputs are written there as crash-*, timeout-*, leak-* or slow-unit-*.
#   The harnesses are built by CMake in build/fuzz-cmake, each linking the static libraries of the
#   folders of src/ it uses, compiled once with the sanitizers for every harness.
#   ZIRM_FUZZ_BUILD_ONLY=1: build the harnesses and stop (the CI's compile check).
#   ZIRM_FUZZ_EXTRA_SOURCES: further C++ sources to link into the harness (space separated).
#   ZIRM_FUZZ_JOBS: compilers at a time (default: the cores, at most 4).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-${ZIRM_FUZZ_SECONDS:-600}}
if [ $# -gt 0 ]; then shift; fi
TARGET=${ZIRM_FUZZ_TARGET:-cbor_canonical}
ALL_TARGETS="cbor_canonical json_read json_skip toml config unified_diff csv task_reply emission
  inference_folds eval_case search journal_records"

out_of() {
  case "$1" in
    cbor_canonical) echo "$ROOT/build/fuzz-cbor" ;;
    json_read) echo "$ROOT/build/fuzz-json" ;;
    *) echo "$ROOT/build/fuzz-$1" ;;
  esac
}

case " $(echo $ALL_TARGETS) all " in
  *" $TARGET "*) ;;
  *) echo "unknown fuzz target: $TARGET" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# clang, and the libFuzzer/sanitizer runtime that matches its major version.
if ! command -v clang++ >/dev/null 2>&1; then apt_install clang; fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/p.cc"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cc" -o "$probe/p" 2>/dev/null; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  apt_install "libclang-rt-${major}-dev"
fi

# BLAKE3's C sources, which CMake compiles with the sanitizers when it builds for fuzzing.
if ! ls -d /usr/share/cargo/registry/blake3-*/c >/dev/null 2>&1; then apt_install librust-blake3-dev; fi

SAN="-fsanitize=address,undefined -fno-sanitize-recover=all"
CFLAGS="-O1 -g -fno-omit-frame-pointer $SAN"
# Compilers at a time: the machine's cores, at most 4, unless told.
JOBS=${ZIRM_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ -z "${ZIRM_FUZZ_JOBS:-}" ] && [ "$JOBS" -gt 4 ]; then JOBS=4; fi
BUILD=$ROOT/build/fuzz-cmake

# Builds the harnesses `$@` (CMake targets fuzz_<name>) with clang, the sanitizers and libFuzzer's
# coverage, on the per-folder libraries.
build_harnesses() {
  local targets=() t
  for t in "$@"; do targets+=("fuzz_$t"); done
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$CFLAGS -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="$CFLAGS -fsanitize=fuzzer-no-link" \
    -DCMAKE_ASM_FLAGS="$CFLAGS" -DZIRM_FUZZ=ON -DZIRM_BUILD_EXTENSION=OFF \
    -DZIRM_FUZZ_EXTRA_SOURCES="$(echo ${ZIRM_FUZZ_EXTRA_SOURCES:-} | tr ' ' ';')" >/dev/null
  python3 "$ROOT/scripts/progress.py" build "$BUILD/build.log" -- \
    cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"
}

# Puts harness $1 into its work directory $2.
place_harness() {
  mkdir -p "$2"
  cp "$BUILD/fuzz_$1" "$2/fuzz_$1"
}

# Each harness's seeds are the files under fuzz/seeds/<name>/ and its dictionary is
# fuzz/dicts/<name>.dict; its libFuzzer limits are here: the longest input and the seconds an input
# may take. The seeds carry runs long enough that a slow path shows (thousands of identical lines,
# long lines and fields, deep nesting), hence the longer inputs of the newer harnesses.
limits_of() {
  case "$1" in
    cbor_canonical | json_read | toml | eval_case) echo "4096 10" ;;
    config) echo "8192 10" ;;
    *) echo "65536 5" ;;
  esac
}

# Gathers harness $1's seeds and dictionary into $OUT and sets OPTS. Two are completed from the
# system: the toml seeds with the toml-test corpus where Debian's package puts it, and the config
# dictionary with every key and spelling the configuration declares.
prepare_seeds() {
  local target=$1 dict="$OUT/$1.dict"
  cp "$ROOT/fuzz/seeds/$target/"* "$OUT/seeds/"
  cp "$ROOT/fuzz/dicts/$target.dict" "$dict"
  if [ "$target" = toml ]; then
    local corpus f
    corpus=$(find /usr/share/gocode -type d -path '*toml-test/tests' 2>/dev/null | head -n 1 || true)
    if [ -n "$corpus" ]; then
      find "$corpus" -name '*.toml' | while read -r f; do
        cp "$f" "$OUT/seeds/$(printf '%s' "$f" | md5sum | cut -c1-16)"
      done
    fi
  fi
  if [ "$target" = config ]; then
    grep -rohE --include='*.h' '"[A-Za-z_][A-Za-z0-9_.-]*"' "$ROOT/src/config" | sort -u >>"$dict"
  fi
  local limits
  read -r -a limits <<<"$(limits_of "$target")"
  OPTS=(-max_len="${limits[0]}" -timeout="${limits[1]}" -dict="$dict")
}

# Gathers the seeds of harness $1 into $OUT and runs it for $2 seconds: half with libFuzzer's
# length control, half without. Further arguments go to libFuzzer.
run_harness() {
  local target=$1 secs=$2
  shift 2
  mkdir -p "$OUT/seeds" "$OUT/corpus"
  prepare_seeds "$target"
  local first=$((secs / 2))
  local rest=$((secs - first))
  local args=(-print_final_stats=1 -rss_limit_mb=2048 "${OPTS[@]}" -artifact_prefix="$OUT/")
  echo "fuzzing $target for ${secs}s" >&2
  local status=0
  if [ "$first" -gt 0 ]; then
    "$OUT/fuzz_$target" -max_total_time="$first" "${args[@]}" "$@" "$OUT/corpus" "$OUT/seeds" || status=$?
  fi
  "$OUT/fuzz_$target" -max_total_time="$rest" -len_control=0 "${args[@]}" "$@" "$OUT/corpus" \
    "$OUT/seeds" || status=$?
  return "$status"
}

if [ "$TARGET" = all ]; then
  echo "building the harnesses in $BUILD" >&2
  # shellcheck disable=SC2086
  build_harnesses $ALL_TARGETS
  for t in $ALL_TARGETS; do place_harness "$t" "$(out_of "$t")"; done
  if [ "${ZIRM_FUZZ_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi
  failed=""
  for t in $ALL_TARGETS; do
    OUT=$(out_of "$t")
    run_harness "$t" "$SECS" "$@" || failed="$failed $t"
  done
  if [ -n "$failed" ]; then
    echo "fuzzing found failures in:$failed (inputs in their build/fuzz-* directories)" >&2
    exit 1
  fi
  exit 0
fi

OUT=${ZIRM_FUZZ_OUT:-$(out_of "$TARGET")}
echo "building the harness in $BUILD" >&2
build_harnesses "$TARGET"
place_harness "$TARGET" "$OUT"
if [ "${ZIRM_FUZZ_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi
run_harness "$TARGET" "$SECS" "$@"
