#!/usr/bin/env bash
# Prints how fast the inspector page opens a delivery while webhooks keep
# coming, in headless Chromium (see page_detail_bench.js for what each
# figure is).
#   bench/page_detail_bench.sh [BUILD_FOLDER=build/release] [rate=400] [seconds=60]
set -euo pipefail
exec "$(dirname "$0")/page_bench_run.sh" page_detail_bench "${1:-build/release}" "${2:-400}" "${3:-60}"
