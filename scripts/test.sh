#!/usr/bin/env bash
# Builds and runs every test: the plain build, the address + undefined-behaviour
# sanitizer build, and the concurrency tests under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

build() {  # dir sanitizer
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j"$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== plain build"
build build ""
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== address and undefined-behaviour sanitizers"
build build-asan address
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== thread sanitizer (concurrency tests)"
build build-tsan thread
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L concurrency
