#!/usr/bin/env bash
# Runs the inspector page test in headless Chromium.
#   run_browser_test.sh PAGE_SERVER BUILD_FOLDER
# Exits 77 (skipped) when Chromium or Node is missing. puppeteer-core comes
# from npm (`npm ci` against the committed lock file) into the build folder,
# once per lock file.
set -euo pipefail
server=$1
out=$2
chromium=${ZV_CHROMIUM:-/usr/bin/chromium}
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$chromium" ]; then
  echo "skipped: $chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: node and npm are needed"
  exit 77
fi

modules="$out/npm"
mkdir -p "$modules"
if ! cmp -s "$here/package-lock.json" "$modules/installed-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  (cd "$modules" && timeout 240 npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$modules/installed-lock.json"
fi

NODE_PATH="$modules/node_modules" timeout 200 node "$here/inspector_page_test.js" "$server" "$out" "$chromium"
