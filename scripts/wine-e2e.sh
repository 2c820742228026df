#!/usr/bin/env bash
# orvane-link.exe of the Windows cross build, run under Wine against orvane-plcsim of the Linux
# build on a pseudo-terminal that a fresh Wine prefix maps to COM1; with a third directory, the
# window's Windows build, also orvane.exe from its folder orvane-windows/ on a virtual display:
#   scripts/wine-e2e.sh BUILD-WIN BUILD [BUILD-WIN-QT]
# Prints one line a check and ends non-zero if any failed. ORVANE_WINE_SHOTS=DIR keeps the
# window's pictures there.
set -uo pipefail

win="$(cd "${1:?the Windows build directory}" && pwd)"
linux="$(cd "${2:?the Linux build directory}" && pwd)"
exe="$win/orvane-link.exe"
sim="$linux/tools/plcsim/orvane-plcsim"
[ -x "$sim" ] || { echo "no simulator at $sim" >&2; exit 2; }
[ -f "$exe" ] || { echo "no orvane-link.exe at $exe" >&2; exit 2; }
command -v wine >/dev/null || { echo "wine is not installed" >&2; exit 2; }
window=""
if [ -n "${3:-}" ]; then
    window="$(cd "$3" && pwd)/orvane-windows"
    grab="$linux/testing/orvane-screengrab"
    [ -f "$window/orvane.exe" ] || { echo "no orvane.exe in $window" >&2; exit 2; }
    [ -x "$grab" ] || { echo "no orvane-screengrab at $grab" >&2; exit 2; }
    for tool in Xvfb xdotool; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
    done
    # shellcheck source=testing/xwindow.sh
    . "$(dirname "$0")/../testing/xwindow.sh"
fi

tmp="$(mktemp -d)"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all
cleanup() {
    if [ -n "${SIM_PID:-}" ]; then
        echo stop >&"${SIM[1]}" 2>/dev/null
        wait "$SIM_PID" 2>/dev/null
    fi
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    [ -n "$window" ] && xvfb_stop
    rm -rf "$tmp"
}
trap cleanup EXIT

wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 2; }

coproc SIM {
    exec "$sim" --link "$tmp/com1" --set D10=123 --set D11=-5 --set Y0=1 --set Y2=1 \
        --log "$tmp/sim.log"
}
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

[ -z "$window" ] && exit $failed

# ---- The window: orvane.exe from the folder an engineer unpacks ----
win_exe="$window/orvane.exe"
unset QT_QPA_PLATFORM # orvane.exe has Windows' own platform alone
shots="${ORVANE_WINE_SHOTS:-$tmp/shots}"
mkdir -p "$shots"
xvfb_start "$tmp" || { echo "FAIL Xvfb did not start"; exit 1; }
export XDG_RUNTIME_DIR="$tmp/runtime" # the grabber's, a Linux Qt program
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Wine's desktop process takes the display it was started with: none so far. Start it again.
wineserver -k
wineserver -w

# The options that end before there is a window answer as the Linux window does.
windowRun() { # ENV-ASSIGNMENT-OR-- ARGS...: sets out, err and status for orvane.exe
    local env="$1"
    shift
    if [ "$env" = -- ]; then
        out="$(wine "$win_exe" "$@" </dev/null 2>"$tmp/err" | tr -d '\r')"
    else
        out="$(env "$env" wine "$win_exe" "$@" </dev/null 2>"$tmp/err" | tr -d '\r')"
    fi
    status=${PIPESTATUS[0]}
    err="$(tr -d '\r' <"$tmp/err")"
}
while IFS='|' read -r name env args; do
    # shellcheck disable=SC2086 # the arguments of a row are words
    expected="$(if [ "$env" = -- ]; then "$linux/orvane" $args; else env "$env" "$linux/orvane" $args; fi \
        2>&1 </dev/null; echo "status $?")"
    # shellcheck disable=SC2086
    windowRun "$env" $args
    got="$( { [ -n "$out" ] && printf '%s\n' "$out"; [ -n "$err" ] && printf '%s\n' "$err"; } )"
    check "orvane.exe $name: as on Linux" is "$got"$'\n'"status $status" "$expected"
