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
# Faults listed in tests/scenarios/sweep-known-faults.txt (open, not mended yet)
# are reported as known; any other fails the sweep.
known=tests/scenarios/sweep-known-faults.txt
is_known() {  # a FAIL line
  local file=${1#FAIL }
  file=${file%% *}
  local message=${1#*: line *: }
  while read -r kfile kmessage; do
    case "$kfile" in ''|'#'*) continue ;; esac
    [ "$kfile" = "$file" ] && [ "${message#"$kmessage"}" != "$message" ] && return 0
  done < "$known"
  return 1
}
unknown=0
known_count=0
while IFS= read -r line; do
  case "$line" in
    'allocation-failure sweep'*|'ok '*) ;;
    'FAIL '*' --fail-alloc '*)
      if [ -f "$known" ] && is_known "$line"; then
        known_count=$((known_count + 1))
        echo "known: ${line#FAIL }"
      else
        unknown=$((unknown + 1))
        echo "$line"
      fi ;;
    'FAIL '*) ;;  # a file's summary line
    *) echo "$line" ;;
  esac
done < "$log"
awk -v unknown="$unknown" -v known="$known_count" '/^allocation-failure sweep/ {files += $3; runs += $5}
     END {printf "allocation-failure sweep: %d files, %d runs, %d faults (%d known, listed in tests/scenarios/sweep-known-faults.txt)\n",
                 files, runs, unknown + known, known; exit (unknown > 0)}' "$log"
