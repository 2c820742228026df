#!/usr/bin/env bash
# Builds Orvane and runs its whole test suite: once as built, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets over their saved corpora, and the Windows cross
# build: its unit tests and orvane-link.exe end to end, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON \
    -DORVANE_BENCH=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
(cd build-sanitize && ctest --output-on-failure -j"$jobs")

JOBS="$jobs" bash fuzz/run-corpus.sh

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$jobs"
(cd build-win && ctest --output-on-failure -j"$jobs")
bash scripts/wine-e2e.sh build-win build
