#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: a second run only
# checks and returns.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

APT_PKGS=(build-essential cmake ninja-build pkg-config libcurl4-openssl-dev
          zlib1g-dev libgtest-dev python3 python3-pip curl ca-certificates)
"$ROOT/tools/apt-ensure.sh" "${APT_PKGS[@]}"

# pytest drives the black-box tests; numpy serves the reference extractor.
if ! python3 -c 'import pytest, numpy' 2>/dev/null; then
  python3 -m pip install -q -r "$ROOT/tools/requirements-test.txt"
fi

# LightGBM: the shared library from the PyPI wheel, the C API headers from the
# source distribution of the same release. Nothing of it is committed.
LGBM_VERSION=4.6.0
LGBM_WHEEL=lightgbm-${LGBM_VERSION}-py3-none-manylinux_2_28_x86_64.whl
LGBM_WHEEL_SHA256=cb19b5afea55b5b61cbb2131095f50538bd608a00655f23ad5d25ae3e3bf1c8d
LGBM_SDIST=lightgbm-${LGBM_VERSION}.tar.gz
LGBM_SDIST_SHA256=cb1c59720eb569389c0ba74d14f52351b573af489f230032a1c9f314f8bab7fe
DEST="$ROOT/.deps/lightgbm-${LGBM_VERSION}"
if [ ! -f "$DEST/.complete" ]; then
  echo "setup: fetching LightGBM ${LGBM_VERSION}" >&2
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  python3 -m pip download -q --no-deps --only-binary=:all: --platform manylinux_2_28_x86_64 \
      --python-version 3.11 "lightgbm==${LGBM_VERSION}" -d "$tmp/whl"
  python3 -m pip download -q --no-deps --no-binary=:all: "lightgbm==${LGBM_VERSION}" -d "$tmp/sdist"
  echo "${LGBM_WHEEL_SHA256}  $tmp/whl/${LGBM_WHEEL}" | sha256sum -c --quiet
  echo "${LGBM_SDIST_SHA256}  $tmp/sdist/${LGBM_SDIST}" | sha256sum -c --quiet
  rm -rf "$DEST"; mkdir -p "$DEST/lib" "$DEST/include"
  python3 - "$tmp/whl/${LGBM_WHEEL}" "$DEST/lib" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    data = z.read("lightgbm/lib/lib_lightgbm.so")
open(sys.argv[2] + "/lib_lightgbm.so", "wb").write(data)
PY
  tar -xzf "$tmp/sdist/${LGBM_SDIST}" -C "$tmp" "lightgbm-${LGBM_VERSION}/include/LightGBM"
  cp -r "$tmp/lightgbm-${LGBM_VERSION}/include/LightGBM" "$DEST/include/"
  touch "$DEST/.complete"
fi
