#!/usr/bin/env bash
# The deb-src entry scripts/qt-for-windows.sh adds to take Debian's qtbase source: for each kind
# of apt sources a fresh Debian 12 machine may have, the entry it would write (or that none is
# needed, or that there is no Debian entry to derive one from).
#   tests/tst_debsrc.sh SCRIPT
set -uo pipefail
script="${1:?scripts/qt-for-windows.sh}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failed=0

case_of() { # NAME FILE CONTENT EXPECTED
    local dir="$tmp/$1" got
    mkdir -p "$dir/sources.list.d"
    printf '%s\n' "$3" >"$dir/$2"
    got="$(bash "$script" --deb-src-entry "$dir" 2>&1; echo "exit $?")"
    if [ "$got" = "$4" ]; then
        echo "ok   $1"
    else
        printf 'FAIL %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$4" "$got"
        failed=1
    fi
}

case_of "one-line entry with options, after the security one" sources.list \
'# the security archive first; its path is not /debian
deb http://security.debian.org/debian-security bookworm-security main
  deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main contrib' \
'list
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main contrib
exit 0'

case_of "deb822 stanza, after the security one" sources.list.d/debian.sources \
'Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main

Types: deb
# a mirror of the archive
URIs: http://deb.debian.org/debian/
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
'sources
Types: deb-src
URIs: http://deb.debian.org/debian/
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
exit 0'

case_of "a deb-src entry already there" sources.list \
'deb http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm main' \
'has deb-src
exit 0'

case_of "a deb822 stanza with deb-src already" sources.list.d/debian.sources \
'Types: deb deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main' \
'has deb-src
exit 0'

case_of "no Debian archive at all" sources.list \
'deb https://packages.example.com/apt stable main' \
'no Debian entry
exit 1'

exit $failed
