#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one: first
# every input of its seed corpus (fuzz/corpus/<name>) and of its regression
# cases (fuzz/regressions/<name>), then new inputs for SECONDS (default 600).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 3600 t1 reader
#
# Targets: atr t1 scenario cli reader ioctl (all by default). FUZZ_JOBS targets
# run at a time (default 2); FUZZ_SEED fixes libFuzzer's seed (default 0: a new one each run);
# FUZZ_FLAGS adds libFuzzer flags to the run on new inputs (e.g. "-runs=10000000"). What each run finds is kept in build-fuzz/corpus/<name>;
# a failing input is written to build-fuzz/findings/ and the script fails.
# To replay one: build-fuzz/bin/fuzz_<name> FILE (VX_FUZZ_TRACE=1 makes
# fuzz_t1 print the blocks).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(atr t1 scenario cli reader ioctl)
jobs=${FUZZ_JOBS:-2}
build=build-fuzz

CXX=clang++ cmake -S . -B "$build" -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVORTANEX_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/findings" "$build/logs"

run_one() {  # name
  local t=$1 bin=$build/bin/fuzz_$1 log=$build/logs/$1.log
  local seeds=(fuzz/corpus/"$t")
  [ -d fuzz/regressions/"$t" ] && seeds+=(fuzz/regressions/"$t")
  mkdir -p "$build/corpus/$t"
  local flags=(-timeout=60 -rss_limit_mb=4096 -artifact_prefix="$build/findings/$t-" -print_final_stats=1
    -seed="${FUZZ_SEED:-0}")
  # Every kept input once, then new ones in the working corpus.
  if ! "$bin" "${flags[@]}" -runs=0 "${seeds[@]}" >"$log" 2>&1 ||
     ! "$bin" "${flags[@]}" ${FUZZ_FLAGS:-} -max_total_time="$seconds" "$build/corpus/$t" "${seeds[@]}" >>"$log" 2>&1; then
    echo "fuzz_$t: FAILED (see $log and $build/findings/)"
    grep -E "fuzz check failed|ERROR:|SUMMARY" "$log" | head -5
    return 1
  fi
  local execs
  execs=$(grep stat::number_of_executed_units "$log" | tail -1 | awk '{print $2}')
  printf 'fuzz_%-9s %10s executions in %s s, %s corpus inputs, no finding\n' "$t" "$execs" "$seconds" \
    "$(find "${seeds[@]}" -type f | wc -l)"
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
