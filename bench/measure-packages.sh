#!/usr/bin/env bash
# The first inventory and a steady run of cvnhost on a machine of N dpkg
# packages, against fusioninventory-inventory on the same packages, round by
# round (the machine is shared: the runs alternate so that its noise falls on
# both alike):
#   first   cvnhost --home FRESH --once          (the whole first inventory, then exit)
#   steady  cvnhost --home SAME --for SECONDS    (right after it, nothing changed)
#   peer    fusioninventory-inventory >/dev/null (its dpkg-query reads the same database)
# The packages are a generated database (bench/make-dpkg-root.py) mounted over
# /var/lib/dpkg in a private mount namespace of this script: both programs read
# it where they read the real one, and nothing outside the namespace sees it.
# Every other source is this machine's own. Needs root (unshare -m), /usr/bin/time
# and python3; the peer is skipped when not installed.
#
# usage: bench/measure-packages.sh BUILD_DIR N [OUT_DIR] [--rounds R] [--for SECONDS]
# Prints each run's CPU (user + system) and peak RSS, then min / median / max.
set -euo pipefail

usage() { sed -n 's/^# usage: //p' "$0" >&2; exit 2; }

if [ "${MEASURE_PACKAGES_INSIDE:-}" != 1 ]; then
    positional=() rounds=3 seconds=75
    while [ $# -gt 0 ]; do
        case "$1" in
        --rounds) [ $# -ge 2 ] || usage; rounds="$2"; shift 2 ;;
        --for) [ $# -ge 2 ] || usage; seconds="$2"; shift 2 ;;
        -h | --help) usage ;;
        -*) usage ;;
        *) positional+=("$1"); shift ;;
        esac
    done
    [ "${#positional[@]}" -ge 2 ] && [ "${#positional[@]}" -le 3 ] || usage
    build="${positional[0]}" count="${positional[1]}" out="${positional[2]:-}"
    [ -n "$build" ] && [[ "$count" =~ ^[0-9]+$ ]] && [[ "$rounds" =~ ^[1-9][0-9]*$ ]] || usage
    [[ "$seconds" =~ ^[0-9]+$ ]] || usage
    build="$(cd "$build" && pwd)"
    [ -x "$build/bin/cvnhost" ] || { echo "no $build/bin/cvnhost" >&2; exit 2; }
    [ -n "$out" ] || out="$(mktemp -d /tmp/measure-packages.XXXXXX)"
    mkdir -p "$out"
    out="$(cd "$out" && pwd)"
    root="$out/root-$count"
    if [ ! -f "$root/var/lib/dpkg/status" ]; then
        echo "# writing $count packages to $root"
        python3 "$(dirname "$0")/make-dpkg-root.py" "$count" "$root"
    fi
    export MEASURE_PACKAGES_INSIDE=1 BUILD="$build" ROOT="$root" OUT="$out" ROUNDS="$rounds" SECONDS_FOR="$seconds"
    exec unshare -m --propagation private bash "$0"
fi

mount --bind "$ROOT/var/lib/dpkg" /var/lib/dpkg
cvnhost="$BUILD/bin/cvnhost"
clean_env=(env -u LD_LIBRARY_PATH -u CVN_TEST_COLLECTOR_DIR -u CVN_DEBUG_OUTPUT -u CVN_HOST_HOME)
echo "# $(date -u '+%Y-%m-%d %H:%M:%S UTC') $(hostname), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# /var/lib/dpkg: $(grep -c '^Package:' /var/lib/dpkg/status) packages (from $ROOT); out $OUT"

# label command...: one run under /usr/bin/time; appends "label cpu rss_mib exit" to the results
results="$OUT/results.txt"
: >"$results"
timed() {
    local label="$1"
    shift
    local rc=0
    /usr/bin/time -f "%U %S %M" -o "$OUT/$label.time" "$@" >"$OUT/$label.out" 2>"$OUT/$label.err" || rc=$?
    read -r user sys rss <"$OUT/$label.time"
    local cpu mib
    cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')"
    mib="$(awk -v k="$rss" 'BEGIN{printf "%.1f", k/1024}')"
    printf '%-18s cpu %7s s  peak RSS %7s MiB  exit %s\n' "$label" "$cpu" "$mib" "$rc"
    echo "${label%-*} $cpu $mib $rc" >>"$results"
}

for round in $(seq 1 "$ROUNDS"); do
    home="$OUT/home-$round"
    rm -rf "$home"
    timed "first-$round" "${clean_env[@]}" "$cvnhost" --home "$home" --once --for 900
    echo "  $(find "$home/mq" -maxdepth 1 -type f | wc -l) messages, $(wc -l <"$home/audit.log") audit lines"
    timed "steady-$round" "${clean_env[@]}" "$cvnhost" --home "$home" --for "$SECONDS_FOR"
    if command -v fusioninventory-inventory >/dev/null; then
        timed "peer-$round" fusioninventory-inventory
        echo "  $(grep -c '<SOFTWARES>' "$OUT/peer-$round.out") software entries in its XML"
    fi
done

echo "# min / median / max of $ROUNDS round(s): CPU s, peak RSS MiB"
for kind in first steady peer; do
    grep -q "^$kind " "$results" || continue
    for column in 2 3; do
        values="$(awk -v k="$kind" -v c="$column" '$1 == k {print $c}' "$results" | sort -g | tr '\n' ' ')"
        printf '%-7s %-4s %s\n' "$kind" "$([ "$column" = 2 ] && echo cpu || echo rss)" \
            "$(echo "$values" | awk '{printf "%s / %s / %s", $1, $(int((NF+1)/2)), $NF}')"
    done
    failed="$(awk -v k="$kind" '$1 == k && $4 != 0' "$results" | wc -l)"
    [ "$failed" -eq 0 ] || echo "$kind: $failed run(s) exited non-zero"
done
