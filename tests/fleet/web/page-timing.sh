#!/usr/bin/env bash
# How long each page of the fleet page takes on a large store (made by
# `fleet_page_store DB --machines 1000 --packages 900`): every address 20 times
# with curl, the median and the slowest of time_total.
#   page-timing.sh CVNHOST_FLEET DB
set -euo pipefail
fleet=$1 db=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/serve-page.sh"
log=$(mktemp)
serve_page "$fleet" "$db" "$log"
rm -f "$log"
t=$(printf 'f1ee7%027x' 1)
printf '%-62s %8s %8s %s\n' PAGE MEDIAN MAX BYTES
for page in /machines "/machines?q=host-99" "/machines?page=20" "/machine?t=$t" "/machine?t=$t&kind=software&page=18" \
            "/api/history?t=$t&kind=software&key=pkg-1" /software "/software?name=pkg-1" \
            "/software?name=pkg-1&min=2.0&below=3.0" "/software?name=pkg-5&exact=1&min=2.0" "/software?page=18" \
            /changes "/changes?kind=software" "/changes?t=$t&kind=software" "/changes?day=2026-01-05" \
            "/changes?page=10000" "/api/machines?page=10000" "/api/software?name=pkg" "/api/changes?kind=accounts"; do
  times=()
  for _ in $(seq 1 20); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "$url$page")")
  done
  bytes=$(curl -s "$url$page" | wc -c)
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  median=$(echo "$sorted" | sed -n 10p)
  max=$(echo "$sorted" | tail -1)
  awk -v p="$page" -v m="$median" -v x="$max" -v b="$bytes" 'BEGIN { printf "%-62s %6.1fms %6.1fms %s\n", p, m * 1000, x * 1000, b }'
done
