#!/usr/bin/env bash
# Builds and installs the extension, then runs the C++ unit tests (ctest) and the Python tests.
# One build makes the extension and the unit tests, so the core is compiled once; it shows its
# progress, and its whole output goes to build/tests/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
JOBS=$(nproc 2>/dev/null || echo 2)
BUILD=build/tests

$PY scripts/progress.py build $BUILD/build.log -- \
  $PY -m pip install -v --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=$BUILD --config-settings=cmake.define.ZIRM_BUILD_TESTS=ON .
ctest --test-dir $BUILD --output-on-failure -j "$JOBS"

# The test-only programs the Python tests drive come from the same build.
export ZIRM_BUILD_DIR=$PWD/$BUILD
# Run from the tests directory so that the installed package, not the source tree, is imported.
cd tests && $PY -m pytest -q -p no:cacheprovider .
