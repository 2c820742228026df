#!/usr/bin/env bash
# Builds the benchmarks and the soak run in their own build directory, runs them all and prints
# a Markdown table of the figures with their targets beside them; the table is also written to
# bench/results.md. Nothing is installed (scripts/setup-debian.sh provides what is needed).
#
#   bash scripts/bench.sh                 # everything, the soak with a new random seed
#   ORVANE_SOAK_ARGS="--seed 1" bash scripts/bench.sh
#   ORVANE_BENCH_BUILD=/tmp/b bash scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build="${ORVANE_BENCH_BUILD:-build-bench}"
started=$(date +%s)
load="$(cut -d' ' -f1-3 /proc/loadavg | sed 's/ /, /g')"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvane orvane-link orvane-plcsim bench_poll \
    bench_latency bench_idle bench_start bench_link bench_record bench_publish orvane_soak \
    bench_linkstart >/dev/null

# The gateway's page (needs npm ci for its browser driver).
cmake --build "$build" -j"$(nproc)" --target bench_web >/dev/null
export QT_QPA_PLATFORM=offscreen
out="$(mktemp -d)"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR="$out/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
trap 'rm -rf "$out"' EXIT

run() {
    local name="$1"
    shift
    echo "=== $name: $*"
    "$@" | tee "$out/$name.txt"
    echo
}

# shellcheck disable=SC2086 # ORVANE_SOAK_ARGS is a list of options
run 1-poll "$build/bench/bench_poll"
run 2-idle "$build/bench/bench_idle"
run 3-latency "$build/bench/bench_latency"
run 4-start "$build/bench/bench_start"
run 5-soak "$build/bench/orvane_soak" --details 3 ${ORVANE_SOAK_ARGS:-}
# orvane-link; its whole probe sweep meets silence for about a quarter of an hour
# (ORVANE_LINK_ARGS=--no-whole-sweep leaves it out).
# shellcheck disable=SC2086 # ORVANE_LINK_ARGS is a list of options
run 6-link "$build/bench/bench_link" ${ORVANE_LINK_ARGS:-}
run 7-record "$build/bench/bench_record"
run 8-publish "$build/bench/bench_publish"
# orvane-link's start; ORVANE_LINK_BEFORE names an earlier build's orvane-link to set it against.
run 8b-linkstart "$build/bench/bench_linkstart" ${ORVANE_LINK_BEFORE:+--before "$ORVANE_LINK_BEFORE"}

# Instructions a poll cycle of the window, counted by callgrind, when valgrind is installed.
if command -v valgrind >/dev/null; then
    cmake --build "$build" -j"$(nproc)" --target bench_cycle >/dev/null
    run 10-cycle bash bench/cycle_instructions.sh "$build"
fi

# orvane-gateway: two lines recorded and published at once.
cmake --build "$build" -j"$(nproc)" --target orvane-gateway bench_gateway bench_cost >/dev/null
run 8-gateway "$build/bench/bench_gateway"
# The cost of a sample beside the minimal program; the store and forward's rows and bound; the
# outputs on a full disk (a tmpfs: as root only).
run 8-cost "$build/bench/bench_cost"
run 8-backlog env BUILD="$build" bash bench/backlog.sh
if [ "$(id -u)" = 0 ]; then
    run 8-full-disk env BUILD="$build" SIZE=5m FREED_KB=3072 bash bench/full_disk.sh
fi
# Poll groups: an alarm group beside 16 stations of words, and the planner for 20 groups.
cmake --build "$build" -j"$(nproc)" --target bench_groups >/dev/null
run 8-groups "$build/bench/bench_groups"
# The line's doors: Modbus reads and their latency, a client through the share.
if cmake --build "$build" -j"$(nproc)" --target bench_doors >/dev/null 2>&1; then
    run 8-doors "$build/bench/bench_doors"
fi
# The Sparkplug B edge node at plant scale to a Node.js host, beside the JSON publisher.
if cmake --build "$build" -j"$(nproc)" --target bench_sparkplug >/dev/null 2>&1; then
    run 8-sparkplug "$build/bench/bench_sparkplug"
fi
run 10-web "$build/bench/bench_web"
# The OPC UA door: 1,000 points and 10 subscribed clients (node-opcua, from npm ci).
run 10-opcua node bench/bench_opcua.js "$build/orvane-gateway" "$build/tools/plcsim/orvane-plcsim"
# orvane-link.exe of the Windows cross build under Wine against the same watch on Linux, when
# MinGW-w64 and Wine are installed.
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    cmake -S . -B "$build-win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build-win" -j"$(nproc)" --target orvane-link >/dev/null
    run 9-wine bash bench/bench_wine.sh "$build" "$build-win"
fi
# The window: orvane.exe of the window's Windows build under Wine against the Linux window, when
# Qt for Windows is made (scripts/qt-for-windows.sh) and Xvfb and xdotool are there.
if command -v wine >/dev/null && command -v Xvfb >/dev/null && command -v xdotool >/dev/null &&
    qt_prefix="$(bash scripts/qt-for-windows.sh --cached)"; then
    cmake --build "$build" -j"$(nproc)" --target orvane-screengrab >/dev/null
    "$qt_prefix/bin/qt-cmake" -S . -B "$build-win-qt" -DORVANE_QT=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build-win-qt" -j"$(nproc)" --target orvane-windows >/dev/null
    run 10-wine-window bash bench/bench_wine_window.sh "$build" "$build-win-qt"
fi

cpu="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
qt="$(dpkg-query -W -f='${Version}' libqt6core6 2>/dev/null || echo unknown)"
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
{
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') at commit $commit: $(nproc) CPUs, $cpu," \
        "kernel $(uname -r), Qt $qt, $(g++ --version | head -1)," \
        "load average before the run $load."
    echo
    echo "| Measure | Result | Target | Met |"
    echo "| --- | --- | --- | --- |"
    cat "$out"/*.txt | awk -F'|' '/^ROW\|/ { printf "| %s | %s | %s | %s |\n", $2, $3, $4, $5 }'
} >"$out/table.md"

cp "$out/table.md" bench/results.md
echo "=== results (also in bench/results.md), $(($(date +%s) - started)) s"
cat "$out/table.md"
