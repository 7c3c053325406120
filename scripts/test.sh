#!/usr/bin/env bash
# Builds and runs every test: the plain build, the address + undefined-behaviour
# sanitizer build, the concurrency tests under the thread sanitizer, and the
# Release and clang builds that keep the code clean for everyone who builds it,
# a short run of every fuzz target (FUZZ_SECONDS each, default 15), and the
# allocation-failure sweep over the scenario files
# (ALLOC_SWEEP_STRIDE, default 1: every allocation of every file).
# Warnings are errors here (VORTANEX_WERROR). CMAKE_BUILD_PARALLEL_LEVEL sets the
# number of build jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

# The sanitizer builds are compiled at -O1 with line tables only, and without
# the benchmarks: they exist to run the tests, and compiling them at -O2 with
# full debug information doubled the time of the whole command.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVX_BUILD_BENCH=OFF)

build() {  # dir cmake-arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DVORTANEX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
}

stages=()
stage_start=0
begin() {
  echo "== $1"
  stage_name=$1
  stage_start=$SECONDS
}
end() {
  stages+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
}
trap 'echo; echo "== time of each stage"; printf "%s\n" "${stages[@]}"' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

begin "plain build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j"$jobs"
end

begin "allocation-failure sweep over the scenario files (stride ${ALLOC_SWEEP_STRIDE:-1})"
./scripts/alloc-sweep.sh "${ALLOC_SWEEP_STRIDE:-1}" build
end

begin "address and undefined-behaviour sanitizers"
build build-asan -DVX_SANITIZE=address "${sanitizer_flags[@]}"
ctest --test-dir build-asan --output-on-failure -j"$jobs"
end

begin "thread sanitizer (concurrency tests)"
build build-tsan -DVX_SANITIZE=thread "${sanitizer_flags[@]}"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency
end

begin "Release build"
build build-release -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build-release --output-on-failure -j"$jobs" -L unit
end

begin "fuzz targets (every kept input, then ${FUZZ_SECONDS:-15} s each)"
# A fixed seed: the same inputs in every run of the test command (a slower
# machine tries a prefix of them); scripts/fuzz.sh alone takes a new seed.
FUZZ_SEED=${FUZZ_SEED:-1} ./scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
end

begin "clang build"
CXX=clang++ build build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build-clang --output-on-failure -j"$jobs" -L unit
end
