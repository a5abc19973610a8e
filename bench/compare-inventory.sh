#!/usr/bin/env bash
# Whole-process cost of two builds side by side on this machine, the runs of
# the two (and of fusioninventory-inventory, when installed) alternating so
# that the noise of a shared machine falls on both alike:
#   first inventory  cvnhost --home FRESH --for 75
#   steady run       cvnhost --home SAME --for 75 right after it (unchanged machine)
# then strace -f -c of a first inventory of the new build, and, with a test
# collector directory (bench/measure-inventory.sh BUILD OUT --software 20000
# writes one as OUT/collector-20000), the first inventory and steady run of
# both builds over it.
#
# usage: bench/compare-inventory.sh OLD_BUILD NEW_BUILD OUT_DIR [COLLECTOR_DIR]
# Each *.time file holds "user-seconds system-seconds max-RSS-KB".
set -u
[ $# -ge 3 ] || { sed -n 's/^# usage: //p' "$0" >&2; exit 2; }
old="$1/bin/cvnhost"
new="$2/bin/cvnhost"
out="$3"
collector="${4:-}"
mkdir -p "$out"
t() { /usr/bin/time -f "%U %S %M" -o "$1" "${@:2}" >/dev/null 2>&1; }
for round in 1 2 3; do
    for b in old new; do
        bin=${!b}
        h="$out/home-$b-$round"
        rm -rf "$h"
        t "$out/first-$b-$round.time" "$bin" --home "$h" --for 75
        t "$out/steady-$b-$round.time" "$bin" --home "$h" --for 75
    done
    command -v fusioninventory-inventory >/dev/null && t "$out/fusion-$round.time" fusioninventory-inventory
done
rm -rf "$out/strace-new"
strace -f -c -o "$out/strace-new.txt" "$new" --home "$out/strace-new" --for 75 >/dev/null 2>&1
ls "$out/strace-new/mq" | wc -l >"$out/strace-new.messages"
if [ -n "$collector" ]; then
    for b in old new; do
        bin=${!b}
        lib="$(dirname "$(dirname "$bin")")/testlib"
        rm -rf "$out/sw-$b"
        LD_LIBRARY_PATH="$lib" CVN_TEST_COLLECTOR_DIR="$collector" t "$out/sw-first-$b.time" "$bin" --home "$out/sw-$b" --for 75
        LD_LIBRARY_PATH="$lib" CVN_TEST_COLLECTOR_DIR="$collector" t "$out/sw-steady-$b.time" "$bin" --home "$out/sw-$b" --for 75
    done
fi
for f in "$out"/*.time; do echo "$(basename "$f" .time): $(cat "$f")"; done
