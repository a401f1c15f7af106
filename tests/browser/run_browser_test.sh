#!/usr/bin/env bash
# Runs one browser test script in headless Chromium.
#   run_browser_test.sh SCRIPT.js BUILD_FOLDER SECONDS [ARGS...]
# The script gets BUILD_FOLDER CHROMIUM ARGS... and is stopped after SECONDS.
# Exits 77 (skipped) when Chromium or Node is missing. puppeteer-core comes
# from npm (`npm ci` against the committed lock file) into the build folder.
set -euo pipefail
script=$1
out=$2
seconds=$3
shift 3
chromium=${ZV_CHROMIUM:-$(command -v chromium || echo /usr/bin/chromium)}
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$chromium" ]; then
  echo "skipped: $chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: node and npm are needed"
  exit 77
fi

modules=$("$here/npm_modules.sh" "$out/npm")
# TERM first: the script then stops the programs it started.
NODE_PATH="$modules" timeout -k 10 "$seconds" node "$here/$script" "$out" "$chromium" "$@"
