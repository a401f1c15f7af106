#!/usr/bin/env bash
# Prints how soon the inspector page shows 1,000 deliveries in headless
# Chromium (see page_paint_bench.js for what each figure is).
#   bench/page_paint_bench.sh [BUILD_FOLDER=build/release] [runs=10] [rows=1000]
set -euo pipefail
exec "$(dirname "$0")/page_bench_run.sh" page_paint_bench "${1:-build/release}" "${2:-10}" "${3:-1000}"
