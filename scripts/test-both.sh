#!/usr/bin/env bash
# Runs the 32-bit and then the 64-bit test suite, each in its own build
# folder, Wine prefix and display; every line of output carries the suite's
# tag. Fails when either suite fails. One after the other: the streaming
# tests judge real-time behaviour, and two suites at once on every core
# hold their stream threads longer than the shortest queues last.
#   test-both.sh BUILD32 BUILD64 JOBS
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build32="$1" build64="$2" jobs="${3:-$(nproc)}"

run_suite() { # tag build
  "$here/wine-session.sh" "$2" ctest --test-dir "$2" --output-on-failure -j "$jobs" 2>&1 |
    sed -u "s/^/[$1] /"
  return "${PIPESTATUS[0]}"
}

status32=0 status64=0
run_suite x86 "$build32" || status32=$?
run_suite x64 "$build64" || status64=$?
echo "32-bit suite: $([ $status32 -eq 0 ] && echo passed || echo "FAILED ($status32)")"
echo "64-bit suite: $([ $status64 -eq 0 ] && echo passed || echo "FAILED ($status64)")"
[ $status32 -eq 0 ] && [ $status64 -eq 0 ]
