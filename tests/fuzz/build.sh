#!/usr/bin/env bash
# Builds the libFuzzer targets with clang's fuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer runtimes; installs clang 14 when missing:
#   fuzz_features  the parser and the feature extractor
#   fuzz_model     the model-text check, then LightGBM's load and prediction
# Output: $FUZZ_BUILD_DIR (default build-fuzz)/fuzz_features and fuzz_model.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
OUT=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
CXX=clang++-14
CLANG_VERSION=1:14.0.6-12
# llvm-14 brings the symbolizer that turns a failure's stack into names.
"$ROOT/tools/apt-ensure.sh" clang-14="$CLANG_VERSION" llvm-14="$CLANG_VERSION"

# The runtimes come with Debian's libclang-rt-14-dev, which also depends on
# the 32-bit C library (at the exact version of the system's own: installing
# it can upgrade libc6). Where the package is not installed, its file is
# fetched, checked, and its 64-bit runtimes unpacked into a resource folder of
# our own under .deps/; nothing is installed into the system.
SYS_RES=/usr/lib/llvm-14/lib/clang/14.0.6
RES_FLAGS=()
if [ ! -f "$SYS_RES/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
  RES="$ROOT/.deps/clang-rt-14.0.6"
  RT_DEB=libclang-rt-14-dev_1%3a14.0.6-12_amd64.deb   # as apt names it
  RT_SHA256=180c4d27fdc912e2e5de21f383aff07d27e1745c34591a41e4d12ff70be54764
  if [ ! -f "$RES/.complete" ]; then
    echo "fuzz build: fetching clang 14's runtimes into .deps/" >&2
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    "$ROOT/tools/apt-ensure.sh" --download "$tmp" libclang-rt-14-dev="$CLANG_VERSION"
    echo "$RT_SHA256  $tmp/$RT_DEB" | sha256sum -c --quiet
    dpkg-deb -x "$tmp/$RT_DEB" "$tmp/x"
    rm -rf "$RES"; mkdir -p "$RES/lib/linux"
    cp "$tmp/x$SYS_RES"/lib/linux/*x86_64* "$RES/lib/linux/"
    cp -r "$tmp/x$SYS_RES/share" "$tmp/x$SYS_RES/include" "$RES/"
    # The compiler's own headers stay where clang-14 installed them.
    for h in "$SYS_RES"/include/*; do
      [ -e "$RES/include/${h##*/}" ] || ln -s "$h" "$RES/include/"
    done
    touch "$RES/.complete"
  fi
  RES_FLAGS=(-resource-dir="$RES")
fi

LGBM="$ROOT/.deps/lightgbm-4.6.0"
[ -f "$LGBM/.complete" ] || "$ROOT/tools/setup.sh"

mkdir -p "$OUT/obj"
# Comparison tracing is left out: it slows the byte-counting loops about
# threefold, which turns legitimate heavy inputs into false timeouts, and
# the seeds already hold the format's magic values.
FLAGS=(-std=c++20 -O2 -g -fno-omit-frame-pointer -ffp-contract=off -Wall -Wextra
       -fsanitize=fuzzer,address,undefined -fno-sanitize-coverage=trace-cmp -fno-sanitize-recover=all
       "${RES_FLAGS[@]}" -I"$ROOT/src" -isystem "$LGBM/include")

# build_target NAME SOURCE... [-- LINK ARGS...]: compiles in parallel only what
# changed since its object was built, then links NAME if anything did.
build_target() {
  local name=$1
  shift
  local sources=() link=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do sources+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; link=("$@"); }
  local pids=() objs=() src rel obj p status=0
  for src in "${sources[@]}"; do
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
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  [ $status -eq 0 ] || { echo "fuzz build: compilation of $name failed" >&2; exit 1; }
  # Linked again only when an object changed (each fuzzing run calls this).
  if [ ${#pids[@]} -gt 0 ] || [ ! -x "$OUT/$name" ]; then
    "$CXX" "${FLAGS[@]}" "${objs[@]}" "${link[@]}" -o "$OUT/$name"
  fi
  echo "$OUT/$name"
}

build_target fuzz_features "$ROOT"/src/pe/*.cpp "$ROOT"/src/features/*.cpp "$ROOT/tests/fuzz/fuzz_features.cpp"
build_target fuzz_model "$ROOT/src/app/model_text.cpp" "$ROOT/tests/fuzz/fuzz_model.cpp" \
  -- -L"$LGBM/lib" -l_lightgbm -Wl,-rpath,"$LGBM/lib"
