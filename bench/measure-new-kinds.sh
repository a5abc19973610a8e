#!/usr/bin/env bash
# What the Linux-only kinds (slots 24 and up of contract/ResourceTypes.def:
# interfaces, file systems, ports, virtualisation ...) add to a first inventory:
# `cvnhost --once` on a fresh home, alternately with every kind and with those
# kinds' getters answering "failed" (a preloaded shim, so their monitors do
# nothing and the rest of the run is the same), round by round in the same run.
# Prints each run's CPU (user + system) and, with --callgrind, the instructions
# of each variant counted exactly by valgrind (one run each: the machine's noise
# does not touch that figure).
#
# usage: bench/measure-new-kinds.sh BUILD_DIR [OUT_DIR] [--rounds R] [--callgrind]
# Needs /usr/bin/time and a C compiler (cc); valgrind for --callgrind.
set -euo pipefail

usage() { sed -n 's/^# usage: //p' "$0" >&2; exit 2; }

positional=() rounds=5 callgrind=0
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage; rounds="$2"; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) positional+=("$1"); shift ;;
    esac
done
[ "${#positional[@]}" -ge 1 ] && [ "${#positional[@]}" -le 2 ] || usage
build="$(cd "${positional[0]}" && pwd)"
cvnhost="$build/bin/cvnhost"
[ -x "$cvnhost" ] || { echo "no $cvnhost" >&2; exit 2; }
out="${positional[1]:-$(mktemp -d /tmp/measure-new-kinds.XXXXXX)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
here="$(cd "$(dirname "$0")/.." && pwd)"

# The getters of the list kinds from slot 24 on, as the one list names them.
mapfile -t getters < <(python3 - "$here/contract/ResourceTypes.def" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
for m in re.finditer(r'HOSTRES_(?:LIST|RECORD)_TYPE\(\s*\w+\s*,\s*(\d+)\s*,\s*\w+\s*,\s*(\w+)', text):
    if int(m.group(1)) >= 24:
        print(m.group(2))
EOF
)
[ "${#getters[@]}" -gt 0 ] || { echo "no kinds from slot 24 in the list" >&2; exit 2; }

shim="$out/silence-new-kinds.so"
{
    echo '#include <stdint.h>'
    for g in "${getters[@]}"; do echo "int32_t $g(void **out) { if (out) *out = 0; return 1; }"; done
} >"$out/silence-new-kinds.c"
cc -shared -fPIC -O2 -o "$shim" "$out/silence-new-kinds.c"

run() {  # run VARIANT ROUND: prints "user system" of one --once on a fresh home
    local variant="$1" round="$2" home="$out/home-$1-$2"
    rm -rf "$home"
    local preload=()
    [ "$variant" = without ] && preload=(env "LD_PRELOAD=$shim")
    "${preload[@]}" /usr/bin/time -f "%U %S" -o "$out/time-$variant-$round" \
        "$cvnhost" --home "$home" --once >/dev/null 2>"$out/stderr-$variant-$round" ||
        { echo "cvnhost --once ($variant) failed: see $out/stderr-$variant-$round" >&2; exit 1; }
    awk '{printf "%.3f\n", $1 + $2}' "$out/time-$variant-$round"
}

echo "kinds silenced in 'without': ${getters[*]}"
with=() without=()
for ((r = 1; r <= rounds; r++)); do
    without+=("$(run without "$r")")
    with+=("$(run with "$r")")
    echo "round $r: with ${with[-1]} s, without ${without[-1]} s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
mw="$(median "${with[@]}")" mo="$(median "${without[@]}")"
echo "median CPU: with $mw s, without $mo s, ratio $(awk -v a="$mw" -v b="$mo" 'BEGIN {printf "%.3f", a / b}')"

if [ "$callgrind" = 1 ]; then
    command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
    instructions() {  # instructions VARIANT: total Ir of all threads of one --once
        local variant="$1" home="$out/cg-home-$1"
        rm -rf "$home" "$out"/cg-"$variant".*
        local preload=()
        [ "$variant" = without ] && preload=(env "LD_PRELOAD=$shim")
        "${preload[@]}" valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$out/cg-$variant.%p" \
            "$cvnhost" --home "$home" --once >/dev/null 2>"$out/cg-stderr-$variant"
        grep -h '^summary:' "$out"/cg-"$variant".* | awk '{s += $2} END {print s}'
    }
    iw="$(instructions with)" io="$(instructions without)"
    echo "instructions: with $iw, without $io, ratio $(awk -v a="$iw" -v b="$io" 'BEGIN {printf "%.3f", a / b}')"
fi
