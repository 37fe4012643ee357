#!/usr/bin/env bash
# Installs what the model pipeline needs beyond the project's own setup:
# the MinGW-w64 cross compilers and clang 14 with lld 14 for the generated
# programs, and a Python venv with the pinned training packages. Not used by
# CI. Idempotent.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WORK=${QV_CORPUS_WORK:-$ROOT/corpus-work}

# batch_extract is built against the project's own LightGBM under .deps/.
"$ROOT/tools/setup.sh"
APT_PKGS=(mingw-w64 gcc-mingw-w64 g++-mingw-w64 binutils-mingw-w64 python3-venv clang-14 lld-14)
"$ROOT/tools/apt-ensure.sh" "${APT_PKGS[@]}"
command -v npm >/dev/null || { echo "corpus setup: npm (Node.js) is needed for the npm packages" >&2; exit 1; }
# The packer is not installed either: bookworm ships none, so the fetch stage
# unpacks bullseye's upx-ucl (pinned by SHA-256) into the work folder.
if [ ! -x "$WORK/venv/bin/python" ]; then
  mkdir -p "$WORK"
  python3 -m venv "$WORK/venv"
fi
# Pinned versions already in place make this a quick no-op.
"$WORK/venv/bin/python" -m pip install -q -r "$ROOT/tools/requirements-train.txt"
