#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's own prefix (never the
# user's ~/.wine). CTest uses it as the cross-compiling emulator.
# KELVANE_BUILD names the build folder; by default the one beside this script.
# A 64-bit build's programs run with the 64-bit loader (wine64).
#   wine-run.sh PROGRAM ARGS...    wine-run.sh --loader (prints the loader)
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${KELVANE_BUILD:-$here/../build}"
export WINEPREFIX="${WINEPREFIX:-$(cd "$build" && pwd)/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
loader="${KELVANE_WINE:-}"
if [ -z "$loader" ]; then
  loader=wine
  if grep -qs '^KELVANE_TARGET_BITS:INTERNAL=64$' "$build/CMakeCache.txt"; then
    for candidate in wine64 /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64; do
      if command -v "$candidate" >/dev/null 2>&1; then loader="$(command -v "$candidate")"; break; fi
    done
  fi
fi
if [ "${1:-}" = "--loader" ]; then echo "$loader"; exit 0; fi
exec "$loader" "$@"
