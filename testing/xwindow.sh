# Driving the window on a virtual X display from a shell script, as the operator does: the
# display, the window found by its title, clicks at the window's own coordinates, keys, and a
# picture of the screen. Shared by scripts/wine-e2e.sh and the benchmarks; sourced, not run.
# Needs Xvfb and xdotool; the picture needs orvane-screengrab of the Linux build.

XVFB_PID=""

# A display of its own: 1024x768 at 96 dots per inch, so that twips are 15 to a pixel.
xvfb_start() { # DIR: where the display's number is handed over
    local dfile="$1/display"
    : >"$dfile"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$dfile" 2>/dev/null &
    XVFB_PID=$!
    local i
    for i in $(seq 100); do
        [ -s "$dfile" ] && break
        sleep 0.1
    done
    [ -s "$dfile" ] || return 1
    export DISPLAY=":$(cat "$dfile")"
}

xvfb_stop() {
    [ -n "$XVFB_PID" ] || return 0
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=""
}

# The ids of the shown windows whose title is TITLE, one a line. A window destroyed while xdotool
# looks at it ends its search with an X error (BadWindow) instead of an answer, whatever that
# window's title: Wine makes and drops windows of its own while a program starts or ends. Such a
# search is no answer and is made again.
window_search() { # TITLE
    local got _
    for _ in $(seq 50); do
        got="$(xdotool search --onlyvisible --name "^$1\$" 2>&1)"
        [[ "$got" == *"X Error"* ]] || break
    done
    printf '%s\n' "$got" | grep -E '^[0-9]+$'
}

# The id of the shown window whose title is TITLE, within SECONDS; empty if none came.
window_find() { # TITLE SECONDS
    local limit=$((SECONDS + $2)) wid
    while :; do
        wid="$(window_search "$1" | head -1)"
        [ -n "$wid" ] && { echo "$wid"; return 0; }
        [ "$SECONDS" -lt "$limit" ] || return 1
        sleep 0.2
    done
}

# A window-relative point given in twips (the window's own layout unit), clicked.
window_click_twips() { # WINDOW X Y
    xdotool mousemove --window "$1" $(($2 / 15)) $(($3 / 15)) click 1
}

# The address box and the value box of the window: the centre of each in twips, inside the frame
# of the device (Frame1 at 360,1320; Text1 at 120,1080 size 1215x270; Text2 at 2280,1080 size
# 1935x270).
window_click_address() { window_click_twips "$1" $((360 + 120 + 1215 / 2)) $((1320 + 1080 + 135)); }
window_click_value() { window_click_twips "$1" $((360 + 2280 + 1935 / 2)) $((1320 + 1080 + 135)); }

# Replaces the text of the box that has the focus, then Enter: as an operator does in the value
# box, which takes digits and Backspace alone (no Ctrl+A).
window_enter() { # TEXT
    xdotool key --delay 20 End $(printf 'BackSpace %.0s' $(seq 12))
    xdotool type --delay 20 "$1"
    xdotool key Return
}

screen_grab() { # GRABBER OUT.png
    "$1" "$2"
}
