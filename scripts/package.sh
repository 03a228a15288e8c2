#!/usr/bin/env bash
# Builds the Debian packages quorvel, libkivquoteapi1 and libkivquoteapi-dev,
# with their -dbgsym packages, with dpkg-buildpackage from a copy of this tree,
# into build-deb/ (or DIR), and names them.
#   scripts/package.sh [--out DIR]
# The terminal in them talks to the cloud service and trusts the CA of the
# build folder build/ (made there when missing): the stand-in that
# scripts/run.sh starts. For another cloud service, name it and its CA:
#   QUORVEL_CLOUD_BASE_URL=https://host:port QUORVEL_CLOUD_CA_FILE= scripts/package.sh
# (empty: the system's CA store), or QUORVEL_INSTALL_CLOUD_CA=/path/ca.pem to
# install that CA certificate with the terminal.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-deb
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: scripts/package.sh [--out DIR]" >&2; exit 2 ;;
  esac
done
cd "$root"
bash scripts/setup.sh >/dev/null

if [ -z "${QUORVEL_INSTALL_CLOUD_CA+set}" ] && [ -z "${QUORVEL_CLOUD_CA_FILE+set}" ]; then
  echo "package: the terminal will trust the cloud stand-in's CA of build/ (that of scripts/run.sh)"
  source scripts/configure.sh
  configure_build "$root/build"
  cmake --build "$root/build" --target cloud_ca -j "$(nproc)" >/dev/null
  QUORVEL_INSTALL_CLOUD_CA=$root/build/cloud-data/ca.pem
  QUORVEL_CLOUD_BASE_URL=$(sed -n 's/^QUORVEL_CLOUD_BASE_URL:[A-Z]*=//p' "$root/build/CMakeCache.txt")
  export QUORVEL_INSTALL_CLOUD_CA QUORVEL_CLOUD_BASE_URL
fi
if [ -n "${QUORVEL_INSTALL_CLOUD_CA:-}" ]; then
  QUORVEL_INSTALL_CLOUD_CA=$(realpath -m "$QUORVEL_INSTALL_CLOUD_CA")
  [ -f "$QUORVEL_INSTALL_CLOUD_CA" ] || { echo "package: no CA certificate at $QUORVEL_INSTALL_CLOUD_CA" >&2; exit 1; }
fi

# dpkg-buildpackage writes the packages beside the source folder it builds.
rm -rf "$out"
mkdir -p "$out/source"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$out/source" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude=./screenshots -cf - . | tar -C "$out/source" -xf -
fi
(cd "$out/source" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; echo "package: the build failed; see $out/build.log" >&2; exit 1; }
rm -rf "$out/source"
echo "package: the packages are in $out:"
(cd "$out" && ls -1 ./*.deb | sed 's|^\./|  |')
