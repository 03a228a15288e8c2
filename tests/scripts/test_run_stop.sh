#!/usr/bin/env bash
# scripts/run.sh, run from a build of its own, with no display: a second run
# of a build folder in use stops before it writes anything there, and one
# whose port is taken says so and stops; Ctrl-C (SIGINT to its process
# group), SIGTERM and SIGHUP each end everything it started (the terminal
# after its clean shut-down, the virtual display, both servers) and leave
# nothing in the temporary folder.
#   test_run_stop.sh BUILD_DIR SOURCE_DIR [CASE...]
# CASE is second, taken, INT, TERM or HUP; without one, all five run side by side,
# each with a build folder, a network and a /tmp of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

if [ "${1:-}" = --inside ]; then
  # With the fixed ports: RUN_BUILD SOURCE WORK CASE...
  run_build=$2 source_dir=$3 work=$4
  shift 4
  cases=" $* "
  unset DISPLAY
  export TMPDIR=$work/tmp
  mkdir -p "$TMPDIR"
  # As from a terminal: a process group of its own, and Ctrl-C not ignored
  # (a shell without job control starts its background commands ignoring it).
  run() {
    python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp("bash", ["bash"] + sys.argv[1:])' \
      "$source_dir/scripts/run.sh" --no-build --build "$run_build" >"$work/run.out" 2>&1 &
  }
  cloud_port=$(grep -E '^QUORVEL_CLOUD_BASE_URL' "$run_build/CMakeCache.txt" | sed -E 's/.*:([0-9]+)\/?$/\1/')

  # refused_while PYTHON ARG: run.sh while a Python program (given ARG) holds
  # what another run would; the run must end with 1.
  refused_while() {
    python3 -c "import fcntl,socket,sys,time
$1
print('ready', flush=True); time.sleep(120)" "$2" >"$work/blocker.out" &
    local blocker=$! status=0
    wait_for 10 grep -q ready "$work/blocker.out" || fail "could not take $2"
    run
    wait $! || status=$?
    kill "$blocker"
    wait "$blocker" 2>/dev/null || true
    [ "$status" = 1 ] || fail "run.sh ended with $status: $(cat "$work/run.out")"
  }

  # The build folder in use by another run, which has an SMS code to show.
  if [[ $cases == *" second "* ]]; then
    mkdir -p "$run_build/servers"
    echo "SMS code for 13800000000: 123456" >"$run_build/servers/cloud-server.out"
    : >"$run_build/servers/run.lock"
    # Names, sizes and times: the programs' link counts change with the runs beside this one.
    listing() { find "$run_build" -maxdepth 2 -printf '%p %s %T@\n' | sort; }
    before=$(listing)
    refused_while 'f=open(sys.argv[1],"a"); fcntl.flock(f,fcntl.LOCK_EX)' "$run_build/servers/run.lock"
    grep -q "another run of $run_build is going" "$work/run.out" || fail "no word of the other run: $(cat "$work/run.out")"
    [ "$(cat "$run_build/servers/cloud-server.out")" = "SMS code for 13800000000: 123456" ] ||
      fail "the second run wrote over the first one's SMS codes"
    [ "$before" = "$(listing)" ] ||
      fail "the second run changed the build folder"
    echo "second run: refused, $(grep -m1 'another run' "$work/run.out")"
  fi

  # The cloud port taken, as by a run of another build folder.
  if [[ $cases == *" taken "* ]]; then
    refused_while 's=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen()' "$cloud_port"
    grep -q 'already in use' "$work/run.out" || fail "no word of the taken port: $(cat "$work/run.out")"
    grep -q 'another run is going' "$work/run.out" || fail "no hint at the other run: $(cat "$work/run.out")"
    echo "taken port: refused, $(grep -m1 'already in use' "$work/run.out")"
  fi

  logs=$run_build/bin/Logs
  for how in INT TERM HUP; do
    [[ $cases == *" $how "* ]] || continue
    rm -rf "$logs"
    run
    pid=$!
    started() { grep -qs 'start-up done, event loop running' "$logs"/*.log; }
    wait_for 90 started || fail "$how: the terminal did not start: $(cat "$work/run.out")"
    display=$(cat "$run_build/servers/display")
    grep -qF "on display :$display; a screenshot of it: DISPLAY=:$display import -window root" "$work/run.out" ||
      fail "$how: the display is not named: $(cat "$work/run.out")"
    # Everything it starts is its own child.
    pids=$(ps -o pid= --ppid "$pid" | xargs | tr ' ' ',')
    started=$(ps -o comm= -p "$pids" | sort -u | tr '\n' ' ')
    for name in Quorvel Xvfb cloud-server quote-server; do
      [[ " $started" == *" $name "* ]] || fail "$how: $name is not running: $started"
    done
    if [ "$how" = INT ]; then kill -INT -- "-$pid"; else kill "-$how" "$pid"; fi
    status=0
    wait "$pid" || status=$?
    expected=$((128 + $(kill -l "$how")))
    [ "$status" = "$expected" ] || fail "$how: run.sh ended with $status, not $expected: $(cat "$work/run.out")"
    wait_for 10 bash -c "! ps -p '$pid,$pids' >/dev/null" || fail "$how: left running: $(ps -p "$pids")"
    grep -q 'shut-down done, exit code 0' "$logs"/*.log || fail "$how: no clean shut-down: $(cat "$logs"/*.log)"
    [ -z "$(ls -A "$TMPDIR")" ] || fail "$how: left in the temporary folder: $(ls -A "$TMPDIR")"
    for left in "/tmp/.X$display-lock" "/tmp/.X11-unix/X$display"; do
      [ ! -e "$left" ] || fail "$how: left $left"
    done
    echo "SIG$how: run.sh ended with $status, and all it started: $started"
  done
  exit 0
fi

build=$(realpath "$1")
source_dir=$(realpath "$2")
shift 2
if [ $# -eq 0 ]; then
  # Every case side by side, each a run of this script with folders of its own.
  pids=()
  for case in second taken INT TERM HUP; do
    bash "$0" "$build" "$source_dir" "$case" &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  exit "$status"
fi
# A build folder of the run's own (its servers' logs, its TradeConfig.xml,
# the terminal's Logs beside a linked program), sharing the built programs.
work=$(mktemp -d "$PWD/run-stop.XXXXXX")
trap 'rm -rf "$work"' EXIT
run_build=$work/build
mkdir -p "$run_build/bin" "$run_build/cloud-data"
grep -E '^QUORVEL_CLOUD_BASE_URL' "$build/CMakeCache.txt" >"$run_build/CMakeCache.txt"
cp "$build/cloud-data/ca.pem" "$build/cloud-data/ca-key.pem" "$run_build/cloud-data/"
for file in Quorvel cloud-server quote-server; do
  ln "$build/bin/$file" "$run_build/bin/$file" 2>/dev/null || cp "$build/bin/$file" "$run_build/bin/$file"
done
for file in "$build"/bin/*.so "$build"/bin/*.pem; do
  ln -s "$file" "$run_build/bin/"
done
ln -s "$build/bin/Resources" "$run_build/bin/Resources"
mkdir -p "$work/standins/cloud-server"
ln -s "$source_dir/standins/cloud-server/demo" "$work/standins/cloud-server/demo"

# Each run in a network and a /tmp of its own where allowed, so that the
# fixed ports and the X displays of runs side by side never meet; otherwise
# one run at a time on the machine's own.
# Folders of the run that lie under /tmp (a checkout there) stay in reach
# of the private /tmp through binds of the machine's.
under_tmp=$(printf '%s\n' "$source_dir" "$build" "$work" | sed -n 's#^/tmp/\([^/]*\).*#\1#p' | sort -u | xargs)
if unshare -rnm true 2>/dev/null; then
  unshare -rnm bash -c 'ip link set lo up && mount --bind /tmp /mnt && mount -t tmpfs tmpfs /tmp &&
    for d in $1; do mkdir "/tmp/$d" && mount --bind "/mnt/$d" "/tmp/$d" || exit 1; done && shift && exec "$@"' \
    bash "$under_tmp" bash "$0" --inside "$run_build" "$source_dir" "$work" "$@"
else
  flock /tmp/quorvel-fixed-ports.lock bash "$0" --inside "$run_build" "$source_dir" "$work" "$@"
fi
echo "run.sh stops ($*): passed"
