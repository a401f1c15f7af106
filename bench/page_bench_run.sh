#!/usr/bin/env bash
# What the page benchmarks share: runs bench/SCRIPT.js in Node against the
# page server of BUILD_FOLDER and headless Chromium, with further arguments
# after those two.
#   bench/page_bench_run.sh SCRIPT BUILD_FOLDER [ARGS...]
# Needs the zv_inspect_page_server target built in BUILD_FOLDER, Node and
# Chromium (ZV_CHROMIUM, else chromium on PATH); puppeteer-core is
# installed from tests/browser's lock file into the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$1
build=$2
shift 2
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
NODE_PATH="$modules" timeout -k 10 600 node "$here/$script.js" "$server" "$chromium" "$@"
