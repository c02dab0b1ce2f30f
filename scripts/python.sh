# Sourced by the other scripts: sets PY to the interpreter the project is built and tested with.
#   - PYTHON, when it is set;
#   - else the checkout's own virtual environment .venv, which scripts/setup.sh makes when python3
#     refuses pip installs (Debian's own python3 is externally managed);
#   - else python3.
ZIRM_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
elif [ -x "$ZIRM_ROOT/.venv/bin/python" ]; then
  PY=$ZIRM_ROOT/.venv/bin/python
else
  PY=python3
fi
