#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and replays each one's committed corpus once:
# every seed and every regression input must pass all of its target's properties. No fuzzing is
# done here, so this takes seconds once the build is there.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DORVANE_FUZZ=ON -DORVANE_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_all -j"$jobs"
ctest --test-dir build-fuzz -L fuzz --output-on-failure
