#!/usr/bin/env bash
# orvane-link.exe of the Windows cross build, run under Wine against orvane-plcsim of the Linux
# build on a pseudo-terminal that a fresh Wine prefix maps to COM1:
#   scripts/wine-e2e.sh BUILD-WIN BUILD
# Prints one line a check and ends non-zero if any failed.
set -uo pipefail

win="$(cd "${1:?the Windows build directory}" && pwd)"
linux="$(cd "${2:?the Linux build directory}" && pwd)"
exe="$win/orvane-link.exe"
sim="$linux/tools/plcsim/orvane-plcsim"
[ -x "$sim" ] || { echo "no simulator at $sim" >&2; exit 2; }
[ -f "$exe" ] || { echo "no orvane-link.exe at $exe" >&2; exit 2; }
command -v wine >/dev/null || { echo "wine is not installed" >&2; exit 2; }

tmp="$(mktemp -d)"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all
cleanup() {
    if [ -n "${SIM_PID:-}" ]; then
        echo stop >&"${SIM[1]}" 2>/dev/null
        wait "$SIM_PID" 2>/dev/null
    fi
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 2; }

coproc SIM { exec "$sim" --link "$tmp/com1" --set D10=123 --set D11=-5 --set Y0=1 --set Y2=1; }
read -r -t 20 ready <&"${SIM[0]}"
[ "${ready:-}" = "ready $tmp/com1" ] || { echo "the simulator did not start: ${ready:-}" >&2; exit 2; }
pts="$(readlink -f "$tmp/com1")"

# Wine reads its port names when its server starts: map COM1, then start it again.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$pts" /f >/dev/null 2>&1
wineserver -k
wineserver -w

failed=0
out="" err="" status=0
link() {
    out="$(wine "$exe" "$@" </dev/null 2>"$tmp/err" | tr -d '\r')"
    status=${PIPESTATUS[0]}
    err="$(tr -d '\r' <"$tmp/err")"
}
sim() {
    echo "$1" >&"${SIM[1]}"
    read -r -t 10 answer <&"${SIM[0]}"
    echo "${answer:-}"
}
check() { # NAME CONDITION...
    local name="$1"
    shift
    if "$@"; then
        echo "ok   $name"
    else
        echo "FAIL $name (status $status)"
        echo "     out: $out"
        echo "     err: $err"
        failed=1
    fi
}
is() { [ "$1" = "$2" ]; }
has() { [[ "$1" == *"$2"* ]]; }

link read D10 2
check "read D10 2" is "$status:$out" "0:D10=123
D11=-5"

link read Y0 4
check "read of bits Y0 4" is "$status:$out" "0:Y0=1
Y1=0
Y2=1
Y3=0"

link write D20 77 -5 --yes
check "write D20 77 -5 --yes" is "$status:$(sim 'get D20') $(sim 'get D21')" "0:ok D20=77 ok D21=65531"

link write D20 5
check "write refused without a terminal" eval \
    'is "$status" 2 && has "$err" "no terminal" && is "$(sim "get D20")" "ok D20=77"'

link watch D10 2 --csv --for 1.5
rows="$(printf '%s\n' "$out" | tail -n +2)"
check "watch --csv" eval \
    'is "$status" 0 && is "$(printf "%s\n" "$out" | head -1)" "time,D10,D11" &&
     [ "$(printf "%s\n" "$rows" | wc -l)" -ge 2 ] &&
     ! printf "%s\n" "$rows" |
         grep -qvE "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3},123,-5$" &&
     has "$err" " 0 time-outs, 0 bad replies"'

# Ctrl+C: Wine hands SIGINT to the console handler, and the watch ends with its summary.
mkfifo "$tmp/rows"
# timeout hands the interruption on; a watch that it did not end is killed, and fails the check.
timeout -s KILL 30 wine "$exe" watch D10 </dev/null >"$tmp/rows" 2>"$tmp/err" &
watcher=$!
exec 5<"$tmp/rows"
read -r -t 20 -u 5 first # a row: the watch is under way
kill -INT "$watcher"
cat <&5 >/dev/null
exec 5<&-
wait "$watcher"
status=$?
out="$first" err="$(tr -d '\r' <"$tmp/err")"
check "watch ends on Ctrl+C with its summary" eval \
    'is "$status" 0 && has "$out" " D10=123" && has "$err" " 0 time-outs, 0 bad replies"'

check "fault silent" is "$(sim 'fault silent')" "ok"
link read D10 --timeout 300
check "a silent station: exit 3 after the reply limit" eval \
    'is "$status" 3 && has "$err" "no answer within 300 ms"'
sim 'fault none' >/dev/null

# Wine gives the serial devices of the machine further port names: take one it has not given.
n=10
while [ "$n" -gt 2 ] && [ -e "$WINEPREFIX/dosdevices/com$n" ]; do n=$((n - 1)); done
link --port "Com$n" read D10
check "a missing port: exit 3 naming it" eval \
    'is "$status" 3 && has "$err" "Com$n (COM$n): no such device"'

exit $failed
