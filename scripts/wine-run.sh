#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's own prefix (never the
# user's ~/.wine). CTest uses it as the cross-compiling emulator.
# KELVANE_BUILD names the build folder; by default the one beside this script.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${KELVANE_BUILD:-$here/../build}"
export WINEPREFIX="${WINEPREFIX:-$(cd "$build" && pwd)/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
