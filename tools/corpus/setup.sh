#!/usr/bin/env bash
# Installs what the model pipeline needs beyond the project's own setup:
# the MinGW-w64 cross compilers for the generated programs, and a Python venv
# with the pinned training packages. Not used by CI. Idempotent.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WORK=${QV_CORPUS_WORK:-$ROOT/corpus-work}

APT_PKGS=(mingw-w64 gcc-mingw-w64 g++-mingw-w64 binutils-mingw-w64 python3-venv)
"$ROOT/tools/apt-ensure.sh" "${APT_PKGS[@]}"
command -v npm >/dev/null || { echo "corpus setup: npm (Node.js) is needed for the npm packages" >&2; exit 1; }
# No packer is installed: Debian bookworm ships no UPX package, so the
# generator imitates packed files itself (see the *-packed families).
if [ ! -x "$WORK/venv/bin/python" ]; then
  mkdir -p "$WORK"
  python3 -m venv "$WORK/venv"
fi
# Pinned versions already in place make this a quick no-op.
"$WORK/venv/bin/python" -m pip install -q -r "$ROOT/tools/requirements-train.txt"
