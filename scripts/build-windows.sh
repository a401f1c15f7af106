#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program with MinGW-w64: installs what it
# needs, builds the libraries once into ~/.cache/zendrova (or reuses them),
# then links a static zendrova.exe that needs no DLL beyond Windows' own.
# The program is build-windows/src/cli/zendrova.exe ($ZV_WINDOWS_BUILD_DIR
# chooses another build folder). Further arguments go to CMake, for example
# -DZV_BUILD_TESTS=ON to build the tests too (run them with
# `ctest --test-dir build-windows`, which starts them under Wine).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

./scripts/install-deps.sh --windows
prefixes=$(./scripts/windows-deps.sh)
dir=${ZV_WINDOWS_BUILD_DIR:-build-windows}

# Compilations go through ccache, set as scripts/test.sh sets it (this
# script may run on its own): paths relative to the clone and no working
# folder in the hash, so that another clone of the same commit finds the
# same entries; the sloppiness lets the precompiled headers be cached.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1 CCACHE_PCH_EXTSUM=1
fi

cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DZV_MINGW_PREFIXES="$prefixes" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$repo/scripts/wine-run.sh" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s \
  -DZV_WERROR=ON -DZV_BUILD_BENCH=OFF -DZV_BUILD_TESTS=OFF \
  "${launcher[@]}" "$@"
cmake --build "$dir" -j "${ZV_JOBS:-2}"
echo "built $dir/src/cli/zendrova.exe"
