#!/usr/bin/env bash
# Builds the libFuzzer target tests/fuzz/fuzz_features from the parser and
# feature-extractor sources, with clang's fuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer runtimes; installs clang 14 when missing.
# Output: $FUZZ_BUILD_DIR (default build-fuzz)/fuzz_features.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
OUT=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
CXX=clang++-14
CLANG_VERSION=1:14.0.6-12

if ! command -v "$CXX" >/dev/null 2>&1 || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  pkgs=(clang-14="$CLANG_VERSION" libclang-rt-14-dev="$CLANG_VERSION")
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pkgs[@]}" ||
    { $SUDO apt-get update && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pkgs[@]}"; }
fi

mkdir -p "$OUT/obj"
# Comparison tracing is left out: it slows the byte-counting loops about
# threefold, which turns legitimate heavy inputs into false timeouts, and
# the seeds already hold the format's magic values.
FLAGS=(-std=c++20 -O2 -g -fno-omit-frame-pointer -ffp-contract=off -Wall -Wextra
       -fsanitize=fuzzer,address,undefined -fno-sanitize-coverage=trace-cmp -fno-sanitize-recover=all
       -I"$ROOT/src")
SOURCES=("$ROOT"/src/pe/*.cpp "$ROOT"/src/features/*.cpp "$ROOT/tests/fuzz/fuzz_features.cpp")

# Compile in parallel; only what changed since its object was built.
pids=()
objs=()
for src in "${SOURCES[@]}"; do
  rel=${src#"$ROOT"/}
  obj="$OUT/obj/${rel//\//_}.o"
  objs+=("$obj")
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$ROOT/src" -name '*.h' -newer "$obj" -print -quit)" ]; then
    # The fuzzer runtime provides main; the objects only need the
    # instrumentation (fuzzer-no-link).
    "$CXX" "${FLAGS[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}" \
      -c "$src" -o "$obj" &
    pids+=($!)
  fi
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ $status -eq 0 ] || { echo "fuzz build: compilation failed" >&2; exit 1; }
"$CXX" "${FLAGS[@]}" "${objs[@]}" -o "$OUT/fuzz_features"
echo "$OUT/fuzz_features"
