#!/usr/bin/env bash
# The Debian package made from this build: every file a plant needs is in it, /etc/orvane's
# example is a conffile, the dependencies come from the linked libraries, the unit starts the
# program where the package puts it, and lintian reports no error.
#   tests/tst_package.sh BUILD-DIR [EXTRA-PATH...]
set -uo pipefail
build="${1:?the build directory}"
shift
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

if ! (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1); then
    cat "$tmp/cpack.log"
    fail "cpack made no package"
    exit 1
fi
deb="$(ls "$tmp"/out/orvane_*_amd64.deb 2>/dev/null | head -1)"
[ -n "$deb" ] || { fail "no orvane_<version>_amd64.deb in $(ls "$tmp/out")"; exit 1; }
echo "ok   made $(basename "$deb")"

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
for path in \
    /usr/bin/orvane /usr/bin/orvane-link /usr/libexec/orvane/orvane-link-full \
    /usr/bin/orvane-gateway /usr/bin/orvane-plcsim \
    /usr/share/man/man1/orvane.1.gz /usr/share/man/man1/orvane-link.1.gz \
    /usr/share/man/man1/orvane-gateway.1.gz /usr/share/man/man1/orvane-plcsim.1.gz \
    /usr/share/applications/orvane.desktop /usr/share/icons/hicolor/scalable/apps/orvane.svg \
    /usr/lib/systemd/system/orvane-gateway@.service /etc/orvane/example.toml \
    /usr/share/orvane/web/index.html /usr/share/orvane/web/page.js \
    /usr/share/orvane/web/page.css /usr/share/orvane/web/uPlot.iife.min.js \
    /usr/share/doc/orvane/copyright /usr/share/doc/orvane/changelog.gz "$@"; do
    grep -qxF "$path" "$tmp/contents" && echo "ok   holds $path" || fail "the package lacks $path"
done

dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$tmp" ./conffiles ./postinst ./postrm ./control
grep -qxF /etc/orvane/example.toml "$tmp/conffiles" && echo "ok   example.toml is a conffile" ||
    fail "/etc/orvane/example.toml is not a conffile"
depends="$(sed -n 's/^Depends: //p' "$tmp/control")"
libs="adduser libqt6core6 libsqlite3-0 libmosquitto1 libmodbus5"
# With the OPC UA sidecar in the package, Node.js runs it.
grep -qx /usr/share/orvane/opcua/sidecar.js "$tmp/contents" && libs="$libs nodejs"
for lib in $libs; do
    [[ ", $depends," == *", $lib"[\ ,]* ]] && echo "ok   depends on $lib" ||
        fail "Depends lacks $lib: $depends"
done
for script in postinst postrm; do
    sh -n "$tmp/$script" && echo "ok   $script parses" || fail "$script does not parse"
done
# A package installs no service of its own accord: the plant enables its own instance.
if grep -qE 'systemctl[^|]*(enable|start)' "$tmp/postinst"; then
    fail "postinst enables or starts a service"
fi

dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" ./usr/lib/systemd/system/orvane-gateway@.service
unit="$tmp/usr/lib/systemd/system/orvane-gateway@.service"
grep -qx 'ExecStart=/usr/bin/orvane-gateway /etc/orvane/%i.toml' "$unit" &&
    echo "ok   the unit starts /usr/bin/orvane-gateway" ||
    fail "the unit's ExecStart: $(grep ExecStart= "$unit")"

if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$deb" >"$tmp/lintian" 2>&1
    if grep -q '^E: ' "$tmp/lintian"; then
        grep '^E: ' "$tmp/lintian"
        fail "lintian reports errors"
    else
        echo "ok   lintian: no errors ($(grep -c '^W: ' "$tmp/lintian") warnings)"
    fi
else
    fail "lintian is not installed (scripts/setup-debian.sh installs it)"
fi
exit $failed
