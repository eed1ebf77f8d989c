#!/usr/bin/env bash
# Runs a command inside one Xvfb display with one persistent wineserver for
# the project's prefix, so that every Windows program started by the command
# shares the server (fast starts) and can create windows.
#   wine-session.sh BUILD_DIR COMMAND...
# Each build folder has its own prefix, a 64-bit one (which runs 32-bit
# programs too, with the 32-bit registry view and system folder). A 64-bit
# build's programs start with the 64-bit loader, wine64.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(mkdir -p "$1" && cd "$1" && pwd)"; shift
export KELVANE_BUILD="$build"
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
KELVANE_WINE="$("$here/wine-run.sh" --loader)"
export KELVANE_WINE
export WINEDEBUG=-all
# Shortcuts made by an installer under test stay in the prefix: Wine's menu
# builder would copy them into the desktop's menus of the Linux user.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ -z "${KELVANE_IN_XVFB:-}" ]; then
  export KELVANE_IN_XVFB=1
  # Several sessions may start at once on a shared machine; starting the
  # search for a free display at a number derived from the build folder
  # keeps them from racing for the same one.
  first=$(( 100 + $(printf '%s' "$build" | cksum | cut -d' ' -f1) % 800 ))
  exec xvfb-run -a -n "$first" -s "-screen 0 1280x1024x24" "$0" "$build" "$@"
fi

# A prefix made without a display makes every later window fail, so the
# prefix is created here, inside the display.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-session: creating the Wine prefix in $WINEPREFIX"
  "$KELVANE_WINE" wineboot -i >/dev/null 2>&1 || true
  # The boot leaves its own short-lived server behind; a persistent one can
  # start only once it has gone.
  wineserver -w 2>/dev/null || true
  # No window manager runs on the display; Wine then waits two seconds
  # whenever it hides a window it manages, which would make every closing
  # dialog take longer than the driver waits for its panel thread.
  "$KELVANE_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi
wineserver -p
# The first program of a session starts Wine's system processes (services,
# device host, plug and play), which live until the server ends. Started
# here with no terminal attached, they hold no output pipe of a test runner
# open.
"$KELVANE_WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
status=0
"$@" || status=$?
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
exit $status
