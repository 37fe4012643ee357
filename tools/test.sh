#!/usr/bin/env bash
# Builds and runs the whole test suite twice: the optimised build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build (less the slow tests:
# real 30-second server timers, many model loads), then short fuzzing runs of
# the parser and feature extractor and of model loading. Installs
# what is missing first; the command-line tests run on the Python of
# .deps/venv, which holds the pinned test packages.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
status=0
run_suite() {
  local dir=$1 label=$2
  shift 2
  echo "=== $label: unit tests ==="
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" || status=1
  echo "=== $label: command-line tests ==="
  QUORVANE_BIN="$dir/quorvane" "$ROOT/.deps/venv/bin/python" -m pytest -q -p no:cacheprovider "$@" tests/cli || status=1
}
"$ROOT/tools/setup.sh" --tests
"$ROOT/tools/build.sh"
run_suite "$ROOT/build" "release"
"$ROOT/tools/build.sh" --sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$ROOT/build-asan" "sanitizers" -m "not slow"
echo "=== fuzzing the parser and feature extractor for ${QV_FUZZ_SECONDS:-60} s ==="
"$ROOT/tests/fuzz/run.sh" "${QV_FUZZ_SECONDS:-60}" || status=1
echo "=== fuzzing model loading for ${QV_FUZZ_SECONDS:-60} s ==="
"$ROOT/tests/fuzz/run.sh" --model "${QV_FUZZ_SECONDS:-60}" || status=1
exit $status
