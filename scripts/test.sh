#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite twice:
# once in a normal build and once under AddressSanitizer + UBSan; then
# cross-builds the Windows program and its tests and runs them under Wine.
# ZV_SKIP_SANITIZE=1 and ZV_SKIP_WINDOWS=1 skip those passes locally; CI
# runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Reuse earlier compilations when ccache is around (it is optional).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DZV_WERROR=ON "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${ZV_SKIP_SANITIZE:-0}" != "1" ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF
fi
if [ "${ZV_SKIP_WINDOWS:-0}" != "1" ]; then
  ZV_WINDOWS_BUILD_DIR=build/windows ./scripts/build-windows.sh -DZV_BUILD_TESTS=ON
  ctest --test-dir build/windows --output-on-failure -j "$jobs" --timeout 600
fi
