#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (under AddressSanitizer and
# UBSan) and runs each one for a while on its corpus (default 60 s each). New
# inputs that add coverage are kept in a scratch folder; a crash or a broken
# property stops the run and leaves the input as
# build/fuzz/fuzz_<target>-crash-*. ZV_FUZZ_BUILD_DIR moves the build; a folder
# that is configured already (the test command's build/sanitize) is used as
# it is.
#
#   scripts/fuzz.sh            # 60 s per target
#   scripts/fuzz.sh 15         # a short run
#   scripts/fuzz.sh 3600       # a longer hunt
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
dir=${ZV_FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f "$dir/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++-19 -DZV_SANITIZE=ON \
    -DZV_BUILD_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF "${launcher[@]}"
fi
cmake --build "$dir" -j "$jobs" --target zv_fuzz

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
# One target; its output is kept in a log and shown when it ends (all of it
# when it failed), since the targets run side by side, one per processor.
fuzz_one() {
  local name=$1 rc=0
  local found="$dir/found/$name" log="$dir/fuzz_$name.log"
  mkdir -p "$found"
  # The seeds and the regression inputs are read, never written to.
  "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/fuzz_$name-" "$found" "fuzz/corpus/$name/" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "== fuzz_$name: ${seconds}s, $(grep -c '^#' "$log") progress lines, $(grep -m1 'stat::number_of_executed_units' "$log" | tr -s ' ')"
  else
    echo "== fuzz_$name: FAILED (exit $rc)"
    cat "$log"
  fi
  return "$rc"
}
export -f fuzz_one
export dir seconds
# xargs ends non-zero when any target failed.
find fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort |
  xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
