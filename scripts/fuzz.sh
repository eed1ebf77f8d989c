#!/usr/bin/env bash
# Runs the fuzzer inside a Wine session: host fuzzing, then device fuzzing,
# each for the seconds given, then the long-life test at 1000 cycles.
#   fuzz.sh BUILD_DIR SECONDS SEED
set -uo pipefail
build="$1"; seconds="$2"; seed="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
status=0
"$here/wine-run.sh" "$build/tests/fuzz_driver.exe" host --seed "$seed" --seconds "$seconds" || status=1
"$here/wine-run.sh" "$build/tests/fuzz_driver.exe" device --seed "$seed" --seconds "$seconds" || status=1
KELVANE_LONG_CYCLES=1000 "$here/wine-run.sh" "$build/tests/test_misuse.exe" \
    --gtest_filter='*LongLife*' || status=1
exit $status
