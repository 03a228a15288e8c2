#!/usr/bin/env bash
# Installs the terminal into a prefix, moves the prefix, and starts the moved
# terminal through its launcher against the stand-in servers: it must reach
# the quote server and the cloud service, name no path of the build folder,
# warn once about the missing Chinese fonts, and shut down cleanly on SIGTERM.
#   test_install.sh BUILD_DIR SOURCE_DIR
# The start against the stand-ins also serves the installed packages
# (test_package.sh):
#   test_install.sh --inside LAUNCHER CONFIG LOGS BUILD SOURCE WORK [USER]
# runs LAUNCHER (as USER, with a home of its own under WORK, outside a login
# session) with the quote port of the default configuration CONFIG, and
# expects the log files in LOGS (relative: under the user's home).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

if [ "${1:-}" = --inside ]; then
  # The part that runs with the fixed ports.
  launcher=$2 config=$3 logs=$4 build=$5 source_dir=$6 work=$7 user=${8:-}
  home=$work/home
  mkdir -p "$home"
  as_user=()
  if [ -n "$user" ]; then
    chmod 0755 "$work"
    chown -R "$user:" "$home"
    as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
  fi
  [ "${logs#/}" != "$logs" ] || logs=$home/$logs
  quote_port=$(sed -n 's/.*<Quote .*port="\([0-9]*\)".*/\1/p' "$config")
  cloud_port=$(grep -E '^QUORVEL_CLOUD_BASE_URL' "$build/CMakeCache.txt" | sed -E 's/.*:([0-9]+)\/?$/\1/')
  # The stand-in's own CA (the one installed with the program), with fresh server material.
  mkdir -p "$work/cloud-data"
  cp "$build/cloud-data/ca.pem" "$build/cloud-data/ca-key.pem" "$work/cloud-data/"
  "$build/bin/cloud-server" --port "$cloud_port" --data "$work/cloud-data" \
    --content "$source_dir/standins/cloud-server/demo" >"$work/cloud.out" 2>&1 &
  cloud=$!
  "$build/bin/quote-server" --port "$quote_port" >"$work/quote.out" 2>&1 &
  quote=$!
  trap 'kill $cloud $quote ${app:-} 2>/dev/null || true; wait' EXIT
  wait_for 20 grep -q '^https://' "$work/cloud.out" || fail "cloud stand-in: $(cat "$work/cloud.out")"
  wait_for 20 grep -qE '^[0-9]+$' "$work/quote.out" || fail "quote stand-in: $(cat "$work/quote.out")"

  # Fonts without Chinese: the warning must come, once.
  cat >"$work/fonts.conf" <<XML
<?xml version="1.0"?>
<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>$home/fontcache</cachedir></fontconfig>
XML
  mkdir -p "$work/outside"
  # As from a menu: no login session's XDG_RUNTIME_DIR, no XDG folders set.
  (cd "$work/outside" && exec "${as_user[@]}" env -u XDG_RUNTIME_DIR -u XDG_DATA_HOME -u XDG_STATE_HOME \
    -u XDG_CACHE_HOME HOME="$home" FONTCONFIG_FILE="$work/fonts.conf" QT_QPA_PLATFORM=offscreen \
    "$launcher") >"$work/terminal.out" 2>&1 &
  app=$!
  log() { cat "$logs"/*.log 2>/dev/null; }
  started() { log | grep -q 'start-up done, event loop running'; }
  wait_for 90 started || fail "the moved terminal did not start: $(tail -n 20 "$work/terminal.out")"
  grep -q 'GET /1.1/classes/channelConfig' "$work/cloud.out" || fail "the cloud was not reached: $(log)"
  grep -q ' 200$' "$work/cloud.out" || fail "no cloud request answered: $(cat "$work/cloud.out")"
  log | grep -q ' failed: ' && fail "a cloud request failed: $(log | grep ' failed: ')"
  [ "$(log | grep -c 'no Chinese-capable font found')" = 1 ] || fail "not one font warning: $(log)"

  kill -TERM "$app"
  status=0
  wait "$app" || status=$?
  app=
  [ "$status" = 0 ] || fail "exit code $status after SIGTERM"
  log | grep -q 'SIGTERM received, closing the main window' || fail "no signal line: $(log)"
  log | grep -q 'shut-down done, exit code 0' || fail "no shut-down line: $(log)"
  [ -f "$home/.local/share/quorvel/TradeConfig.xml" ] || fail "no TradeConfig.xml in the working folder"
  [ -f "$home/.local/share/quorvel/Resources/111.png" ] || fail "no Resources in the working folder"
  [ "$(stat -c %a "$home/.cache/quorvel/runtime")" = 700 ] || fail "no private runtime folder"
  ! grep -E '^(QStandardPaths|qt\.|Q[A-Za-z]+::)' "$work/terminal.out" || fail "Qt warned"
  ! grep -q '写日志文件失败' "$work/terminal.out" || fail "log lines were lost: $(cat "$work/terminal.out")"
  # The user's edited copy stays through the next start (whose program finds no display here).
  echo '<!-- edited -->' >>"$home/.local/share/quorvel/TradeConfig.xml"
  (cd "$work/outside" && exec "${as_user[@]}" env -u XDG_DATA_HOME HOME="$home" QT_QPA_PLATFORM=none "$launcher") \
    >/dev/null 2>&1 || true
  grep -q 'edited' "$home/.local/share/quorvel/TradeConfig.xml" || fail "the launcher overwrote the edited TradeConfig.xml"
  exit 0
fi

build=$(realpath "$1")
source_dir=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first" >"$work/install.out"
mv "$work/first" "$work/moved"
prefix=$work/moved
[ -x "$prefix/bin/quorvel" ] || fail "no launcher in $prefix/bin"
found=$(grep -rlF -e "$build" -e "$source_dir" "$prefix" || true)
[ -z "$found" ] || fail "installed files name the source or build folder: $found"
found=$(grep -rlF "$work/first" "$prefix" || true)
[ -z "$found" ] || fail "installed files name the install prefix: $found"
found=$(find "$prefix" -name "*-server" -o -name "*_test_*" -o -name "bench_*" -o -name "fuzz_*")
[ -z "$found" ] || fail "installed what is not the product: $found"
exe=$(find "$prefix" -name Quorvel -type f)
readelf -d "$exe" | grep -qE 'RUNPATH.*\[\$ORIGIN\]' || fail "RUNPATH: $(readelf -d "$exe" | grep -E 'RPATH|RUNPATH')"
chart=$(ldd "$exe" | sed -n 's/.*libchartell.so => \([^ ]*\).*/\1/p')
[ "$chart" = "$(dirname "$exe")/libchartell.so" ] || fail "chart library loaded from '$chart'"

in_private_network bash "$0" --inside "$prefix/bin/quorvel" "$prefix/etc/quorvel/TradeConfig.xml" \
  "$(dirname "$exe")/Logs" "$build" "$source_dir" "$work"
echo "install, move and start: passed"
