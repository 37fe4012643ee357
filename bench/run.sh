#!/usr/bin/env bash
# Benchmarks of the whole system (not part of the test command).
#   bench/run.sh            micro-benchmarks, Solo throughput against sha256sum,
#                           many small files, start-up, Cascade concurrency,
#                           peak memory of a Server-only run behind a held reply
# Data: real PE files from ../shared/corpus and, when present, the model
# pipeline's downloaded corpus (corpus-work/), copied into a scratch folder.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
"$ROOT/tools/setup.sh"
"$ROOT/tools/apt-ensure.sh" libbenchmark-dev hyperfine time
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON -DQUORVANE_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
BIN="$ROOT/build-bench/quorvane"
WORK=${QV_BENCH_DIR:-/tmp/quorvane-bench}
SHARED="$ROOT/../shared/corpus"

# The micro-benchmarks' real file: a multi-megabyte DLL of the model
# pipeline's corpus when there is one (QV_BENCH_FILE overrides it).
if [ -z "${QV_BENCH_FILE:-}" ] && [ -d "$ROOT/corpus-work" ]; then
  big=$(find "$ROOT/corpus-work" -type f \( -iname '*.dll' -o -iname '*.pyd' \) -size +2M -size -50M \
        -printf '%s %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2-)
  [ -n "$big" ] && export QV_BENCH_FILE="$big"
fi
echo "== micro-benchmarks (${QV_BENCH_FILE:-largest file of ../shared/corpus}) =="
./build-bench/bench/micro_bench --benchmark_min_time=0.2

# Real PE files as the source of both data sets.
mapfile -t SRC < <( { find "$SHARED" -type f 2>/dev/null; find "$ROOT/corpus-work" -type f \
    \( -iname '*.dll' -o -iname '*.pyd' -o -iname '*.exe' -o -iname '*.node' \) 2>/dev/null; } |
    while read -r f; do head -c2 "$f" 2>/dev/null | grep -q MZ && echo "$f"; done)
[ ${#SRC[@]} -gt 0 ] || { echo "bench: no PE files found" >&2; exit 1; }

rm -rf "$WORK"; mkdir -p "$WORK/large" "$WORK/small"
total=0; i=0
while [ $total -lt $((200 * 1024 * 1024)) ]; do
  for f in "${SRC[@]}"; do
    s=$(stat -c %s "$f"); [ "$s" -ge 1048576 ] || continue
    cp "$f" "$WORK/large/$i-$(basename "$f")"; total=$((total + s)); i=$((i + 1))
    [ $total -ge $((200 * 1024 * 1024)) ] && break
  done
  [ $i -gt 0 ] || { echo "bench: no PE file of 1 MiB or more" >&2; exit 1; }
done
n=0
while [ $n -lt 3000 ]; do
  for f in "${SRC[@]}"; do
    s=$(stat -c %s "$f"); [ "$s" -lt 102400 ] || continue
    cp "$f" "$WORK/small/$n-$(basename "$f")"; n=$((n + 1)); [ $n -ge 3000 ] && break
  done
done
MB=$(du -sm --apparent-size "$WORK/large" | cut -f1)
NL=$(ls "$WORK/large" | wc -l)
echo "== Solo scan of $NL large PE files ($MB MB) against sha256sum =="
cat "$WORK"/large/* > /dev/null   # warm the page cache
hyperfine -i -w 1 -r 5 --export-json "$WORK/large.json" \
  "$BIN --solo -q $WORK/large" "sha256sum $WORK/large/*"
python3 - "$WORK/large.json" "$MB" "$NL" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
q, s = r[0]["mean"], r[1]["mean"]
mb, n = float(sys.argv[2]), int(sys.argv[3])
print(f"quorvane {q:.3f} s, sha256sum {s:.3f} s, ratio {q/s:.2f}x; {mb/q:.1f} MB/s, {n/q:.1f} files/s")
PY
largest=$(stat -c %s "$WORK"/large/* | sort -n | tail -1)
/usr/bin/time -f "peak RSS %M KiB (largest file $largest bytes)" \
  "$BIN" --solo -q "$WORK/large" >/dev/null

echo "== start-up: one small file with the embedded model =="
smalls=("$WORK"/small/*)
hyperfine -i -w 2 -r 10 --export-json "$WORK/start.json" "$BIN --solo -q ${smalls[0]}"
echo "== $n small PE files (< 100 KB) =="
hyperfine -i -w 1 -r 3 --export-json "$WORK/small.json" "$BIN --solo -q $WORK/small"
python3 - "$WORK/start.json" "$WORK/small.json" "$n" <<'PY'
import json, sys
st = json.load(open(sys.argv[1]))["results"][0]["mean"]
sm = json.load(open(sys.argv[2]))["results"][0]["mean"]
n = int(sys.argv[3])
print(f"start-up {st*1000:.0f} ms; {n} small files in {sm:.3f} s: {n/(sm-st):.0f} files/s after start-up")
PY

if [ -f bench/cascade_bench.py ]; then
  echo "== Cascade against a local server answering after 50 ms =="
  python3 bench/cascade_bench.py "$BIN"
fi

echo "== Server-only, 3,000 small files, -c 8: peak memory with the first reply held 28 s =="
python3 bench/memory_bench.py "$BIN"
