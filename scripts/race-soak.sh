#!/usr/bin/env bash
# Race soak: the concurrency tests (card events against cancellation, cleanup,
# removal and sleep/wake; replies against time-outs; two handles; many readers)
# run again and again under ThreadSanitizer, each up to REPEATS times or until
# it fails. The test command runs each of them once.
#
#   scripts/race-soak.sh [REPEATS]     (default 100)
#
# Prints each test's repetitions and the faults found; exits 1 on any.
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-100}
build=build-tsan
cmake -S . -B "$build" -DVX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DVX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" >/dev/null
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --test-dir "$build" -L concurrency -j"$(nproc)" --repeat until-fail:"$repeats" --output-on-failure \
  >"$log" 2>&1 || status=1
tests=$(ctest --test-dir "$build" -L concurrency -N | awk '/Total Tests:/ {print $3}')
failed=$(grep -c "\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout" "$log" || true)
[ "$status" -ne 0 ] && grep -E "\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|WARNING: ThreadSanitizer" "$log" | head -20
echo "race soak: $tests concurrency tests, up to $repeats runs each, $failed faults"
exit $status
