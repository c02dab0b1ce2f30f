#!/usr/bin/env bash
# Builds and installs the extension, then runs the benchmarks under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
# The C++ benchmarks; bench_toml.py drives bench_toml, bench_config.py bench_config,
# bench_config_load.py bench_toml_peer, bench_inference.py bench_inference.
cmake -S . -B build/bench -G Ninja -DZIRM_BUILD_EXTENSION=OFF -DZIRM_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
$PY scripts/progress.py "build (benchmarks)" build/bench/build.log -- \
  cmake --build build/bench --target zirm_benches
# ZIRM_BENCH_BUILD_ONLY=1 (CI): build every benchmark and compile every Python one, time nothing,
# so that a benchmark cannot rot unseen.
if [ "${ZIRM_BENCH_BUILD_ONLY:-0}" = 1 ]; then
  $PY -c 'import sys; [compile(open(f).read(), f, "exec") for f in sys.argv[1:]]' bench/*.py
  echo "bench: every benchmark builds"
  exit 0
fi
$PY scripts/progress.py "build (extension)" build/bench.log -- \
  $PY -m pip install -v --disable-pip-version-check --no-build-isolation .
for b in bench/bench_*.py; do
  (cd bench && $PY "$(basename "$b")")
done

# The record store benchmark (C++), on the disk under build/ rather than a tmpfs.
build/bench/bench_store build/bench

# The records of one re-read page alone, to set beside bench_projection's re_read.
build/bench/bench_records

# Restoring journals of 100 and 1,000 composition rounds: the second should cost about ten times
# the first.
build/bench/bench_composition
