#!/usr/bin/env bash
# The allocation-failure sweep over every scenario file of the project: each
# allocation a file's run makes is failed in turn, and each such run must end
# without a crash, hang, leak, request left open or broken kernel or bus check.
#
#   scripts/alloc-sweep.sh [STRIDE] [BUILD]
#
# STRIDE (default 1) fails only every STRIDE-th allocation; the test command
# sweeps with a stride to stay within its time. BUILD is the build folder
# (default build; it is configured and vx_alloc_sweep built when missing).
# Files are shared between ALLOC_SWEEP_JOBS processes (default: processors).
set -euo pipefail
cd "$(dirname "$0")/.."
stride=${1:-1}
build=${2:-build}
jobs=${ALLOC_SWEEP_JOBS:-$(nproc)}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vx_alloc_sweep >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
find tests/scenarios -name '*.scn' | sort |
  xargs -P "$jobs" -n 8 "$build/bin/vx_alloc_sweep" --stride "$stride" >"$log" || true
grep -v '^allocation-failure sweep' "$log" | grep -v '^ok ' || true
awk '/^allocation-failure sweep/ {files += $3; runs += $5; faults += $7}
     END {printf "allocation-failure sweep: %d files, %d runs, %d faults\n", files, runs, faults; exit (faults > 0)}' "$log"
