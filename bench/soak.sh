#!/usr/bin/env bash
# The soak: the host tool's checking session for a chosen time at a chosen
# buffer size, on a machine loaded by busy loops that this script starts and
# ends itself, run twice:
#   1. the session above the load: the soak prefix's Wine server and the host
#      process in the real-time class (SCHED_FIFO), as a time-critical audio
#      thread runs above ordinary work on Windows;
#   2. the load at equal priority: server, host and load all ordinary.
# For each it prints the halves handed to the host, the losses the host
# found, the losses the driver told, the breaks in the looped audio found and
# how many of them a message of the driver told, the round-trip changes and
# the worst switch interval; the host's whole report goes to build/soak/.
# Beside the session a native probe (bench/stall_probe.c, in the session's
# class) sleeps 1 ms at a time: the stalls it sees are the machine's own,
# which no priority inside it prevents (a virtual machine whose host takes
# its processors away).
#   soak.sh BUILD_DIR [SECONDS] [BUFFER]
# KELVANE_VMIX adds virtual-mixer settings to the loopback (e.g. capture=standard);
# SOAK_LOAD sets the number of busy loops: by default a quarter of the cores
# (at least one), a load the machine carries. With a busy loop on every core a
# virtual machine's host takes its processors away for ~100 ms at a time, and
# the soak then measures the machine, not the driver.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
seconds="${2:-600}"
buffer="${3:-256}"

host="$build/ship/kelvane-host.exe"
dll="$build/vmix/Kelvane-Pro-ASIO.dll"
for f in "$host" "$dll"; do
  if [ ! -f "$f" ]; then echo "soak: $f is missing; run 'make build' first" >&2; exit 1; fi
done
out="$build/soak"
mkdir -p "$out"
# A prefix of its own, so that the soak's server is not the tests' server.
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
vmix="loopback=0${KELVANE_VMIX:+,$KELVANE_VMIX}"
unset KELVANE_VMIX
server_priority=50   # the server answers every wait: above the host's threads
host_priority=40
cores="$(nproc)"
default_loops=$(( cores / 4 > 0 ? cores / 4 : 1 ))
loops="${SOAK_LOAD:-$default_loops}"
if [ -n "${SOAK_LOAD:-}" ]; then
  load_reason="as asked (LOAD=$loops)"
else
  load_reason="a quarter of the $cores cores, a load the machine carries (a busy loop on every core makes a virtual machine's host take its processors away; LOAD=N sets another)"
fi

load_pids=()
server_pid=""
start_load() {
  for _ in $(seq "$loops"); do
    sh -c 'while :; do :; done' &
    load_pids+=("$!")
  done
}
stop_load() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null; done
  load_pids=()
}
stop_server() {
  if [ -n "$server_pid" ]; then
    wineserver -k 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}
trap 'stop_load; stop_server' EXIT
trap 'exit 130' INT TERM

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "soak: creating the Wine prefix in $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi
win_dll="$(winepath -w "$dll" 2>/dev/null)"
probe=""
if command -v cc >/dev/null 2>&1 && cc -O2 -o "$out/stall_probe" "$here/stall_probe.c" 2>/dev/null; then
  probe="$out/stall_probe"
fi

# The server in the foreground of a background job, so that its process is
# known; `chrt` gives it the real-time class when asked for.
start_server() {
  local realtime="$1"
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  if [ "$realtime" = 1 ]; then
    chrt -f "$server_priority" wineserver -f -p &
  else
    wineserver -f -p &
  fi
  server_pid=$!
  sleep 1
  # Wine's system processes start with the first program, at ordinary
  # priority in both modes.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  # The server writes out what they changed in the registry within about
  # 30 s of its start, and answers no request while it writes (16-100 ms
  # here, more than a small buffer's period): a stall of Wine's, not the
  # driver's, waited out before the session.
  sleep "${SOAK_SETTLE:-31}"
}

