#!/usr/bin/env bash
# The fleet page in a real browser: Debian's chromium, headless, driven by
# playwright-core (installed from the committed lock file under the build tree;
# it never downloads a browser), against `cvnhost-fleet serve` on a free port of
# the loopback. Screenshots go to OUT_DIR. Exit 77 (skipped) only when chromium,
# node or npm is missing.
#   browser-test.sh CVNHOST_FLEET FLEET_PAGE_STORE OUT_DIR
set -euo pipefail
fleet=$1 store_writer=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in chromium node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: the fleet page's browser test needs $tool (scripts/deps.sh installs chromium, nodejs and npm)"
    exit 77
  fi
done
mkdir -p "$out/node"
# playwright-core again only when the lock file changed.
if ! cmp -s "$here/package-lock.json" "$out/node/package-lock.json" || [ ! -d "$out/node/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$out/node/"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$out/node" --no-audit --no-fund --loglevel=error
fi
rm -f "$out"/*.png "$out/fleet.db" "$out/serve.log"
"$store_writer" "$out/fleet.db"
. "$here/serve-page.sh"
serve_page "$fleet" "$out/fleet.db" "$out/serve.log"
FLEET_URL="$url" CHROMIUM="$(command -v chromium)" OUT="$out" PLAYWRIGHT_CORE="$out/node/node_modules/playwright-core" \
  node "$here/fleet-page.cjs"
