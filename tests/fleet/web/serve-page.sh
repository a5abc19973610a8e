# Sourced by the fleet page's scripts: serve_page CVNHOST_FLEET DB LOG starts
# `cvnhost-fleet serve` on a free loopback port, sets $server (its pid) and $url
# (http://127.0.0.1:PORT, from its line on standard error), and ends it on exit.
serve_page() {
  "$1" --db "$2" serve --listen 127.0.0.1:0 2>"$3" &
  server=$!
  trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
  url=""
  for _ in $(seq 1 600); do
    url=$(sed -n 's|.*serving the fleet page on \(http://[^ /]*\)/.*|\1|p' "$3")
    [ -n "$url" ] && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  echo "the fleet page did not start:" >&2
  cat "$3" >&2
  exit 1
}