done <<'ROWS'
--version|--|--version
--lang xx|--|--lang xx
ORVANE_LANG=xx|ORVANE_LANG=xx|
an unknown option|--|--nope
a bad line setting|--|--line 9600,X,7,1
ROWS

windowRun -- --help
check "orvane.exe --help: the options, and tcp:// for a Com port" eval \
    'is "$status" 0 && has "$out" "--lang <code>" && has "$out" "--trace <file>" &&
     has "$out" "ORVANE_COM<N>  tcp://HOST:PORT"'

windowRun -- --trace 'C:\no\such\folder\trace.txt'
check "orvane.exe --trace into a missing folder: exit 2 before any window" eval \
    'is "$status" 2 && has "$err" "cannot write the trace to C:"'

# Reads of D10 the simulator logged since line FROM: "COUNT FIRST LAST REPLY-CHARACTERS" (times
# in seconds). The pseudo-terminal passes a request at once and the simulator paces its reply at
# the line's 9600 baud, so the reply alone bounds the rate.
reads() { # FROM
    tail -n +"$1" "$tmp/sim.log" | awk '
        /"dir":"rx"/ && /"command":"WR"/ && /"device":"D0010"/ {
            t = $0; sub(/.*"t":/, "", t); sub(/,.*/, "", t)
            if (n == 0) first = t; last = t; n++
            b = $0; sub(/.*"bytes":"/, "", b); sub(/".*/, "", b)
            gsub(/\\u00[0-9A-F][0-9A-F]/, "x", b); request = length(b) }
        /"dir":"tx"/ && /"device":"D0010"/ {
            b = $0; sub(/.*"bytes":"/, "", b); sub(/".*/, "", b)
            gsub(/\\u00[0-9A-F][0-9A-F]/, "x", b); reply = length(b) }
        END { printf "%d %s %s %d\n", n, first + 0, last + 0, request + reply }'
}
# Waits until COMMAND prints WANTED, for at most SECONDS.
waitFor() { # SECONDS WANTED COMMAND...
    local limit=$(($(date +%s) + $1)) wanted="$2"
    shift 2
    until [ "$("$@")" = "$wanted" ]; do
        [ "$(date +%s)" -ge "$limit" ] && return 1
        sleep 0.2
    done
}
readCount() { reads "$1" | cut -d' ' -f1; }
moreReadsThan() { [ "$(readCount "$1")" -gt "$2" ]; }
shown() { window_search Orvane | wc -l; }
# Answers the box with KEY (Return: OK, Escape: Cancel), the pointer over the box. Under Wine the
# answer can wait for the next input event; a small move of the pointer, as a hand on the mouse
# makes, is that event, and the wait is reported.
answerBox() { # WINDOW KEY
    local box
    box="$(window_search Orvane | grep -vx "$1" | head -1)"
    [ -n "$box" ] || return 1
    xdotool mousemove --window "$box" 5 5 key "$2"
    if ! waitFor 3 1 shown; then
        echo "     (the box took its answer only at the next input event)"
        xdotool mousemove_relative 3 3
        waitFor 20 1 shown
    fi
}

