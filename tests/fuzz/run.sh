#!/usr/bin/env bash
# Fuzzes one target for SECONDS seconds: by default the parser and feature
# extractor, with --model the loading of a model (text check, LightGBM's load,
# prediction).
# Usage: tests/fuzz/run.sh [--model] SECONDS [extra libFuzzer arguments]
# Seeds: crafted images (make_seeds.py), tests/fuzz/regress/, and
# ../shared/corpus and ../shared/corpus-odd when present; for --model, the
# embedded model and small models (make_model_seeds.py) and
# tests/fuzz/regress-model/. Exits non-zero on any crash, leak, sanitizer
# report, failed check of the target, timeout (over 1 s for one input) or
# memory blow-up; the failing input is kept under $FUZZ_BUILD_DIR/artifacts/.
set -euo pipefail
TARGET=features
if [ "${1:-}" = "--model" ]; then
  TARGET=model
  shift
fi
[ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]] || {
  echo "usage: $0 [--model] SECONDS [libFuzzer args...]" >&2
  exit 2
}
SECONDS_TO_RUN=$1
shift
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
"$ROOT/tests/fuzz/build.sh" >/dev/null

ARTIFACTS="$FUZZ_BUILD_DIR/artifacts"
if [ "$TARGET" = features ]; then
  SEEDS="$FUZZ_BUILD_DIR/seeds"
  WORK="$FUZZ_BUILD_DIR/corpus"   # grows across runs; new inputs land here
  mkdir -p "$SEEDS" "$WORK" "$ARTIFACTS"
  python3 "$ROOT/tests/fuzz/make_seeds.py" "$SEEDS"
  # regress/ holds inputs that once failed (crashed, or ran too long); they
  # run first on every call.
  dirs=("$WORK" "$SEEDS" "$ROOT/tests/fuzz/regress")
  for d in "$ROOT/../shared/corpus" "$ROOT/../shared/corpus-odd"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  # Inputs, seeds included, are cut to 128 KiB: the instrumented build runs
  # tens of times slower than the optimised one, and larger inputs add time
  # per run rather than new paths.
  MAX_LEN=131072
else
  SEEDS="$FUZZ_BUILD_DIR/seeds-model"
  WORK="$FUZZ_BUILD_DIR/corpus-model"
  mkdir -p "$SEEDS" "$WORK" "$ARTIFACTS"
  python3 "$ROOT/tests/fuzz/make_model_seeds.py" "$SEEDS"
  dirs=("$WORK" "$SEEDS")
  [ -d "$ROOT/tests/fuzz/regress-model" ] && dirs+=("$ROOT/tests/fuzz/regress-model")
  # Room for the embedded model's whole text (about 1.1 MB).
  MAX_LEN=2097152
fi

# Leaks are checked under AddressSanitizer (on by default).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Debian names only the versioned symbolizer on the PATH.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-14/bin/llvm-symbolizer}
FUZZER="$FUZZ_BUILD_DIR/fuzz_$TARGET"

# The timeout is wall-clock time, so a loaded machine can stall one input
# past it. A timeout counts only when its input, run again on its own, is
# still too slow; otherwise fuzzing resumes for the time that is left.
deadline=$(( $(date +%s) + SECONDS_TO_RUN ))
while :; do
  left=$(( deadline - $(date +%s) ))
  [ "$left" -ge 1 ] || left=1
  stamp=$(mktemp)
  set +e
  "$FUZZER" -max_total_time="$left" -timeout=1 -rss_limit_mb=2048 -max_len="$MAX_LEN" \
    -print_final_stats=1 -artifact_prefix="$ARTIFACTS/" "$@" "${dirs[@]}"
  status=$?
  set -e
  [ $status -eq 0 ] && { rm -f "$stamp"; exit 0; }
  artifact=$(find "$ARTIFACTS" -maxdepth 1 -name 'timeout-*' -newer "$stamp" -print -quit)
  rm -f "$stamp"
  if [ -z "$artifact" ]; then
    echo "fuzz: failure (exit $status); inputs in $ARTIFACTS" >&2
    exit $status
  fi
  if ! "$FUZZER" -timeout=1 -runs=3 "$artifact" >/dev/null 2>&1; then
    echo "fuzz: $artifact takes over 1 s on its own" >&2
    exit $status
  fi
  mkdir -p "$ARTIFACTS/transient"
  mv "$artifact" "$ARTIFACTS/transient/"
  echo "fuzz: transient timeout (the input runs in time on its own); continuing" >&2
  [ $(( deadline - $(date +%s) )) -ge 5 ] || exit 0
done
