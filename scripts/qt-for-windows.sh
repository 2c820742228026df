#!/usr/bin/env bash
# Makes Qt for 64-bit Windows (MinGW-w64, posix threads) from the source of the Debian's own qtbase,
# once per machine, into a cache that later runs reuse:
#   scripts/qt-for-windows.sh [JOBS]
#   scripts/qt-for-windows.sh --cached    (prints the prefix if it is made, else ends with 1)
#   scripts/qt-for-windows.sh --deb-src-entry APT-DIR   (the deb-src entry it would add there)
# Only what the window and the unit tests need is built: Core, Gui, Widgets, Network (the tcp://
# port), Test, the Windows platform plugin and the styles. The host tools (moc, rcc, uic) are
# Debian's own. The last line printed is the prefix, whose bin/qt-cmake configures a program for
# Windows.
set -euo pipefail

cached_only=0
[ "${1:-}" = --cached ] && { cached_only=1; shift; }
# --deb-src-entry APT-DIR: what would be added to the sources under APT-DIR (for the tests).
entry_only=0
[ "${1:-}" = --deb-src-entry ] && { entry_only=1; apt_dir="${2:?an apt directory}"; shift 2; }
# apt-get source needs a deb-src entry. Without one, one is added for the archive (and suites and
# components) of the system's own Debian entry, in whichever of the two formats that entry uses.
has_deb_src() { # APT-DIR
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' "$1/sources.list" "$1"/sources.list.d/*.list ||
        grep -qsiE '^[[:space:]]*Types:.*deb-src' "$1"/sources.list.d/*.sources
}
# That entry: the first line says the format ("list" or "sources"), the rest is the entry.
deb_src_entry() { # APT-DIR
    local list stanza
    list="$(grep -hsE '^[[:space:]]*deb[[:space:]]+([^#]*[[:space:]])?[a-z]+://[^[:space:]]+/debian/?[[:space:]]' \
        "$1/sources.list" "$1"/sources.list.d/*.list | head -1 || true)"
    if [ -n "$list" ]; then
        list="${list#"${list%%[![:space:]]*}"}"
        printf 'list\n%s\n' "deb-src${list#deb}"
        return 0
    fi
    # The first stanza of a .sources file whose URIs end in /debian: its URIs, Suites,
    # Components and Signed-By, with Types deb-src.
    stanza="$(awk '
        BEGIN { RS = ""; FS = "\n" }
        /(^|\n)[Uu][Rr][Ii][Ss]:[^\n]*\/debian\/?([ \t]|\n|$)/ {
            for (i = 1; i <= NF; i++)
                if ($i ~ /^(URIs|Suites|Components|Signed-By):/) print $i
            exit
        }' "$1"/sources.list.d/*.sources 2>/dev/null || true)"
    [ -n "$stanza" ] || return 1
    printf 'sources\nTypes: deb-src\n%s\n' "$stanza"
}
if [ "$entry_only" = 1 ]; then
    has_deb_src "$apt_dir" && { echo "has deb-src"; exit 0; }
    deb_src_entry "$apt_dir" || { echo "no Debian entry" >&2; exit 1; }
    exit 0
fi
jobs="${1:-$(nproc)}"
version="$(dpkg-query -W -f='${Version}' qt6-base-dev)" # as 6.4.2+dfsg-10: the host tools'
upstream="${version%%+*}"
upstream="${upstream%%-*}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/orvane"
prefix="$cache/qt-$upstream-mingw"
# A prefix made before Qt Test was part of it is made again.
if [ -f "$prefix/.complete" ] && [ -f "$prefix/lib/cmake/Qt6Test/Qt6TestConfig.cmake" ]; then
    echo "$prefix"
    exit 0
fi
[ "$cached_only" = 1 ] && exit 1

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

if ! has_deb_src /etc/apt; then
    entry="$(deb_src_entry /etc/apt)" ||
        { echo "no Debian entry in the apt sources to take the source from" >&2; exit 1; }
    printf '%s\n' "${entry#*$'\n'}" |
        $sudo tee "/etc/apt/sources.list.d/orvane-deb-src.${entry%%$'\n'*}" >/dev/null
    $sudo apt-get update -qq
fi

work="$cache/qt-$upstream-mingw-build"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
start=$(date +%s)
# The source of exactly the host tools' version, so that Debian's moc and rcc match the libraries.
apt-get source -qq --only-source "qt6-base=$version" >/dev/null 2>apt-source.log ||
    { cat apt-source.log >&2; exit 1; }
fetched=$(date +%s)
src="$(find . -maxdepth 1 -type d -name 'qt6-base-*' | head -1)"
[ -n "$src" ] || { echo "apt-get source left no qt6-base directory" >&2; exit 1; }

# qt-cmake refers to this file by its absolute path, so it lives in the cache beside the prefix.
toolchain="$cache/qt-$upstream-mingw.toolchain.cmake"
cat >"$toolchain" <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
EOF

# The modules and parts the window does not use are off: no TLS (the tcp:// port is raw TCP), no
# Direct2D plugin, and with it no DirectWrite font database (the plugin's default is GDI's). The tablet events' header is missing
# from Debian's source; OpenGL stays on, since the Windows platform plugin needs it to compile.
cmake -S "$src" -B build -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DQT_BUILD_TOOLS_BY_DEFAULT=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_sql=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_tuiotouch=OFF \
    -DFEATURE_ssl=OFF -DFEATURE_schannel=OFF -DFEATURE_networklistmanager=OFF \
    >configure.log 2>&1 || { tail -40 configure.log >&2; exit 1; }
configured=$(date +%s)
cmake --build build -j"$jobs" >build.log 2>&1 || { grep -m3 -A3 -E '^FAILED|error:' build.log >&2; exit 1; }
built=$(date +%s)
rm -f "$prefix/.complete"
cmake --install build >install.log 2>&1 || { tail -20 install.log >&2; exit 1; }
done_at=$(date +%s)

printf 'source %s\nconfigure %s\nbuild %s\ninstall %s\ntotal %s\njobs %s\ncores %s\n' \
    $((fetched - start)) $((configured - fetched)) $((built - configured)) $((done_at - built)) \
    $((done_at - start)) "$jobs" "$(nproc)" >"$prefix/build-seconds"
touch "$prefix/.complete"
cd "$cache"
rm -rf "$work"
echo "Qt for Windows built in $((done_at - start)) s with $jobs jobs" >&2
echo "$prefix"
