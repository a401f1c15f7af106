#!/usr/bin/env bash
# Installs every dependency, builds, and runs the test suites: in a normal
# build, under AddressSanitizer + UBSan, the threaded code (daemon and
# integration tests) under ThreadSanitizer, and as Windows programs under Wine
# (cross-built with MinGW-w64); then the release files (scripts/package.sh)
# with their checks, the MSI's round trip under Wine among them; then every
# fuzz target for a short while. ZV_SKIP_SANITIZE=1, ZV_SKIP_THREAD_SANITIZE=1,
# ZV_SKIP_WINDOWS=1 (which skips the packaging too), ZV_SKIP_PACKAGING=1 and
# ZV_SKIP_FUZZ=1 skip a pass locally; CI runs them all. Each pass prints how
# long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# The Windows libraries (about 15 minutes of compiling on a clean machine)
# build in the background at low priority while the Linux passes run, using
# the time their tests leave the processors idle; the Windows pass waits for
# them. A second run finds them built.
windows_deps=""
if [ "${ZV_SKIP_WINDOWS:-0}" != "1" ]; then
  ./scripts/install-deps.sh --windows
  mkdir -p build
  nice -n 15 ./scripts/windows-deps.sh >build/windows-deps.out 2>build/windows-deps.log &
  windows_deps=$!
fi

# Reuse earlier compilations when ccache is around (it is optional).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# run_suite DIR [cmake options...]; `targets`, `labels` and `excluded`, when
# set, limit what is built and which tests run.
targets=()
labels=""
excluded=""
run_suite() {
  local dir=$1 started=$SECONDS
  shift
  cmake -S . -B "$dir" -G Ninja -DZV_WERROR=ON "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 ${labels:+-L "$labels"} \
    ${excluded:+-E "$excluded"}
  echo "== $dir: $((SECONDS - started)) s" >&2
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${ZV_SKIP_SANITIZE:-0}" != "1" ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF
fi
if [ "${ZV_SKIP_THREAD_SANITIZE:-0}" != "1" ]; then
  # The threaded code: the tunnel's I/O thread, the forwarding thread, the
  # ping worker and the emitter, in the unit tests and through the binary.
  targets=(zv_daemon_tests zv_integration_tests)
  labels="^(zv_daemon_tests|zv_integration_tests)$"
  # Left out: the login tests that stop the password prompt with a signal.
  # That path has one thread, so there is nothing in it for ThreadSanitizer
  # to check, and its runtime defers signals to points of its own choosing:
  # under it the program now and then missed the signal and the test waited
  # out its limit, never in the other passes, where these tests run.
  excluded="^LoginCommandTest\.(AnInterruptRestoresTheTerminal|ATerminationSignalRestoresTheTerminal|ASuspendKeyLeavesTheReadWorking)$"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite build/thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE_THREAD=ON -DZV_BUILD_BENCH=OFF
  targets=()
  labels=""
  excluded=""
fi
if [ "${ZV_SKIP_WINDOWS:-0}" != "1" ]; then
  started=$SECONDS
  if ! wait "$windows_deps"; then
    cat build/windows-deps.log >&2
    exit 1
  fi
  echo "== Windows libraries ready after waiting $((SECONDS - started)) s" >&2
  ZV_WINDOWS_BUILD_DIR=build/windows ./scripts/build-windows.sh -DZV_BUILD_TESTS=ON
  ctest --test-dir build/windows --output-on-failure -j "$jobs" --timeout 600
  echo "== build/windows: $((SECONDS - started)) s" >&2
fi
# The release files from the programs the passes above built, then their
# checks: contents, the Debian package unpacked and run, the manual page,
# and the MSI's round trip under Wine in a fresh prefix.
if [ "${ZV_SKIP_WINDOWS:-0}" != "1" ] && [ "${ZV_SKIP_PACKAGING:-0}" != "1" ]; then
  started=$SECONDS
  ZV_LINUX_BUILD_DIR=build/release ZV_WINDOWS_BUILD_DIR=build/windows ZV_DIST_DIR=build/dist ./scripts/package.sh
  timeout 300 tests/packaging/check_release_files.sh build/dist
  timeout 600 tests/packaging/msi_round_trip.sh build/dist build/windows/src/cli/zendrova.exe
  echo "== packaging: $((SECONDS - started)) s" >&2
fi
if [ "${ZV_SKIP_FUZZ:-0}" != "1" ]; then
  started=$SECONDS
  ./scripts/fuzz.sh "${ZV_FUZZ_SECONDS:-10}"
  echo "== fuzz: $((SECONDS - started)) s" >&2
fi
