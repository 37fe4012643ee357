#!/usr/bin/env bash
# Installs what building and scanning need: Debian packages with apt-get, and
# LightGBM under .deps/. With --tests, also what the tests need: GoogleTest,
# and a Python virtual environment .deps/venv with the pinned test packages.
# Idempotent: a second run only checks and returns, downloading nothing.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS="$ROOT/.deps"
TESTS=0
case "${1:-}" in
  "") ;;
  --tests) TESTS=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

# python3 runs the build's model-asset step (standard library only); libgomp1
# is LightGBM's OpenMP runtime.
APT_PKGS=(build-essential cmake ninja-build pkg-config libcurl4-openssl-dev zlib1g-dev
          python3 libgomp1 curl ca-certificates)
[ $TESTS -eq 0 ] || APT_PKGS+=(libgtest-dev python3-venv)
"$ROOT/tools/apt-ensure.sh" "${APT_PKGS[@]}"

# LightGBM: the shared library from the PyPI wheel, the C API headers from the
# source distribution of the same release. Both archives are fetched as plain
# files and checked against these digests before anything is unpacked;
# nothing of them is built or run. Nothing of it is committed.
LGBM_VERSION=4.6.0
LGBM_WHEEL=lightgbm-${LGBM_VERSION}-py3-none-manylinux_2_28_x86_64.whl
LGBM_WHEEL_SHA256=cb19b5afea55b5b61cbb2131095f50538bd608a00655f23ad5d25ae3e3bf1c8d
LGBM_SDIST=lightgbm-${LGBM_VERSION}.tar.gz
LGBM_SDIST_SHA256=cb1c59720eb569389c0ba74d14f52351b573af489f230032a1c9f314f8bab7fe
DEST="$DEPS/lightgbm-${LGBM_VERSION}"
tmp=
trap '[ -z "$tmp" ] || rm -rf "$tmp"' EXIT
if [ ! -f "$DEST/.complete" ]; then
  echo "setup: fetching LightGBM ${LGBM_VERSION}" >&2
  tmp=$(mktemp -d)
  # The file addresses come from PyPI's index (its JSON form), by file name.
  curl -fsSL --retry 3 -H 'Accept: application/vnd.pypi.simple.v1+json' \
       https://pypi.org/simple/lightgbm/ -o "$tmp/index.json"
  for f in "$LGBM_WHEEL" "$LGBM_SDIST"; do
    url=$(python3 - "$tmp/index.json" "$f" <<'PY'
import json, sys
files = json.load(open(sys.argv[1]))["files"]
print(next(x["url"] for x in files if x["filename"] == sys.argv[2]))
PY
)
    curl -fsSL --retry 3 "$url" -o "$tmp/$f"
  done
  sha256sum -c --quiet <<SUMS
${LGBM_WHEEL_SHA256}  $tmp/${LGBM_WHEEL}
${LGBM_SDIST_SHA256}  $tmp/${LGBM_SDIST}
SUMS
  rm -rf "$DEST"; mkdir -p "$DEST/lib" "$DEST/include"
  python3 - "$tmp/${LGBM_WHEEL}" "$DEST/lib" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    data = z.read("lightgbm/lib/lib_lightgbm.so")
open(sys.argv[2] + "/lib_lightgbm.so", "wb").write(data)
PY
  tar -xzf "$tmp/${LGBM_SDIST}" -C "$tmp" "lightgbm-${LGBM_VERSION}/include/LightGBM"
  cp -r "$tmp/lightgbm-${LGBM_VERSION}/include/LightGBM" "$DEST/include/"
  touch "$DEST/.complete"
fi

[ $TESTS -eq 1 ] || exit 0

# Test tools: pytest drives the command-line tests, numpy serves the reference
# extractor. They live in their own virtual environment on Debian's Python,
# installed by exact version and digest (tools/requirements-test.txt). A stamp
# inside it records the Python and the requirements it was made from.
VENV="$DEPS/venv"
REQS="$ROOT/tools/requirements-test.txt"
stamp=$( /usr/bin/python3 -V; cat "$REQS" )
if [ "$stamp" != "$(cat "$VENV/.made-from" 2>/dev/null)" ]; then
  echo "setup: installing the test packages into .deps/venv" >&2
  rm -rf "$VENV"
  /usr/bin/python3 -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-input \
      --require-hashes --only-binary=:all: -r "$REQS"
  printf '%s\n' "$stamp" > "$VENV/.made-from"
fi
