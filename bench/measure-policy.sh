#!/usr/bin/env bash
# Time and peak memory of delivering a policy of N items (half start windows,
# half shutdown windows) through cvnhost, for one or more builds side by side.
#   bench/measure-policy.sh BUILD_DIR [BUILD_DIR...] -- N [N...]
# e.g. bench/measure-policy.sh build /tmp/old-build -- 10000 100000 2000000
set -euo pipefail
builds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do builds+=("$(cd "$1" && pwd)"); shift; done
[ $# -gt 0 ] && shift
sizes=("$@")
[ ${#builds[@]} -gt 0 ] && [ ${#sizes[@]} -gt 0 ] || { echo "usage: $0 BUILD_DIR... -- N..." >&2; exit 2; }

work=$(mktemp -d /tmp/policy-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

printf '%-10s %-10s %-40s %10s %12s\n' items "file MB" build seconds "max RSS MB"
for n in "${sizes[@]}"; do
  policy="$work/p$n.xml"
  awk -v n="$n" 'BEGIN {
    half = int(n / 2);
    printf "<Policy><HostResource><StartupTime>";
    for (i = 0; i < half; i++) printf "<Item>08:00-18:00</Item>";
    printf "</StartupTime><ShutdownTime>";
    for (i = half; i < n; i++) printf "<Item>20:00-23:00</Item>";
    printf "</ShutdownTime></HostResource></Policy>";
  }' > "$policy"
  size=$(awk -v b="$(stat -c %s "$policy")" 'BEGIN { printf "%.1f", b / 1048576 }')
  for build in "${builds[@]}"; do
    home="$work/home"
    rm -rf "$home"
    /usr/bin/time -f '%e %M' -o "$work/time" \
      "$build/bin/cvnhost" --home "$home" --plugin "$build/lib/libCvnHostResPlugin.so" --for 0 \
      --policy "$policy" > /dev/null 2>&1 || true
    read -r seconds kb < "$work/time"
    printf '%-10s %-10s %-40s %10s %12s\n' "$n" "$size" "$build" "$seconds" "$((kb / 1024))"
  done
done
