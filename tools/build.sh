#!/usr/bin/env bash
# Installs what is missing, then builds. Usage: tools/build.sh [--sanitize]
#   default:     build/       (optimised)
#   --sanitize:  build-asan/  (AddressSanitizer + UndefinedBehaviorSanitizer)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/tools/setup.sh"
if [ "${1:-}" = "--sanitize" ]; then
  DIR="$ROOT/build-asan"; EXTRA=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON)
else
  DIR="$ROOT/build"; EXTRA=(-DCMAKE_BUILD_TYPE=Release)
fi
cmake -S "$ROOT" -B "$DIR" -G Ninja "${EXTRA[@]}" >/dev/null
cmake --build "$DIR" -j"$(nproc)"