value() {  # value LOG KEY: the text after KEY on the report's line
  sed -n "s/^  $2 *//p" "$1" | head -n 1
}

run_mode() {
  local name="$1" realtime="$2" log="$out/soak-$1.log"
  echo
  if [ "$realtime" = 1 ]; then
    echo "== Session above the load (Wine server SCHED_FIFO $server_priority, host SCHED_FIFO $host_priority)"
    if ! chrt -f "$host_priority" true 2>"$out/chrt-error"; then
      echo "   chrt failed: $(cat "$out/chrt-error"); the session runs at ordinary priority, like the load"
      realtime=0
    fi
  else
    echo "== Load at equal priority (Wine server, host and load all ordinary)"
  fi
  start_server "$realtime"
  echo "   Wine server: $(chrt -p "$server_pid" 2>&1 | head -n 1 | sed 's/.*: //')"
  start_load
  echo "   load: $loops busy loops at ordinary priority, $load_reason; running ${seconds} s at $buffer frames ..."
  # The host's own tone (997 Hz): a round frequency repeats within a looped
  # buffer's few turns, and output the device played again from a turn
  # before could then match what was due and split one loss into two breaks.
  local cmd=(wine "$host" run --dll "$win_dll" --seconds "$seconds" --buffer "$buffer" --list-breaks 1000)
  local status=0 probe_pid=""
  if [ -n "$probe" ]; then
    if [ "$realtime" = 1 ]; then
      chrt -f "$host_priority" "$probe" "$seconds" >"$out/probe-$name.txt" 2>&1 &
    else
      "$probe" "$seconds" >"$out/probe-$name.txt" 2>&1 &
    fi
    probe_pid=$!
  fi
  if [ "$realtime" = 1 ]; then
    KELVANE_VMIX="$vmix" chrt -f "$host_priority" "${cmd[@]}" >"$log" 2>&1 </dev/null || status=$?
  else
    KELVANE_VMIX="$vmix" "${cmd[@]}" >"$log" 2>&1 </dev/null || status=$?
  fi
  if [ -n "$probe_pid" ]; then wait "$probe_pid" 2>/dev/null; fi
  stop_load
  stop_server
  local interval worst
  interval="$(value "$log" "switch interval")"
  worst="${interval#*worst }"; worst="${worst%% (*}"
  printf '   %-22s %s\n' "halves" "$(value "$log" "buffer switches")"
  printf '   %-22s %s\n' "losses found" "$(value "$log" "losses found")"
  printf '   %-22s %s\n' "losses told by driver" "$(value "$log" "losses told")"
  printf '   %-22s %s\n' "device counter" "$(value "$log" "device counter")"
  printf '   %-22s %s\n' "looped audio" "$(value "$log" "looped audio")"
  local loop found toldloop
  loop="$(value "$log" "looped breaks")"   # "N found, M told by a message"
  found="${loop%% found*}"
  toldloop="${loop#*, }"; toldloop="${toldloop%% told*}"
  printf '   %-22s %s\n' "loop breaks found/told" "${loop:+$found / $toldloop}"
  printf '   %-22s %s\n' "round-trip changes" "$(value "$log" "round-trip changes")"
  printf '   %-22s %s\n' "worst switch interval" "$worst"
  if [ -n "$probe" ]; then
    printf '   %-22s %s\n' "machine stalls" "native probe: $(cat "$out/probe-$name.txt")"
  fi
  printf '   %-22s %s\n' "verdict" "$(value "$log" "verdict")"
  sed -n 's/^  could not judge: /   could not judge: /p' "$log"
  if [ "$status" -ne 0 ]; then
    echo "   the host tool ended with exit code $status; see $log"
  fi
  echo "   report: $log"
}

echo "Soak: ${seconds} s at $buffer frames per mode, $loops busy loops on $cores cores, KELVANE_VMIX=$vmix"
run_mode realtime 1
run_mode equal 0
