#!/usr/bin/env bash
# The one way the scripts touch Debian packages.
#   tools/apt-ensure.sh PKG[=VERSION]...
#       installs those of the packages that are missing (or at another version
#       than the one named), without recommended packages.
#   tools/apt-ensure.sh --download DIR PKG=VERSION
#       fetches the package file into DIR without installing it; apt checks it
#       against the archive's signed index.
# Uses sudo when not root; without sudo it says what to run as root, and stops.
set -euo pipefail

# need_root WHAT: how to run commands as root (sudo when not root), or, when
# there is no way, one line on what to run as root, and stop.
need_root() {
  if [ "$(id -u)" -eq 0 ]; then
    AS_ROOT=(env)
  elif command -v sudo >/dev/null 2>&1; then
    AS_ROOT=(sudo env)
  else
    echo "setup: not root and no sudo; as root, run: $1" >&2
    exit 1
  fi
}

if [ "${1:-}" = "--download" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --download DIR PKG=VERSION" >&2; exit 2; }
  dir=$2 pkg=$3
  # apt hands downloads to an unprivileged user, who cannot write to a root
  # caller's private folder; root downloads as itself.
  opts=(-qq); [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  (cd "$dir" && apt-get download "${opts[@]}" "$pkg" 2>/dev/null) && exit 0
  # Lists that are missing or older than the archive: refresh them once.
  need_root "apt-get update"
  "${AS_ROOT[@]}" apt-get update -qq
  (cd "$dir" && apt-get download "${opts[@]}" "$pkg")
  exit 0
fi

want=()
for pkg in "$@"; do
  name=${pkg%%=*}
  version=; [ "$name" = "$pkg" ] || version=${pkg#*=}
  got=$(dpkg-query -W -f='${Status}|${Version}' "$name" 2>/dev/null || true)
  if [ "${got%%|*}" != "install ok installed" ] || { [ -n "$version" ] && [ "${got#*|}" != "$version" ]; }; then
    want+=("$pkg")
  fi
done
[ ${#want[@]} -gt 0 ] || exit 0
need_root "apt-get update && apt-get install --no-install-recommends ${want[*]}"
echo "setup: installing ${want[*]}" >&2
"${AS_ROOT[@]}" apt-get update -qq
"${AS_ROOT[@]}" DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
