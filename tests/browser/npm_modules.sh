#!/usr/bin/env bash
# Installs puppeteer-core with `npm ci` against the committed lock file into
# FOLDER (once per lock file) and prints the node_modules path.
#   npm_modules.sh FOLDER
# Held under a lock, so tests and benchmarks started together install once.
set -euo pipefail
modules=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$modules"
install() {
  if ! cmp -s "$here/package-lock.json" "$modules/installed-lock.json"; then
    cp "$here/package.json" "$here/package-lock.json" "$modules/"
    (cd "$modules" && timeout 240 npm ci --no-audit --no-fund --loglevel=error) >&2
    cp "$here/package-lock.json" "$modules/installed-lock.json"
  fi
}
if command -v flock >/dev/null; then
  exec 9>"$modules/.install-lock"
  timeout 250 flock 9 || { echo "npm_modules.sh: timed out waiting for another install" >&2; exit 1; }
fi
install
echo "$modules/node_modules"
