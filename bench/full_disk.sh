#!/bin/bash
# The gateway's outputs on a full disk, as a plant meets one: the recording and the broker's
# backlog on a small tmpfs, one line of 64 words and 64 bits against orvane-plcsim, every sample
# recorded and published. The disk fills; then a file laid there first is removed (the space
# freed). Prints when each output said it failed and resumed, /healthz meanwhile, and how many
# samples the broker got while the recording could not take them. Needs root (mount) and
# mosquitto; BUILD is the build folder (default build).
set -euo pipefail
BUILD=${BUILD:-build}
SIZE=${SIZE:-3m}
FREED_KB=${FREED_KB:-2048} # laid on the disk first, removed later
WORK=$(mktemp -d)
DISK=$WORK/disk
mkdir -p "$DISK"
cleanup() {
    [[ -n ${GW:-} ]] && kill "$GW" 2>/dev/null && wait "$GW" 2>/dev/null || true
    [[ -n ${SUB:-} ]] && kill "$SUB" 2>/dev/null || true
    [[ -n ${BROKER:-} ]] && kill "$BROKER" 2>/dev/null || true
    [[ -n ${SIM:-} ]] && kill "$SIM" 2>/dev/null || true
    umount "$DISK" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
mount -t tmpfs -o size="$SIZE" tmpfs "$DISK"
head -c $((FREED_KB * 1024)) /dev/zero >"$DISK/filler"

"$BUILD/tools/plcsim/orvane-plcsim" --link "$WORK/line1" --station 00 --live >/dev/null 2>&1 <&- &
SIM=$!
for _ in $(seq 100); do [[ -e $WORK/line1 ]] && break; sleep 0.05; done
# A port the system has free at the moment.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$WORK/mosquitto.conf" <<CONF
listener $PORT 127.0.0.1
allow_anonymous true
CONF
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/broker.log" 2>&1 &
BROKER=$!
for _ in $(seq 100); do mosquitto_pub -h 127.0.0.1 -p "$PORT" -t probe -n 2>/dev/null && break; sleep 0.05; done
mosquitto_sub -h 127.0.0.1 -p "$PORT" -t 'plant/line1/00/#' -q 1 >"$WORK/sub.txt" &
SUB=$!
cat >"$WORK/gw.toml" <<CONF
[[line]]
name = "line1"
port = "$WORK/line1"
station = "00"
points = ["D0:64", "M0:64"]

[record]
file = "$DISK/plant.db"
on_change = false

[publish]
broker = "mqtt://127.0.0.1:$PORT"
topic = "plant"
every_sample = true

[web]
listen = "127.0.0.1:0"
CONF
start=$(date +%s.%N)
"$BUILD/orvane-gateway" "$WORK/gw.toml" 2>"$WORK/gw.log" &
GW=$!
at() { echo "$(date +%s.%N) - $start" | bc; }
for _ in $(seq 200); do grep -q "web: serving" "$WORK/gw.log" && break; sleep 0.05; done
WEB=$(grep -o "127.0.0.1:[0-9]*" <(grep "web: serving" "$WORK/gw.log") | head -1)
metric() { curl -s "http://$WEB/metrics" | grep -F "$1 " | awk '{print $NF}'; }

for _ in $(seq 1200); do grep -q "trying again every second" "$WORK/gw.log" && break; sleep 0.1; done
full=$(at)
rows_full=$(sqlite3 "file:$DISK/plant.db?mode=ro" "SELECT count(*) FROM sample" 2>/dev/null || echo ?)
msgs_full=$(wc -l <"$WORK/sub.txt")
sleep 10
health=$(curl -s -o /dev/null -w "%{http_code}" "http://$WEB/healthz")
reason=$(curl -s "http://$WEB/healthz" | head -1)
msgs_during=$(($(wc -l <"$WORK/sub.txt") - msgs_full))
unstored=$(metric 'orvane_output_unstored_total{output="broker line1"}')
curl -s "http://$WEB/metrics" | grep "^orvane_output" > "$WORK/metrics.txt" || true
dropped=$(metric 'orvane_output_dropped_total{output="record"}')
waiting=$(metric 'orvane_output_backlog{output="record"}')
taken=$(metric 'orvane_output_queued_total{output="record"}')

rm "$DISK/filler"
freed=$(at)
for _ in $(seq 400); do grep -q "the file takes samples again" "$WORK/gw.log" && break; sleep 0.05; done
resumed=$(at)
sleep 3
health_after=$(curl -s -o /dev/null -w "%{http_code}" "http://$WEB/healthz")
stored=$(metric 'orvane_output_sent_total{output="record"}')
taken_after=$(metric 'orvane_output_queued_total{output="record"}')
dropped_after=$(metric 'orvane_output_dropped_total{output="record"}')
waiting_after=$(metric 'orvane_output_backlog{output="record"}')

printf 'disk full after %.1f s (%s rows in the file); /healthz %s "%s" 10 s later\n' "$full" "$rows_full" "$health" "$reason"
printf 'while full (10 s): %s messages reached the broker, %s of them not stored; the recording: %s samples taken, %s waiting in memory, %s dropped\n' "$msgs_during" "$unstored" "$taken" "$waiting" "$dropped"
printf 'space freed at %.1f s: the recording resumed %.2f s later; /healthz %s 3 s on; taken %s = stored %s + waiting %s + dropped %s\n' "$freed" "$(echo "$resumed - $freed" | bc)" "$health_after" "$taken_after" "$stored" "$waiting_after" "$dropped_after"
grep -E "record:|backlog" "$WORK/gw.log" | sed 's/^/log: /'
sed "s/^/metrics while full: /" "$WORK/metrics.txt"
