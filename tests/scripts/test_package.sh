#!/usr/bin/env bash
# The Debian packages as a Debian user gets them: their contents (laid out as
# the FHS says, stripped, hardened, naming no folder of the build machine,
# no private key), lintian without error or warning, then installed with apt,
# a caller built against the installed library, the installed terminal
# started by an ordinary user against the stand-in servers, and a purge that
# leaves nothing behind. Needs root (apt) and the packages of
# scripts/package.sh, built for the stand-in CA of BUILD_DIR.
#   test_package.sh DEB_DIR BUILD_DIR SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
debs=$(realpath "$1")
build=$(realpath "$2")
source_dir=$(realpath "$3")
[ "$(id -u)" = 0 ] || fail "installs packages: run it as root"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
names=(quorvel libkivquoteapi1 libkivquoteapi-dev)
files=()
for name in "${names[@]}"; do
  file=$(find "$debs" -maxdepth 1 -name "${name}_*.deb")
  [ -f "$file" ] || fail "no package $name in $debs"
  files+=("$file")
done
for name in quorvel libkivquoteapi1; do
  [ -n "$(find "$debs" -maxdepth 1 -name "${name}-dbgsym_*.deb")" ] || fail "no package $name-dbgsym"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package.XXXXXX")
purge() { apt-get purge -y -qq "${names[@]}" >"$work/purge.out" 2>&1; }
trap 'purge || true; rm -rf "$work"' EXIT

# Contents.
for i in 0 1 2; do dpkg-deb -x "${files[$i]}" "$work/${names[$i]}"; done
q=$work/quorvel lib=usr/lib/$triplet
for path in usr/bin/quorvel "$lib/quorvel/Quorvel" "$lib/quorvel/libchartell.so" "$lib/quorvel/cloud-ca.pem" \
  usr/share/quorvel/Resources/111.png etc/quorvel/TradeConfig.xml usr/share/applications/quorvel.desktop \
  usr/share/icons/hicolor/128x128/apps/quorvel.png usr/share/man/man1/quorvel.1.gz; do
  [ -e "$q/$path" ] || fail "quorvel lacks /$path"
done
[ -L "$work/libkivquoteapi1/$lib/libKivQuoteAPI.so.1" ] || fail "libkivquoteapi1 lacks the library"
for path in usr/include/KivQuoteAPI/IKivQuoteAPI.h "$lib/libKivQuoteAPI.so" "$lib/pkgconfig/KivQuoteAPI.pc" \
  "$lib/cmake/KivQuoteAPI/KivQuoteAPIConfig.cmake"; do
  [ -e "$work/libkivquoteapi-dev/$path" ] || [ -L "$work/libkivquoteapi-dev/$path" ] || fail "libkivquoteapi-dev lacks /$path"
done
found=$(find "$work"/*/usr/lib -name '*.png' -o -name '*.gif' -o -name '*.ico')
[ -z "$found" ] || fail "pictures under /usr/lib: $found"
found=$(grep -rlF -e "$source_dir" -e "$build" "$work" || true)
[ -z "$found" ] || fail "files name a folder of the build machine: $found"
found=$(grep -rl 'PRIVATE KEY' "$work" || true)
[ -z "$found" ] || fail "a private key is packaged: $found"
cmp -s "$q/$lib/quorvel/cloud-ca.pem" "$build/cloud-data/ca.pem" || fail "the packaged CA is not that of $build"
grep -qx 'Exec=quorvel' "$q/usr/share/applications/quorvel.desktop" || fail "the menu entry does not run quorvel"
for binary in "$q/$lib/quorvel/Quorvel" "$q/$lib/quorvel/libchartell.so" "$work/libkivquoteapi1/$lib/libKivQuoteAPI.so.1"; do
  ! readelf -S "$binary" | grep '\.debug_info' >/dev/null || fail "not stripped: $binary"
  readelf -d "$binary" | grep 'BIND_NOW' >/dev/null || fail "not bound at load time: $binary"
done
nm -D "$q/$lib/quorvel/Quorvel" | grep '__[a-z]*_chk@' >/dev/null || fail "no fortified function in the program"

# Its caches go with the work folder, not into the temporary folder.
mkdir "$work/lintian-tmp"
TMPDIR=$work/lintian-tmp lintian --fail-on error,warning "${files[@]}" >"$work/lintian.out" 2>&1 ||
  fail "lintian: $(cat "$work/lintian.out")"

# Installed with apt, as a user would, after any earlier installation.
purge || true
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${files[@]}" >"$work/install.out" 2>&1 ||
  fail "apt: $(tail -n 20 "$work/install.out")"
bash "$source_dir/tests/kivquoteapi/package_test.sh" --installed /usr
# An ordinary user: Logs/ beside the program cannot be written, so the logs go
# to the user's state folder.
# The user reaches its home under the scratch folder.
chmod 0755 "$work"
mkdir "$work/run"
in_private_network bash "$here/test_install.sh" --inside /usr/bin/quorvel /etc/quorvel/TradeConfig.xml \
  .local/state/quorvel/Logs "$build" "$source_dir" "$work/run" nobody
grep -q "writing the log files to $work/run/home/.local/state/quorvel/Logs/ instead" "$work/run/terminal.out" ||
  fail "no line names the log folder: $(cat "$work/run/terminal.out")"

purge || fail "purge: $(cat "$work/purge.out")"
for name in "${names[@]}"; do
  ! dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -qv 'not-installed' || fail "$name is still known to dpkg"
done
for path in /usr/bin/quorvel "/$lib/quorvel" /usr/share/quorvel /etc/quorvel /usr/include/KivQuoteAPI \
  "/$lib/cmake/KivQuoteAPI" "/$lib/pkgconfig/KivQuoteAPI.pc" "/$lib/libKivQuoteAPI.so.1" \
  /usr/share/applications/quorvel.desktop /usr/share/man/man1/quorvel.1.gz /usr/share/doc/quorvel; do
  [ ! -e "$path" ] || fail "left behind after the purge: $path"
done
echo "packages: contents, lintian, install, start, purge: passed"
