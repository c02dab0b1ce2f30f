#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 or 13. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

need_apt=0
for pkg in g++ cmake ninja-build b3sum libgtest-dev git; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt=1
done
# BLAKE3: Debian 13 ships the C library; Debian 12 only ships its C sources inside the Rust crate.
blake3_pkg=libblake3-dev
if ! apt-cache show libblake3-dev >/dev/null 2>&1; then
  blake3_pkg=librust-blake3-dev
fi
dpkg -s "$blake3_pkg" >/dev/null 2>&1 || need_apt=1

if [ "$need_apt" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if ! apt-cache show libblake3-dev >/dev/null 2>&1; then blake3_pkg=librust-blake3-dev; else blake3_pkg=libblake3-dev; fi
  $SUDO apt-get install -y -qq --no-install-recommends \
    g++ cmake ninja-build b3sum libgtest-dev git "$blake3_pkg" >/dev/null
fi

PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.8" "pytest>=7" "pytest-asyncio" \
  "dag-cbor" "multiformats" "blake3"
