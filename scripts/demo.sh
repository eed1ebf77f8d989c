#!/usr/bin/env bash
# The demo: registers the virtual-mixer build of the driver in the build
# folder's Wine prefix and runs the host tool through the registry, as a
# recording program would, for about 5 s at 256 frames with a tone on the
# outputs, the mixer's loopback on and a recording in the build folder.
# A 64-bit build folder gives the same with the 64-bit driver and host tool,
# through the 64-bit registry view of its own (64-bit) prefix.
# Where registration is not available it loads the DLL directly, and where
# the driver finds no device it shows what the driver answers.
#   demo.sh BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"

if [ -z "${KELVANE_IN_XVFB:-}" ]; then
  exec "$here/wine-session.sh" "$build" "$0" "$build"
fi

host="$build/ship/kelvane-host.exe"
vmix_dll="$build/vmix/Kelvane-Pro-ASIO.dll"
recording="$build/demo-recording.wav"
for f in "$host" "$vmix_dll"; do
  if [ ! -f "$f" ]; then echo "demo: $f is missing; run 'make build' first" >&2; exit 1; fi
done
# wine-session.sh chose the loader for the build's bitness.
wine="${KELVANE_WINE:-wine}"
bits=32
grep -qs '^KELVANE_TARGET_BITS:INTERNAL=64$' "$build/CMakeCache.txt" && bits=64
win_dll="$(winepath -w "$vmix_dll" 2>/dev/null)"
win_recording="$(winepath -w "$recording" 2>/dev/null)"

# The virtual mixer loops its two outputs back onto inputs 0 and 1 with no
# delay of its own, so the round trip measured is the driver's path alone.
export KELVANE_VMIX="${KELVANE_VMIX:-loopback=0}"

echo "== The ${bits}-bit driver: registering its virtual-mixer build (${bits}-bit registry view)"
if "$wine" regsvr32 /s "$win_dll" >/dev/null 2>&1 && "$wine" "$host" list | grep -q "loads        yes"; then
  registered=1
  "$wine" "$host" list
else
  registered=0
  echo "demo: registration is not available yet; loading the DLL directly"
fi
source_args=()
[ "$registered" = 1 ] || source_args=(--dll "$win_dll")
# The prefix is the tests' too: the registration goes again at the end.
cleanup() { [ "$registered" = 1 ] && "$wine" regsvr32 /u /s "$win_dll" >/dev/null 2>&1; true; }
trap cleanup EXIT

echo
echo "== What the ${bits}-bit driver answers"
"$wine" "$host" info "${source_args[@]}"
info_status=$?
if [ "$info_status" -ne 0 ]; then
  echo
  echo "demo: the driver does not open a device yet (init failed); nothing to stream."
  exit 0
fi

echo
echo "== A 5-second ${bits}-bit host session at 256 frames, its tone on the outputs, loopback on"
output="$(mktemp)"
"$wine" "$host" run "${source_args[@]}" --seconds 5 --buffer 256 \
  --record "$win_recording" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo
  echo "demo: the session failed (exit code $status); see the messages above."
elif [ "$status" -eq 0 ]; then
  echo
  echo "Recording: $recording"
fi
rm -f "$output"
exit $status
