#!/usr/bin/env bash
# Installs the package in a throwaway Debian 12 root and uses it as a plant would: apt installs it
# with its dependencies, the example file passes --check, the gateway runs as the user orvane
# against the simulated station and publishes to a local mosquitto, the OPC UA door starts on the
# Node.js the package depends on, and a purge takes the user and /var/lib/orvane away. Run by
# hand, as root, with network access to a Debian mirror:
#   scripts/deb-check.sh [build/orvane_*.deb]     (default: the one in build/, made if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "deb-check.sh: run as root (debootstrap and chroot)" >&2; exit 1; }
deb="${1:-}"
if [ -z "$deb" ]; then
    cmake --build build --target package >/dev/null
    deb="$(ls build/orvane_*_amd64.deb | head -1)"
fi
deb="$(realpath "$deb")"
mirror="${DEB_MIRROR:-http://deb.debian.org/debian}"
for tool in debootstrap mosquitto mosquitto_sub; do
    command -v "$tool" >/dev/null || apt-get install -y -qq debootstrap mosquitto mosquitto-clients
done

root="$(mktemp -d /var/tmp/orvane-deb-check.XXXXXX)"
chmod 755 "$root" # apt's own user reads its lists inside
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for m in dev/pts dev proc sys; do umount -l "$root/$m" 2>/dev/null || true; done
    rm -rf "$root"
}
trap cleanup EXIT
step() { echo "== $*"; }
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"; }
# For a program in the background: its pid is then the program's own, for kill and wait.
in_root_exec() { exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

step "debootstrap bookworm into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -20 "$root.log"; exit 1; }
rm -f "$root.log"
for m in proc sys dev dev/pts; do mkdir -p "$root/$m"; mount --bind "/$m" "$root/$m"; done
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"

step "apt-get install ./$(basename "$deb")"
in_root apt-get update -qq
in_root apt-get install -y -qq "/tmp/$(basename "$deb")" >/dev/null
in_root getent passwd orvane >/dev/null || { echo "FAIL no user orvane"; exit 1; }
in_root id -nG orvane | grep -qw dialout || { echo "FAIL orvane is not in dialout"; exit 1; }
[ "$(in_root stat -c %U /var/lib/orvane)" = orvane ] ||
    { echo "FAIL /var/lib/orvane is not orvane's"; exit 1; }

step "orvane-gateway --check /etc/orvane/example.toml"
in_root orvane-gateway --check /etc/orvane/example.toml

step "the gateway as orvane, against the simulator, publishing to mosquitto"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
broker_port="$(free_port)"
mosquitto -p "$broker_port" >/dev/null 2>&1 &
pids+=($!)
sim_log="$root/tmp/sim.log"
# The simulator reads commands from its standard input: a pipe kept open and silent.
mkfifo "$root/tmp/sim.in"
exec 7<>"$root/tmp/sim.in"
in_root_exec orvane-plcsim --tcp 127.0.0.1:0 --station 05 --live >"$sim_log" 2>&1 <"$root/tmp/sim.in" &
pids+=($!)
for _ in $(seq 50); do grep -q '^ready' "$sim_log" && break; sleep 0.1; done
sim_port="$(grep -oE '127\.0\.0\.1:[0-9]+' "$sim_log" | head -1 | cut -d: -f2)"
[ -n "$sim_port" ] || { echo "FAIL the simulator did not say its port"; cat "$sim_log"; exit 1; }
cat >"$root/etc/orvane/check.toml" <<TOML
[[line]]
name = "line1"
port = "tcp://127.0.0.1:$sim_port"
station = "05"
points = ["D10:2"]

[record]
file = "/var/lib/orvane/check.db"

[publish]
broker = "mqtt://127.0.0.1:$broker_port"
topic = "check"
TOML
timeout 20 mosquitto_sub -p "$broker_port" -t 'check/line1/05/D10' -C 2 -v >"$root/tmp/sub.log" &
sub=$!
sleep 0.5
in_root_exec setpriv --reuid=orvane --regid=orvane --init-groups \
    orvane-gateway /etc/orvane/check.toml >"$root/tmp/gateway.log" 2>&1 &
pids+=($!)
if wait "$sub"; then
    echo "ok   published:"; sed 's/^/     /' "$root/tmp/sub.log"
else
    echo "FAIL nothing published"; cat "$root/tmp/gateway.log"; exit 1
fi
[ -s "$root/var/lib/orvane/check.db" ] || { echo "FAIL no recording in /var/lib/orvane"; exit 1; }
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

step "the OPC UA door on the Node.js the package depends on ($(in_root node --version))"
printf 'secret-for-the-check\n' | in_root orvane-gateway --add-user check --role viewer \
    --users /etc/orvane/check.users >/dev/null
chown "$(in_root id -u orvane):$(in_root id -g orvane)" "$root/etc/orvane/check.users"
opcua_port="$(free_port)"
cat >>"$root/etc/orvane/check.toml" <<TOML

[users]
file = "/etc/orvane/check.users"

[opcua]
listen = "127.0.0.1:$opcua_port"
pki_dir = "/var/lib/orvane/opcua"
TOML
in_root_exec setpriv --reuid=orvane --regid=orvane --init-groups \
    orvane-gateway /etc/orvane/check.toml >"$root/tmp/gateway-opcua.log" 2>&1 &
pids+=($!)
for _ in $(seq 150); do grep -q "opcua: listening on" "$root/tmp/gateway-opcua.log" && break; sleep 0.2; done
if grep -q "opcua: listening on" "$root/tmp/gateway-opcua.log"; then
    echo "ok   $(grep -m1 'opcua: listening on' "$root/tmp/gateway-opcua.log")"
else
    echo "FAIL the OPC UA server did not listen"; cat "$root/tmp/gateway-opcua.log"; exit 1
fi
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
rm -f "$root/etc/orvane/check.toml" "$root/etc/orvane/check.users"

step "apt-get purge orvane"
in_root apt-get purge -y -qq orvane
if in_root getent passwd orvane >/dev/null; then echo "FAIL the user orvane is still there"; exit 1; fi
[ ! -e "$root/var/lib/orvane" ] || { echo "FAIL /var/lib/orvane is still there"; exit 1; }
[ ! -e "$root/etc/orvane/example.toml" ] || { echo "FAIL the conffile is still there"; exit 1; }
echo "deb-check: all passed"
