#!/usr/bin/env bash
# Builds the embedded model from scratch, reproducibly:
#   corpus (fetch pinned packages + generate programs) -> file list ->
#   feature matrix (batch_extract) -> training -> assets/model_compressed.bin
#   and docs/model-report.md.
#
# Usage: tools/make_model.sh [--from STAGE]
#   STAGE: setup (default), fetch, generate, list, extract, train
#   After a change to the feature extractor, `tools/make_model.sh --from extract`
#   rebuilds the matrix from the corpus already on disk and retrains.
# Environment: QV_CORPUS_WORK (default <repo>/corpus-work, git-ignored),
#   QV_TOOLS_BUILD (default <repo>/build-model), QV_JOBS (default nproc).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${QV_CORPUS_WORK:-$ROOT/corpus-work}
BUILD=${QV_TOOLS_BUILD:-$ROOT/build-model}
JOBS=${QV_JOBS:-$(nproc)}
export QV_CORPUS_WORK="$WORK"

STAGES=(setup fetch generate list extract train)
FROM=setup
if [ "${1:-}" = "--from" ]; then
  FROM=${2:?"--from needs a stage: ${STAGES[*]}"}
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--from $(IFS='|'; echo "${STAGES[*]}")]" >&2
  exit 2
fi
start=-1
for i in "${!STAGES[@]}"; do [ "${STAGES[$i]}" = "$FROM" ] && start=$i; done
if [ "$start" -lt 0 ]; then
  echo "make_model: unknown stage '$FROM' (one of: ${STAGES[*]})" >&2
  exit 2
fi

mkdir -p "$WORK"
# The report lists how long each stage of this run took.
STAGE_TIMES="$WORK/stage-times.tsv"
: > "$STAGE_TIMES"
run_stage() {
  local i=$1; shift
  [ "$i" -lt "$start" ] && return 0
  local t0=$SECONDS
  echo "== ${STAGES[$i]}" >&2
  "$@"
  echo "== ${STAGES[$i]}: $((SECONDS - t0)) s" >&2
  printf '%s\t%d\n' "${STAGES[$i]}" "$((SECONDS - t0))" >> "$STAGE_TIMES"
}

build_and_extract() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target batch_extract
  "$BUILD/tools/batch_extract" -j "$JOBS" "$WORK/filelist.tsv" "$WORK/matrix.f32" "$WORK/index.tsv"
}

run_stage 0 "$ROOT/tools/corpus/setup.sh"
run_stage 1 python3 "$ROOT/tools/corpus/fetch_packages.py" "$WORK"
run_stage 2 python3 "$ROOT/tools/corpus/generate.py" "$WORK" -j "$JOBS"
run_stage 3 python3 "$ROOT/tools/corpus/make_list.py" "$WORK"
run_stage 4 build_and_extract
run_stage 5 "$WORK/venv/bin/python" "$ROOT/tools/train_model.py" \
  --matrix "$WORK/matrix.f32" --index "$WORK/index.tsv" --manifest "$WORK/gen-manifest.tsv" \
  --model-out "$WORK/model.txt" --stage-times "$STAGE_TIMES" \
  --asset "$ROOT/assets/model_compressed.bin" --report "$ROOT/docs/model-report.md"
