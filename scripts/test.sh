#!/usr/bin/env bash
# Installs every dependency, builds, and runs the test suites: in a normal
# build, followed by the demo (scripts/demo.sh) with its programs; with
# clang under AddressSanitizer + UBSan, where the fuzz targets are built too
# and each runs for a short while; the threaded code under
# ThreadSanitizer; as Windows programs under Wine (cross-built with
# MinGW-w64); then the release files (scripts/package.sh) with their checks,
# the MSI's round trip under Wine among them. ZV_SKIP_SANITIZE=1,
# ZV_SKIP_THREAD_SANITIZE=1, ZV_SKIP_WINDOWS=1 (which skips the packaging too),
# ZV_SKIP_PACKAGING=1 and ZV_SKIP_FUZZ=1 skip a pass locally; CI runs them all.
# Each pass prints its build time and its test time.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
# Most tests wait on child processes, sockets and timers rather than compute,
# so twice as many run at once as there are processors.
test_jobs=$((jobs * 2))
total_started=$SECONDS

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

# Compilations are cached (install-deps.sh installs ccache), so a second run
# on the same machine rebuilds little. Precompiled headers need these
# sloppiness settings to be cached.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Paths relative to the clone and no working folder in the hash, so that
  # another clone of the same commit finds the same entries; clang's
  # precompiled headers are hashed by the digest CMake writes beside them
  # (cmake/precompiled_headers.cmake), not by their bytes, which hold the
  # clone's path.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_PCH_EXTSUM=1
fi

# timed LABEL COMMAND...: runs the command and prints how long it took.
timed() {
  local label=$1 started=$SECONDS
  shift
  "$@"
  echo "== $label: $((SECONDS - started)) s" >&2
}

# run_suite DIR [cmake options...]; `targets`, `labels` and `excluded`, when
# set, limit what is built and which tests run.
targets=()
labels=""
excluded=""
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DZV_WERROR=ON "${launcher[@]}" "${line_tables[@]}" "$@" >/dev/null
  timed "$dir build" cmake --build "$dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
  timed "$dir tests" ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600 \
    ${labels:+-L "$labels"} ${excluded:+-E "$excluded"}
}

# Line tables only (-g1): enough for the sanitizers' reports and a
# debugger's backtrace, and objects half the size: the heaviest source
# compiles in two thirds of the time, and links and cache hits copy less.
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The demo, with the programs just built: it stops at the first step that
# does not show what it says, so that what a new user runs first keeps
# working. Its output goes to a log, printed when it fails.
started=$SECONDS
if ! ZV_DEMO_BUILD_DIR=build/release timeout 120 ./scripts/demo.sh >build/release/demo.log 2>&1; then
  cat build/release/demo.log >&2
  echo "== the demo failed; its output is above and in build/release/demo.log" >&2
  exit 1
fi
echo "== demo: $((SECONDS - started)) s ($(grep -o 'Done in [0-9]* s after the build' build/release/demo.log))" >&2
# The README shows the demo's output, so it must name the same steps (ports,
# rows and seconds aside).
demo_steps() { sed 's/\x1b\[[0-9;]*m//g' | grep '^==> ' | sed -E 's/[0-9]+/N/g'; }
if ! diff <(sed -n '/^## See it work/,/^## Build and test/p' README.md | demo_steps) \
  <(demo_steps <build/release/demo.log) >&2; then
  echo "== the README's demo output (<) lists other steps than the demo printed (>)" >&2
  exit 1
fi
if [ "${ZV_SKIP_SANITIZE:-0}" != "1" ]; then
  # clang 19 with AddressSanitizer and UBSan; every library is also
  # instrumented for coverage, so the same build gives the fuzz targets.
  fuzz=OFF
  if [ "${ZV_SKIP_FUZZ:-0}" != "1" ]; then fuzz=ON; fi
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 -DZV_SANITIZE=ON \
      -DZV_BUILD_FUZZ=$fuzz -DZV_BUILD_BENCH=OFF
  if [ "$fuzz" = ON ]; then
    ZV_FUZZ_BUILD_DIR=build/sanitize timed "fuzz" ./scripts/fuzz.sh "${ZV_FUZZ_SECONDS:-10}"
  fi
elif [ "${ZV_SKIP_FUZZ:-0}" != "1" ]; then
  timed "fuzz" ./scripts/fuzz.sh "${ZV_FUZZ_SECONDS:-10}"
fi
if [ "${ZV_SKIP_THREAD_SANITIZE:-0}" != "1" ]; then
  # The threaded code: the tunnel's I/O thread, the forwarding thread, the
  # ping worker and the emitter, in the unit tests and through the binary.
  suites="zv_wire_tests zv_http_tests zv_api_tests zv_forward_tests zv_tunnel_tests zv_daemon_tests zv_integration_tests"
  read -r -a targets <<<"$suites"
  labels="^(${suites// /|})$"
  # Left out: the login tests that stop the password prompt with a signal.
  # That path has one thread, so there is nothing in it for ThreadSanitizer
  # to check, and its runtime defers signals to points of its own choosing:
  # under it the program now and then missed the signal and the test waited
  # out its limit, never in the other passes, where these tests run.
  excluded="^LoginCommandTest\.(AnInterruptRestoresTheTerminal|ATerminationSignalRestoresTheTerminal|ASuspendKeyLeavesTheReadWorking)$"
  # -O1 is enough for ThreadSanitizer to see every race, and its
  # instrumented code compiles in three quarters of the time of -O2 (419 s
  # against 543 s for this pass's targets on 2 processors, no cache).
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite build/thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE_THREAD=ON -DZV_BUILD_BENCH=OFF \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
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
  ZV_WINDOWS_BUILD_DIR=build/windows timed "build/windows build" ./scripts/build-windows.sh -DZV_BUILD_TESTS=ON
  # Under Wine a program now and then ends at its start, having printed
  # nothing, when several start at once on busy processors (once in CI, in
  # a test that passes on every other run). So a Windows test that fails runs
  # once more: its first failure stays in the log above and is named again at
  # the end. The Linux passes run the same tests with no second run, so a
  # fault of the code itself still fails there. Wine's session starts first,
  # so that the first tests do not all start it at once.
  ./scripts/wine-run.sh cmd.exe /c exit
  timed "build/windows tests" ctest --test-dir build/windows --output-on-failure -j "$test_jobs" --timeout 600 \
    --repeat until-pass:2 | tee build/windows/tests.log
  if grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' build/windows/tests.log >build/windows/retried.log; then
    echo "== Windows tests that passed only when run again:" >&2
    cat build/windows/retried.log >&2
  fi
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
echo "== all passes: $((SECONDS - total_started)) s" >&2