# One window session: LANG is en or the default (Chinese); the picture of the screen is taken
# with D10 shown, once before and once after a write.
session() { # LANG
    local lang="$1" args=() wid mark
    [ "$lang" = en ] && args=(--lang en)
    sim 'set D10=123' >/dev/null
    : >"$tmp/trace.txt"
    wine "$win_exe" "${args[@]}" --trace "$(winepath -w "$tmp/trace.txt" 2>/dev/null)" \
        </dev/null >"$tmp/window.out" 2>&1 &
    local program=$! began=$SECONDS
    wid="$(window_find Orvane 60)"
    # How long Wine took to show it: the figure to compare with the limit when the check fails.
    if [ -n "$wid" ]; then
        echo "     the window was shown after $((SECONDS - began)) s"
    else
        echo "     no window after $((SECONDS - began)) s"
    fi
    out="" err="$(tr -d '\r' <"$tmp/window.out")" status=""
    check "orvane.exe ($lang) shows its window" test -n "$wid"
    [ -n "$wid" ] || { kill "$program"; wait "$program"; return; }
    mark=$(($(wc -l <"$tmp/sim.log") + 1))
    window_click_address "$wid"
    window_enter D10
    # The rate is taken over the first 150 reads, about five seconds of them at the line's rate
    # (each request and its reply take their characters' time, as on a real line).
    waitFor 30 yes eval 'moreReadsThan $mark 150 && echo yes'
    local n first last chars
    read -r n first last chars <<<"$(reads "$mark")"
    local rate capacity
    rate="$(awk -v n="$n" -v a="$first" -v b="$last" 'BEGIN { if (b > a) printf "%.1f", (n - 1) / (b - a); else print 0 }')"
    capacity="$(awk -v c="$chars" 'BEGIN { if (c > 0) printf "%.1f", 9600 / (10 * c); else print 0 }')"
    echo "     D10 read $rate times a second; the line carries $capacity requests and replies a second"
    # Back to back on the line, not on a timer of the window's own: at least half the line's rate.
    check "orvane.exe ($lang) polls D10 at the line's rate" \
        awk -v r="$rate" -v c="$capacity" 'BEGIN { exit !(c > 0 && r >= c / 2) }'
    screen_grab "$grab" "$shots/window-$lang.png"

    # A value typed and entered is written only once the box is answered with OK.
    window_click_value "$wid"
    window_enter 4321
    waitFor 20 2 shown
    check "orvane.exe ($lang) asks before writing, and has not written yet" eval \
        'is "$(shown)" 2 && is "$(sim "get D10")" "ok D10=123"'
    screen_grab "$grab" "$shots/window-$lang-confirm.png"
    answerBox "$wid" Return
    waitFor 20 "ok D10=4321" sim 'get D10'
    check "orvane.exe ($lang) writes D10 after OK" is "$(sim 'get D10')" "ok D10=4321"
    mark=$(($(wc -l <"$tmp/sim.log") + 1))
    waitFor 20 yes eval 'moreReadsThan $mark 5 && echo yes'
    screen_grab "$grab" "$shots/window-$lang-written.png"

    # Cancelled: the station keeps its value, and polling goes on.
    window_click_value "$wid"
    window_enter 99
    waitFor 20 2 shown
    answerBox "$wid" Escape
    mark=$(($(wc -l <"$tmp/sim.log") + 1))
    waitFor 20 yes eval 'moreReadsThan $mark 5 && echo yes'
    check "orvane.exe ($lang) leaves D10 alone after Cancel" is "$(sim 'get D10')" "ok D10=4321"
    check "orvane.exe ($lang) traces the write it sent" \
        grep -q " > .*00FFWW0D00100110E1" "$tmp/trace.txt"

    # Closed as Windows closes a program's windows (WM_CLOSE; without a window manager Alt+F4
    # reaches no one), and the program ends with 0.
    wine taskkill /im orvane.exe >/dev/null 2>&1
    local ended=1
    for _ in $(seq 100); do
        kill -0 "$program" 2>/dev/null || { ended=0; break; }
        sleep 0.2
    done
    [ "$ended" = 1 ] && kill "$program" 2>/dev/null
    wait "$program"
    status=$?
    check "orvane.exe ($lang) ends with 0 when its window is closed" is "$ended:$status" "0:0"
}
session en
# The first session's Wine processes end with their server: the second starts on a fresh one, so
# that its window is looked for while nothing of the first is still going away.
wineserver -w 2>/dev/null
session zh

exit $failed
