#!/usr/bin/env bash
# The window polling D10 on Linux and, against the same simulated station on the same line,
# orvane.exe of the window's Windows build (its folder orvane-windows/) under Wine: reads per
# second from the simulator's own log, CPU a poll cycle (under Wine the wine server's CPU counts
# too, as it carries every read and write of the port), and the time from start to the window on
# the screen. Prints ROW| lines for scripts/bench.sh.
#   bench/bench_wine_window.sh BUILD BUILD-WIN-QT [SECONDS]
set -euo pipefail

linux="$(cd "${1:?the Linux build directory}" && pwd)"
folder="$(cd "${2:?the Windows build directory of the window}" && pwd)/orvane-windows"
seconds="${3:-10}"
sim="$linux/tools/plcsim/orvane-plcsim"
ticks="$(getconf CLK_TCK)"
# Each program takes its own platform: the Linux window xcb (below), orvane.exe Windows' own.
unset QT_QPA_PLATFORM
# shellcheck source=testing/xwindow.sh
. "$(dirname "$0")/../testing/xwindow.sh"

tmp="$(mktemp -d)"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all
server=""
cleanup() {
    [ -n "${SIM_PID:-}" ] && { echo stop >&"${SIM[1]}"; wait "$SIM_PID"; } 2>/dev/null
    [ -n "$server" ] && { wineserver -k; wait "$server"; } 2>/dev/null
    xvfb_stop
    rm -rf "$tmp"
}
trap cleanup EXIT

coproc SIM {
    exec "$sim" --link "$tmp/com1" --baud 9600 --turnaround 0 --set D10=123 --log "$tmp/sim.log"
}
read -r -t 20 ready <&"${SIM[0]}"
[ "${ready:-}" = "ready $tmp/com1" ] || { echo "the simulator did not start" >&2; exit 1; }
pts="$(readlink -f "$tmp/com1")"

wineboot -i >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$pts" /f >/dev/null 2>&1
wineserver -k
wineserver -w
# A server of our own in the foreground, so that its CPU can be read.
wineserver -f -p &
server=$!
xvfb_start "$tmp" || { echo "Xvfb did not start" >&2; exit 1; }

cpuTicks() { # PID: user + system clock ticks so far
    awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
# Reads of D10 in the simulator's log after line FROM whose time is at least SINCE.
readsSince() { # FROM SINCE: "COUNT FIRST LAST"
    tail -n +"$1" "$tmp/sim.log" | awk -v since="$2" '
        /"dir":"rx"/ && /"command":"WR"/ && /"device":"D0010"/ {
            t = $0; sub(/.*"t":/, "", t); sub(/,.*/, "", t); t += 0
            if (t < since) next
            if (n == 0) first = t; last = t; n++ }
        END { printf "%d %s %s\n", n, first + 0, last + 0 }'
}
lastTime() { tail -1 "$tmp/sim.log" | sed 's/.*"t":\([0-9.]*\),.*/\1/'; }

# WHO COMMAND...: starts the window, times it to the screen, polls D10 for the seconds given and
# prints "WHO START-S RATE CPU-MS-A-CYCLE SERVER-MS-A-CYCLE".
measure() {
    local who="$1"
    shift
    local t0 t1 pid wid
    t0="$(date +%s.%N)"
    "$@" </dev/null >/dev/null 2>&1 &
    pid=$!
    wid="$(window_find Orvane 60)"
    t1="$(date +%s.%N)"
    [ -n "$wid" ] || { echo "$who: no window" >&2; kill "$pid"; return 1; }
    # Under Wine the process of the program is the one whose command line names it.
    local own="$pid"
    if [ "$who" = wine ]; then
        own="$(pgrep -n -f 'orvane-windows.orvane\.exe' || echo "$pid")"
    fi
    local mark=$(($(wc -l <"$tmp/sim.log") + 1))
    window_click_address "$wid"
    window_enter D10
    until [ "$(readsSince "$mark" 0 | cut -d' ' -f1)" -gt 5 ]; do sleep 0.2; done
    sleep 1
    local since cpu0 srv0 cpu1 srv1
    since="$(lastTime)"
    cpu0="$(cpuTicks "$own")"
    srv0="$( [ "$who" = wine ] && cpuTicks "$server" || echo 0)"
    sleep "$seconds"
    cpu1="$(cpuTicks "$own")"
    srv1="$( [ "$who" = wine ] && cpuTicks "$server" || echo 0)"
    local n first last
    read -r n first last <<<"$(readsSince "$mark" "$since")"
    xdotool key --window "$wid" alt+F4 >/dev/null 2>&1 || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    awk -v who="$who" -v t0="$t0" -v t1="$t1" -v n="$n" -v a="$first" -v b="$last" \
        -v cpu=$((cpu1 - cpu0)) -v srv=$((srv1 - srv0)) -v hz="$ticks" 'BEGIN {
            cycles = n - 1; rate = (b > a) ? cycles / (b - a) : 0
            printf "%s %.2f %.2f %.3f %.3f\n", who, t1 - t0, rate,
                (cycles > 0) ? (cpu + srv) / hz * 1000 / cycles : 0,
                (cycles > 0) ? srv / hz * 1000 / cycles : 0 }'
}

echo "the window polling D10 for ${seconds} s against orvane-plcsim --baud 9600 on a pseudo-terminal"
lin="$(ORVANE_COM1="$pts" QT_QPA_PLATFORM=xcb measure linux "$linux/orvane" --lang en)"
wn="$(measure wine wine "$folder/orvane.exe" --lang en)"
echo "  linux: start-s reads/s cpu-ms/cycle server-ms/cycle: ${lin#linux }"
echo "  wine:  start-s reads/s cpu-ms/cycle server-ms/cycle: ${wn#wine }"

read -r _ lstart lrate lcpu _ <<<"$lin"
read -r _ wstart wrate wcpu wsrv <<<"$wn"
awk -v ls="$lstart" -v ws="$wstart" -v l="$lrate" -v w="$wrate" -v lc="$lcpu" -v wc="$wcpu" \
    -v wsv="$wsrv" 'BEGIN {
    ratio = (l > 0) ? w / l : 0
    printf "ROW|the window polling D10 on Linux: reads/s|%.2f|for comparison|—\n", l
    printf "ROW|orvane.exe polling D10 under Wine: reads/s, and against Linux|%.2f (%.3f)|≥ 0.98 × Linux|%s\n", w, ratio, (ratio >= 0.98 ? "yes" : "no")
    printf "ROW|the window on Linux: CPU a poll cycle|%.3f ms|for comparison|—\n", lc
    printf "ROW|orvane.exe under Wine: CPU a poll cycle, with the wine server|%.3f ms (server %.3f ms)|for comparison|—\n", wc, wsv
    printf "ROW|the window on Linux: start to the window on the screen|%.2f s|for comparison|—\n", ls
    printf "ROW|orvane.exe under Wine: start to the window on the screen|%.2f s|for comparison|—\n", ws
}'
