#!/usr/bin/env bash
# Builds the project and runs the main job: build/bin/vortanex.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target vortanex
exec build/bin/vortanex "$@"
