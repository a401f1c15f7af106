#!/usr/bin/env bash
# Prints how fast the inspector page opens a delivery while webhooks keep
# Chromium (see page_detail_bench.js for what each figure is).
#   bench/page_detail_bench.sh [BUILD_FOLDER=build/release] [rate=400] [seconds=60]
# Needs the zv_inspect_page_server target built in BUILD_FOLDER, Node and
# Chromium (ZV_CHROMIUM, else chromium on PATH); puppeteer-core is
# installed from tests/browser's lock file into the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
rate=${2:-400}
seconds=${3:-60}
chromium=${ZV_CHROMIUM:-$(command -v chromium || echo /usr/bin/chromium)}
server=$build/tests/browser/zv_inspect_page_server
if [ ! -x "$server" ]; then
  echo "build it first: cmake --build $build --target zv_inspect_page_server" >&2
  exit 1
fi
if [ ! -x "$chromium" ]; then
  echo "$chromium is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
modules=$("$here/../tests/browser/npm_modules.sh" "$build/tests/browser/npm")
NODE_PATH="$modules" timeout -k 10 600 node "$here/page_detail_bench.js" "$server" "$chromium" "$rate" "$seconds"
