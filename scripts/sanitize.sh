#!/usr/bin/env bash
# Runs the C++ unit tests (ctest) and the Python tests (pytest) under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run.
# One build in build/asan makes both the unit tests and the extension, with the core compiled once.
# The extension and the package's Python files are put together in build/asan-py, which goes first
# on PYTHONPATH, so the normally installed module is left as it was. pytest runs with the
# compiler's libasan preloaded, as the interpreter itself is not instrumented, and without leak
# checking, as CPython does not free everything at exit; the unit tests run with it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
JOBS=$(nproc 2>/dev/null || echo 2)
ROOT=$PWD

SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# _GLIBCXX_ASSERTIONS adds bounds checks to the standard containers' operator[] and the like.
FLAGS="-O1 -g $SAN -D_GLIBCXX_ASSERTIONS"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
start=$SECONDS
took() { echo "sanitize: $1 in $((SECONDS - start)) s"; start=$SECONDS; }

# The interpreter itself, not a launcher script (pyenv's shims are shell scripts).
PYX=$($PY -c 'import sys; print(sys.executable)')

cmake -S . -B build/asan -G Ninja -DZIRM_BUILD_TESTS=ON -DZIRM_BUILD_EXTENSION=ON \
  "-DPython_EXECUTABLE=$PYX" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS=$FLAGS" \
  "-DCMAKE_CXX_FLAGS=$FLAGS" "-DCMAKE_EXE_LINKER_FLAGS=$SAN" "-DCMAKE_MODULE_LINKER_FLAGS=$SAN" \
  >/dev/null
$PY scripts/progress.py build build/asan/build.log -- cmake --build build/asan -j "$JOBS"
rm -rf build/asan-py && mkdir -p build/asan-py
cp -r python/zirm_agent build/asan-py/
cmake --install build/asan --prefix build/asan-py >/dev/null
took "built"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$JOBS"
took "ctest passed"

LIBASAN=$(g++ -print-file-name=libasan.so)
export PYTHONPATH=$ROOT/build/asan-py
# The tests that a sanitizer cannot judge (see their reasons) look for this.
export ZIRM_SANITIZED=1
export ZIRM_BUILD_DIR=$ROOT/build/asan
# pytest captures file descriptor 2 while a test runs, and a report made in its own process would
# be lost with the capture when the process stops; so pytest captures sys.stdout/sys.stderr only,
# and sanitizer errors abort, so that pytest's faulthandler names the test that was running.
# ASan's reports also go to files, one per process, children of the tests included (their stderr
# is the tests' to read), and are shown at the end. (GCC's UBSan ignores log_path.)
LOGS=$ROOT/build/asan-logs
rm -rf "$LOGS" && mkdir -p "$LOGS"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$LOGS/asan
export UBSAN_OPTIONS=$UBSAN_OPTIONS:abort_on_error=1
module=$(cd tests && LD_PRELOAD=$LIBASAN "$PYX" -c 'import zirm_agent._zirm_agent as m; print(m.__file__)')
case "$module" in
  "$ROOT/build/asan-py/"*) ;;
  *) echo "sanitize: the instrumented module was not the one imported: $module" >&2; exit 1 ;;
esac
rc=0
(cd tests && LD_PRELOAD=$LIBASAN "$PYX" -m pytest -q --capture=sys -p no:cacheprovider .) || rc=$?
reports=$(find "$LOGS" -type f -size +0 | sort)
for f in $reports; do
  echo "=== $f"
  cat "$f"
done
if [ "$rc" != 0 ] || [ -n "$reports" ]; then
  echo "sanitize: pytest FAILED (exit $rc; $(echo "$reports" | grep -c . || true) ASan report" \
    "file(s) shown above) after $((SECONDS - start)) s" >&2
  exit 1
fi
took "pytest passed"
