#!/usr/bin/env bash
# Builds and installs the extension, then runs the C++ unit tests (ctest) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
JOBS=$(nproc 2>/dev/null || echo 2)

$PY -m pip install -q --disable-pip-version-check --no-build-isolation .

cmake -S . -B build/unit -G Ninja -DZIRM_BUILD_TESTS=ON -DZIRM_BUILD_EXTENSION=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/unit -j "$JOBS"
ctest --test-dir build/unit --output-on-failure -j "$JOBS"

# Run from the tests directory so that the installed package, not the source tree, is imported.
cd tests && $PY -m pytest -q -p no:cacheprovider .
