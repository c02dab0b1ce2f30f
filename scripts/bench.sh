#!/usr/bin/env bash
# Builds and installs the extension, then runs the benchmarks under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
for b in bench/bench_*.py; do
  (cd bench && $PY "$(basename "$b")")
done
