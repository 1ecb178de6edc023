#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with the given build type; further
# arguments name the targets (default: all). $JOBS caps the parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TYPE="${1:-Release}"
shift || true
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" "${targets[@]}"
