#!/usr/bin/env bash
# Builds and installs the extension, then runs examples/journal_demo.py: records one conversation
# turn in a journal directory, replays the request byte for byte and checks every record file
# against its identifier. The build shows its progress; its whole output goes to build/demo.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python.sh
$PY scripts/progress.py build build/demo.log -- \
  $PY -m pip install -v --disable-pip-version-check --no-build-isolation .
$PY examples/journal_demo.py
