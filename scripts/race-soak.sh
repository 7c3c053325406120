#!/usr/bin/env bash
# Race soak under ThreadSanitizer, in two parts:
# - the race scenario files (tests/scenarios/races/, or the FILEs given), each
#   run once per seed 1..SEEDS by `vortanex scenario --seed`: each seed draws
#   another interleaving of the run's threads (card events against removal,
#   replies against time-outs, ...), and every one must end clean;
# - the concurrency tests (card events against cancellation, cleanup, removal
#   and sleep/wake; replies against time-outs; two handles; many readers), each
#   run again and again on the free-running threads, up to REPEATS times or
#   until it fails.
# The test command runs each race file once as a scenario test, a slice of
# its seeds in vx_device_replay_race_tests (300 for the first three, 20 to 40
# for the later ones), and each concurrency test once.
#
#   scripts/race-soak.sh [SEEDS] [REPEATS] [FILE...]   (defaults: 100000 seeds, 100 repeats)
#
# RACE_SOAK_JOBS processes at a time (default 4); RACE_SOAK_BUILD names another
# build folder, already configured (e.g. build: the plain build, several times
# faster, for the seeds alone). Prints the seeds run and the
# faults found per file (each failing seed with its replay command), then the
# concurrency tests' repeats; exits 1 on any fault. REPEATS 0 leaves the
# concurrency tests out.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-100000}
repeats=${2:-100}
shift 2 || shift $# || true
files=("$@")
[ ${#files[@]} -eq 0 ] && files=(tests/scenarios/races/*.scn)
jobs=${RACE_SOAK_JOBS:-4}
slice=${RACE_SOAK_SLICE:-2000}
build=${RACE_SOAK_BUILD:-build-tsan}
if [ "$build" = build-tsan ]; then
  cmake -S . -B "$build" -DVX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
    -DVX_BUILD_BENCH=OFF >/dev/null
fi
# The seeds need only the command; the concurrency tests need every test.
if [ "$repeats" -gt 0 ]; then
  cmake --build "$build" -j"$jobs" >/dev/null
else
  cmake --build "$build" -j"$jobs" --target vortanex >/dev/null
fi
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Seeded replay: the seed range of each file cut into slices run side by side.
# A slice stops at its first failing seed (reported), the next slice goes on.
for f in "${files[@]}"; do
  for ((a = 1; a <= seeds; a += slice)); do
    b=$((a + slice - 1))
    [ "$b" -gt "$seeds" ] && b=$seeds
    printf '%s %d %d\n' "$f" "$a" "$b"
  done
done >"$work/slices"
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 sh -c \
  'out=$(timeout 3600 "$0" scenario --seed "$2..$3" "$1" 2>&1); rc=$?
   case "$out" in PASS*) echo "ok $1 $2 $3" ;; *) echo "fault $1 $2 $3 rc=$rc $(printf "%s" "$out" | grep -m1 "^FAIL" || printf "%s" "$out" | tail -1)" ;; esac' \
  "$build/bin/vortanex" <"$work/slices" >"$work/replay" || true
for f in "${files[@]}"; do
  # seeds run: every seed of a passing slice, up to the failing seed of a failing one
  awk -v f="$f" '$2 == f && $1 == "ok" { run += $4 - $3 + 1 }
    $2 == f && $1 == "fault" { n++; s = $0; sub(/.*\(seed /, "", s); sub(/\).*/, "", s)
      if (s ~ /^[0-9]+$/) run += s - $3 + 1; else run += $4 - $3 + 1 }
    END { printf "race soak: %s: %d seeds run, %d faults\n", f, run, n }' "$work/replay"
done
if grep -q '^fault' "$work/replay"; then
  status=1
  grep '^fault' "$work/replay" | sort -k2,2 -k3,3n | while read -r _ f a b rest; do
    echo "  $rest"
    s=${rest##*(seed }
    s=${s%%)*}
    [[ "$s" =~ ^[0-9]+$ ]] && echo "  replay: $build/bin/vortanex scenario --seed $s $f"
  done
fi

# The concurrency tests on free-running threads, repeated.
if [ "$repeats" -gt 0 ]; then
  log=$work/ctest.log
  ctest --test-dir "$build" -L concurrency -j"$jobs" --repeat until-fail:"$repeats" --output-on-failure \
    >"$log" 2>&1 || status=1
  tests=$(ctest --test-dir "$build" -L concurrency -N | awk '/Total Tests:/ {print $3}')
  failed=$(grep -c "\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout" "$log" || true)
  [ "$failed" -ne 0 ] && grep -E "\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|WARNING: ThreadSanitizer" "$log" | head -20
  echo "race soak: $tests concurrency tests, up to $repeats runs each, $failed faults"
fi
exit $status
