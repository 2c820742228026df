#!/usr/bin/env bash
# Instructions a poll cycle of the window, counted by callgrind (deterministic, unlike CPU time):
#   bash bench/cycle_instructions.sh BUILD_DIR [CYCLES]
# prints one line a case ("D10 16-bit: 26101 instructions a cycle, ...") and its row for the
# table of scripts/bench.sh.
set -euo pipefail
build="${1:?build directory}"
cycles="${2:-2000}"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
QT_QPA_PLATFORM=offscreen valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$out/cg.out" "$build/bench/bench_cycle" --cycles "$cycles" >/dev/null 2>"$out/log" ||
    { cat "$out/log" >&2; exit 1; }
# The in-process station answers inside the window's write (the fake port calls it): its share,
# the inclusive count of that handler, is given apart so that the window's own figure shows.
for f in "$out"/cg.out.*; do
    name="$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")"
    total="$(sed -n 's/^summary: //p;s/^totals: //p' "$f" | head -n1 | awk '{print $1}')"
    [ -n "$name" ] && [ -n "$total" ] || continue
    station="$(callgrind_annotate --inclusive=yes --threshold=100 "$f" 2>/dev/null |
        grep -m1 '_Function_handler.*SimLine::SimLine' | awk '{gsub(",", "", $1); print $1}' || true)"
    station="${station:-0}"
    echo "$name: $((total / cycles)) instructions a cycle, $(((total - station) / cycles)) without the simulated station's"
    echo "ROW|Instructions a poll cycle of the window, $name (callgrind, fake port)|$((total / cycles)), $(((total - station) / cycles)) without the simulated station's|for comparison|—"
done
