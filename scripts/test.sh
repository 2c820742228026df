#!/usr/bin/env bash
# Builds Orvane and runs its whole test suite: once as built, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets over their saved corpora, and the Windows cross
# build: its unit tests and orvane-link.exe end to end, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

run_start="$(date +%s)"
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

# orvane-link.exe without Qt: one statically linked file.
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$jobs"

# The window for Windows and the unit tests on Windows need Qt made for MinGW-w64, once per machine
# (scripts/qt-for-windows.sh keeps it in a cache). Without the cache it is made only when it fits: the time it took here on
# 15 and on 2 cores gives its time on this machine's cores (a fixed part and a part shared out
# among the cores), and the run with it, its window build and tests must stay within an hour.
window_build=""
window_skip=""
qt_seconds() { # CORES: the Qt build's time, from what it took here with 15 and with 2 cores
    awk -v n="$1" -v t15=459 -v t2=1145 'BEGIN {
        b = (t2 - t15) / (1 / 2 - 1 / 15); a = t15 - b / 15; printf "%d", a + b / n }'
}
if [ "${ORVANE_WINDOWS_WINDOW:-auto}" = never ]; then
    window_skip="ORVANE_WINDOWS_WINDOW=never"
elif qt_prefix="$(bash scripts/qt-for-windows.sh --cached)"; then
    :
else
    used=$(($(date +%s) - run_start))
    need=$(($(qt_seconds "$jobs") + 300))
    if [ "${ORVANE_WINDOWS_WINDOW:-auto}" = always ] || [ $((used + need)) -le 3600 ]; then
        echo "Making Qt for Windows (about $((need / 60)) min with $jobs cores, once per machine)"
        qt_prefix="$(bash scripts/qt-for-windows.sh "$jobs" | tail -1)"
    else
        window_skip="Qt for Windows is not made on this machine, and making it would take about \
$((need / 60)) min with $jobs cores after $((used / 60)) min of this run"
    fi
fi
if [ -z "$window_skip" ]; then
    "$qt_prefix/bin/qt-cmake" -S . -B build-win-qt -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)" >/dev/null
    cmake --build build-win-qt -j"$jobs"
    cmake --build build-win-qt --target orvane-windows-zip -j"$jobs"
    (cd build-win-qt && ctest --output-on-failure -j"$jobs")
    window_build=build-win-qt
fi
bash scripts/wine-e2e.sh build-win build $window_build
if [ -n "$window_skip" ]; then
    echo "SKIPPED: the unit tests on Windows and the window's Windows tests (orvane.exe under" \
         "Wine): $window_skip." >&2
    echo "         scripts/qt-for-windows.sh makes Qt for Windows; then run this again." >&2
fi
