#!/usr/bin/env bash
# orvane-link's `watch D10` on Linux and, in the same run against the same simulated station,
# orvane-link.exe of the Windows cross build under Wine: samples per second by the rows' own
# time stamps, and CPU as a share of one core (under Wine the wine server's CPU counts too, as it
# carries every read and write of the port). Prints ROW| lines for scripts/bench.sh.
#   bench/bench_wine.sh BUILD BUILD-WIN [SECONDS]
set -euo pipefail

linux="$(cd "${1:?the Linux build directory}" && pwd)"
win="$(cd "${2:?the Windows build directory}" && pwd)"
seconds="${3:-10}"
link="$linux/orvane-link"
exe="$win/orvane-link.exe"
sim="$linux/tools/plcsim/orvane-plcsim"
ticks="$(getconf CLK_TCK)"

tmp="$(mktemp -d)"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all
server=""
cleanup() {
    [ -n "${SIM_PID:-}" ] && { echo stop >&"${SIM[1]}"; wait "$SIM_PID"; } 2>/dev/null
    [ -n "$server" ] && { wineserver -k; wait "$server"; } 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

coproc SIM { exec "$sim" --link "$tmp/com1" --baud 9600 --turnaround 0 --set D10=123; }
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

cpuTicks() { # PID: user + system clock ticks so far
    awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Samples per second from the CSV rows' time stamps (first to last, in milliseconds).
rate() {
    tr -d '\r' <"$1" | awk -F'[T,]' 'NR > 1 && NF >= 3 {
        split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
        if (n == 0) first = s; last = s; n++ }
        END { if (n > 1 && last > first) printf "%.2f", (n - 1) / (last - first); else print 0 }'
}

# WHO COMMAND...: runs the watch, printing its rate and CPU share; the CPU comes from bash's
# account of the finished child (user + system) and, under Wine, the server's ticks meanwhile.
measure() {
    local who="$1"
    shift
    local before after start end
    before="$( [ -n "$server" ] && [ "$who" = wine ] && cpuTicks "$server" || echo 0)"
    start="$(date +%s.%N)"
    local TIMEFORMAT="%U %S"
    { time "$@" </dev/null >"$tmp/$who.csv" 2>"$tmp/$who.err"; } 2>"$tmp/$who.time"
    end="$(date +%s.%N)"
    after="$( [ -n "$server" ] && [ "$who" = wine ] && cpuTicks "$server" || echo 0)"
    local r own
    r="$(rate "$tmp/$who.csv")"
    own="$(awk '{ print $1 + $2 }' "$tmp/$who.time")"
    awk -v own="$own" -v srv="$(( after - before ))" -v hz="$ticks" -v s="$start" -v e="$end" \
        -v r="$r" -v who="$who" 'BEGIN {
            cpu = own + srv / hz; wall = e - s
            printf "%s %s %.4f %.4f %.3f\n", who, r, cpu / wall, srv / hz / wall, wall }'
}

echo "watch D10 --csv --for $seconds against orvane-plcsim --baud 9600 on a pseudo-terminal"
lin="$(ORVANE_COM1="$pts" measure linux "$link" watch D10 --csv --for "$seconds")"
wn="$(measure wine wine "$exe" watch D10 --csv --for "$seconds")"
echo "  linux: rate/s cpu-share server-share wall-s: ${lin#linux }"
echo "  wine:  rate/s cpu-share server-share wall-s: ${wn#wine }"
echo "  linux: $(tr -d '\r' <"$tmp/linux.err")"
echo "  wine:  $(tr -d '\r' <"$tmp/wine.err")"

read -r _ lrate lcpu _ _ <<<"$lin"
read -r _ wrate wcpu wsrv _ <<<"$wn"
# A sample of D10 is 17 request and 12 reply characters at 10 bits each; the simulator takes the
# time of both, as a real line does.
limit="$(awk 'BEGIN { printf "%.2f", 9600 / ((17 + 12) * 10) }')"
awk -v l="$lrate" -v w="$wrate" -v lc="$lcpu" -v wc="$wcpu" -v ws="$wsrv" -v lim="$limit" 'BEGIN {
    printf "ROW|orvane-link watch D10 on Linux: samples/s (request and reply limit %s)|%.2f|for comparison|—\n", lim, l
    printf "ROW|orvane-link.exe watch D10 under Wine: samples/s|%.2f|≥ 0.90 × Linux|%s\n", w, (w >= 0.9 * l ? "yes" : "no")
    printf "ROW|orvane-link watch D10 on Linux: CPU, share of one core|%.2f %%|for comparison|—\n", lc * 100
    printf "ROW|orvane-link.exe watch D10 under Wine: CPU with the wine server, share of one core|%.2f %% (server %.2f %%)|for comparison|—\n", wc * 100, ws * 100
}'
