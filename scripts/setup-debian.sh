#!/usr/bin/env bash
# Installs what building, running and testing Orvane needs on Debian 12, when it is missing.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-qpa-plugins libgl-dev
    qt6-tools-dev qt6-l10n-tools help2man man-db libcli11-dev
    fonts-wqy-microhei
    libsqlite3-dev sqlite3 qt6-svg-dev
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix wine wine64
    mosquitto mosquitto-clients libmosquitto-dev openssl
    libtomlplusplus-dev libsystemd-dev libmodbus-dev mbpoll
    libprotobuf-dev protobuf-compiler
    libcpp-httplib-dev libssl-dev prometheus chromium
    valgrind lintian
)
[ "${ORVANE_WITH_XVFB:-0}" = 1 ] && packages+=(xvfb xauth)
# Qt for Windows from Debian's qtbase source, and the window under Wine on a virtual display.
packages+=(dpkg-dev ninja-build xvfb xdotool)

# The gateway page's chart library, the OPC UA door's node-opcua and the drivers of their tests,
# as package-lock.json pins them, into node_modules (the build copies the chart library from
# there; the OPC UA sidecar runs on node-opcua there). Node.js and npm may come from elsewhere;
# Debian's are taken only when there is no npm at all. The pinned node-opcua needs Node.js 18 or
# newer (Debian 12 has 18).
root="$(cd "$(dirname "$0")/.." && pwd)"
web_packages() {
    local major
    major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
    if [ "$major" -lt 18 ]; then
        echo "Node.js 18 or newer is needed for the OPC UA door's node-opcua; found: $(node --version 2>/dev/null || echo none)" >&2
        exit 1
    fi
    [ "$root/node_modules/.package-lock.json" -nt "$root/package-lock.json" ] && return 0
    (cd "$root" && npm ci --no-audit --no-fund </dev/null)
}
if command -v npm >/dev/null; then
    web_packages
else
    packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Run as root or install sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
if command -v npm >/dev/null; then web_packages; fi
