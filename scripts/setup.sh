#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 or 13. Safe to run again.
# When the interpreter refuses pip installs (Debian's own python3 is externally managed), the
# Python packages go into a virtual environment .venv in the checkout, which the other scripts use.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

. scripts/python.sh
# A .venv left half made (its python there but not its pip) is made again.
if [ -z "${PYTHON:-}" ] && [ "$PY" = "$ZIRM_ROOT/.venv/bin/python" ] \
    && ! "$PY" -m pip --version >/dev/null 2>&1; then
  rm -rf .venv
  PY=python3
fi

# The Debian packages the build, the tests and the benchmarks use; one per line.
packages=(
  g++ cmake ninja-build libgtest-dev git
  b3sum                               # the BLAKE3 oracle
  golang-github-burntsushi-toml-dev   # the toml-test corpus
  libsqlite3-dev                      # the data store
  sqlite3                             # the data store's benchmark peer
  libre2-dev pkg-config               # the file tools' regular expressions (and Abseil, through re2.pc)
  patch                               # the diff applier's oracle
  libutf8proc-dev                     # display widths of the evaluation tables
  clang libclang-rt-dev               # the fuzz harnesses (libFuzzer and the sanitizers)
  libcurl4-openssl-dev                # the inference backends' HTTP client
  zlib1g-dev                          # the inference tests' compressed bodies
  clang-format                        # CI's check that the C++ sources keep their format
  libtomlplusplus-dev                 # the TOML benchmark's peer parser
  strace                              # the agent-run benchmark's count of a restore's openat calls
)
need_apt=0
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt=1
done
# BLAKE3: Debian 13 ships the C library; Debian 12 only ships its C sources inside the Rust crate.
blake3_pkg=libblake3-dev
if ! apt-cache show libblake3-dev >/dev/null 2>&1; then
  blake3_pkg=librust-blake3-dev
fi
dpkg -s "$blake3_pkg" >/dev/null 2>&1 || need_apt=1
python_pkg=()
command -v "$PY" >/dev/null 2>&1 || python_pkg=(python3)

apt_updated=0
if [ "$need_apt" = 1 ] || [ "${#python_pkg[@]}" != 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  apt_updated=1
  if ! apt-cache show libblake3-dev >/dev/null 2>&1; then blake3_pkg=librust-blake3-dev; else blake3_pkg=libblake3-dev; fi
  $SUDO apt-get install -y -qq --no-install-recommends \
    "${packages[@]}" "$blake3_pkg" "${python_pkg[@]}" >/dev/null
fi
apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  if [ "$apt_updated" = 0 ]; then $SUDO apt-get update -qq; apt_updated=1; fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# Python's headers, for the extension.
if ! "$PY" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  apt_install python3-dev
fi

# cargo and rustc, which the evaluation's cargo evaluators run; a toolchain already on PATH (say,
# from rustup) is kept.
command -v cargo >/dev/null 2>&1 || apt_install cargo

# An interpreter outside any virtual environment that carries the EXTERNALLY-MANAGED marker
# refuses pip installs; so, in effect, does one without pip. Either gets the project's own .venv.
if ! "$PY" -c 'import os, sys, sysconfig
sys.exit(sys.prefix == sys.base_prefix and os.path.exists(
    os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' \
    || ! "$PY" -m pip --version >/dev/null 2>&1; then
  if [ -n "${PYTHON:-}" ]; then
    echo "setup: PYTHON=$PYTHON refuses pip installs; leave PYTHON unset to have a .venv made" \
      "for the project from python3, or point PYTHON at a virtual environment's python" >&2
    exit 1
  fi
  "$PY" -c 'import ensurepip' >/dev/null 2>&1 || apt_install python3-venv
  echo "setup: $(command -v "$PY") refuses pip installs; making the project's virtual environment .venv" >&2
  if ! "$PY" -m venv .venv || ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
    rm -rf .venv
    echo "setup: could not make .venv with $PY" >&2
    exit 1
  fi
  PY=$ZIRM_ROOT/.venv/bin/python
fi

# The project's .venv gets a current pip from the registry: the one a venv of Debian 12's python3
# starts with, 23.0.1, lacks options that newer ones have (-C among them). An interpreter of the
# user's own keeps its pip.
if [ "$PY" = "$ZIRM_ROOT/.venv/bin/python" ]; then
  "$PY" -m pip install -q --disable-pip-version-check "pip>=23.1"
fi

# The test packages are the project's `test` extra in pyproject.toml, read here without tomllib,
# which Python 3.10 lacks.
mapfile -t test_packages < <("$PY" -c 'import re
text = open("pyproject.toml").read()
print("\n".join(re.findall(r"\"([^\"]+)\"", re.search(r"^test = \[(.*?)\]", text, re.S | re.M)[1])))')
if [ "${#test_packages[@]}" = 0 ]; then echo "setup: pyproject.toml names no test extra" >&2; exit 1; fi
"$PY" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.8" "${test_packages[@]}"
# The peers of the inference call benchmarks (bench/ only; no test imports them).
"$PY" -m pip install -q --disable-pip-version-check "httpx" "aiohttp"
