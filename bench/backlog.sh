#!/bin/bash
# The gateway's store and forward in its recording: one line of 64 words and 64 bits against
# orvane-plcsim --live, recorded on change and published through a local mosquitto.
#  1. on change, 30 s: rows the publisher stored and sent, and what is left in the file;
#  2. every sample with backlog_max_mb = 1 and the broker away for 30 s: the rows waiting stay
#     under the bound, the oldest are dropped and counted; when the broker is back the file
#     drains.
# Needs mosquitto; BUILD is the build folder (default build).
set -euo pipefail
BUILD=${BUILD:-build}
SECONDS_ON=${SECONDS_ON:-30}
WORK=$(mktemp -d)
cleanup() {
    [[ -n ${GW:-} ]] && kill "$GW" 2>/dev/null && wait "$GW" 2>/dev/null || true
    [[ -n ${SUB:-} ]] && kill "$SUB" 2>/dev/null || true
    [[ -n ${BROKER:-} ]] && kill "$BROKER" 2>/dev/null || true
    [[ -n ${SIM:-} ]] && kill "$SIM" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
"$BUILD/tools/plcsim/orvane-plcsim" --link "$WORK/line1" --station 00 --live >/dev/null 2>&1 <&- &
SIM=$!
for _ in $(seq 100); do [[ -e $WORK/line1 ]] && break; sleep 0.05; done
# A port the system has free at the moment.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$PORT" >"$WORK/mosquitto.conf"
broker() {
    mosquitto -c "$WORK/mosquitto.conf" >>"$WORK/broker.log" 2>&1 &
    BROKER=$!
    for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$PORT" -t probe -n 2>/dev/null && break; sleep 0.05; done
}
broker
config() {
    cat >"$WORK/gw.toml" <<CONF
[[line]]
name = "line1"
port = "$WORK/line1"
station = "00"
points = ["D0:64", "M0:64"]

[record]
file = "$WORK/plant.db"

[publish]
broker = "mqtt://127.0.0.1:$PORT"
topic = "plant"
$1

[web]
listen = "127.0.0.1:0"
CONF
}
gateway() {
    "$BUILD/orvane-gateway" "$WORK/gw.toml" 2>"$WORK/gw.log" &
    GW=$!
    for _ in $(seq 200); do grep -q "web: serving" "$WORK/gw.log" && break; sleep 0.05; done
    WEB=$(grep "web: serving" "$WORK/gw.log" | grep -o "127.0.0.1:[0-9]*" | head -1)
}
metric() { curl -s "http://$WEB/metrics" | grep -F "$1 " | awk '{print $NF}'; }
rows() { sqlite3 "file:$WORK/plant.db?mode=ro" "SELECT count(*) FROM sample WHERE source $1" 2>/dev/null; }
stop_gateway() { kill "$GW"; wait "$GW" || true; GW=; }

config ""
mosquitto_sub -h 127.0.0.1 -p "$PORT" -t 'plant/line1/00/#' -q 1 >"$WORK/sub.txt" &
SUB=$!
gateway
sleep "$SECONDS_ON"
samples=$(metric 'orvane_output_queued_total{output="broker line1"}')
sent=$(metric 'orvane_output_sent_total{output="broker line1"}')
left=$(rows "<> 'record'")
recorded=$(rows "= 'record'")
stop_gateway
kill "$SUB"; SUB=
printf 'on change, %s s: %s samples, %s messages sent and acknowledged (%.1f/s), %s rows of the publisher left in the file (the recorder: %s)\n' \
    "$SECONDS_ON" "$samples" "$sent" "$(echo "$sent / $SECONDS_ON" | bc -l)" "$left" "$recorded"

rm -f "$WORK/plant.db"*
config $'every_sample = true\nbacklog_max_mb = 1'
gateway
sleep 3
kill "$BROKER"; wait "$BROKER" 2>/dev/null || true
sleep "$SECONDS_ON"
waiting=$(rows "<> 'record'")
bound=$(grep -o "the backlog is full ([0-9]* messages)" "$WORK/gw.log" | head -1 || true)
dropped=$(metric 'orvane_output_dropped_total{output="broker line1"}')
samples=$(metric 'orvane_output_queued_total{output="broker line1"}')
broker
t0=$(date +%s.%N)
# Drained: what is left is what the window holds and the rows acknowledged since the mark was
# last kept (it is kept five times a second).
for _ in $(seq 1200); do
    [[ $(rows "<> 'record'") -le 600 ]] && break
    sleep 0.05
done
drained=$(echo "$(date +%s.%N) - $t0" | bc)
printf 'every sample, backlog_max_mb = 1, broker away %s s: %s rows waiting at the end (%s), %s of %s messages dropped; broker back: the file drained to %s rows in %.1f s\n' \
    "$SECONDS_ON" "$waiting" "$bound" "$dropped" "$samples" "$(rows "<> 'record'")" "$drained"
grep -E "backlog|dropped" "$WORK/gw.log" | sed 's/^/log: /'
