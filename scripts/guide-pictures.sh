#!/usr/bin/env bash
# The control panel's pictures for the user guide, captured from its real
# window by the panel test into the build folder (panel.bmp and friends),
# and the guide and installer made again with them. Does nothing when every
# picture is there and newer than what the panel is made of.
#   guide-pictures.sh BUILD_DIR [JOBS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$1" jobs="${2:-4}"
pictures=(panel.bmp panel-streaming.bmp)

stale=""
for picture in "${pictures[@]}"; do
  if [ ! -f "$build/$picture" ]; then
    stale="$picture is missing"
    break
  fi
  for input in "$root"/resources/* "$root"/panel/*; do
    if [ "$input" -nt "$build/$picture" ]; then
      stale="$picture is older than ${input#"$root"/}"
      break 2
    fi
  done
done
[ -z "$stale" ] && exit 0

echo "guide-pictures: $stale; capturing the control panel with its test"
cmake --build "$build" -j "$jobs" --target test_panel -- --no-print-directory >/dev/null
"$here/wine-session.sh" "$build" ctest --test-dir "$build" -R '^test_panel$' --output-on-failure
for picture in "${pictures[@]}"; do
  if [ ! -f "$build/$picture" ]; then
    echo "guide-pictures: the panel test wrote no $build/$picture" >&2
    exit 1
  fi
done
cmake --build "$build" -j "$jobs" --target kelvane_installer -- --no-print-directory
