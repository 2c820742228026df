#!/usr/bin/env bash
# Builds Orvane and the simulated station, starts the station on a virtual serial line as Com1
# and opens Orvane on it. Closing the window stops the station.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target orvane orvane-plcsim

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'MSG'
Orvane is a desktop program and there is no display here (DISPLAY and WAYLAND_DISPLAY are
not set). Run it from a desktop session, or under a virtual display:
    ORVANE_WITH_XVFB=1 bash scripts/setup-debian.sh && xvfb-run -a bash scripts/run.sh
MSG
    exit 1
fi

dir="${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}"
link="$dir/orvane-plcsim-$$"
ready="$dir/orvane-plcsim-$$.out"
build/tools/plcsim/orvane-plcsim --link "$link" --live </dev/null >"$ready" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 100); do
    grep -q '^ready' "$ready" 2>/dev/null && break
    kill -0 "$sim" 2>/dev/null || { echo "the simulated station did not start" >&2; exit 1; }
    sleep 0.05
done
echo "Simulated station on $link (Com1). Type D10 and Enter in the address box."
ORVANE_COM1="$link" build/orvane "$@"
