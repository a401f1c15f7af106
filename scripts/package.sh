#!/usr/bin/env bash
# Builds the release files into dist/:
#   zendrova-<version>-windows-amd64.msi     per-user installer (wixl)
#   zendrova-<version>-windows-amd64.zip     zendrova.exe, README, completion scripts
#   zendrova-<version>-linux-amd64.tar.gz    the Linux program, manual page, completions
#   zendrova_<version>_amd64.deb             the same as a Debian package (CPack)
#   SHA256SUMS
# The version is the CMake project version, the text `zendrova version` shows.
# Programs already built are reused: the Linux build in $ZV_LINUX_BUILD_DIR
# (default build/package, a Release build made here when missing) and the
# Windows build in $ZV_WINDOWS_BUILD_DIR (default build-windows, made with
# scripts/build-windows.sh when missing).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

linux_dir=${ZV_LINUX_BUILD_DIR:-build/package}
windows_dir=${ZV_WINDOWS_BUILD_DIR:-build-windows}
dist=${ZV_DIST_DIR:-dist}
say() { echo "package: $*" >&2; }

./scripts/install-deps.sh --packaging

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$linux_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_WERROR=ON \
    -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF "${launcher[@]}"
fi
cmake --build "$linux_dir" -j "${ZV_JOBS:-2}" --target zendrova zv_docs
if [ ! -f "$windows_dir/src/cli/zendrova.exe" ]; then
  ZV_WINDOWS_BUILD_DIR=$windows_dir ./scripts/build-windows.sh
fi
exe=$windows_dir/src/cli/zendrova.exe
docs=$linux_dir/docs

# One version for everything: both builds must agree with the program's own text.
cached_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"; }
version=$(cached_version "$linux_dir")
if [ "$(cached_version "$windows_dir")" != "$version" ]; then
  say "$windows_dir was configured for version $(cached_version "$windows_dir"), $linux_dir for $version"
  exit 1
fi
if [ "$("$linux_dir/src/cli/zendrova" version | head -n 1)" != "zendrova version $version" ]; then
  say "$linux_dir/src/cli/zendrova does not report version $version"
  exit 1
fi

mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
rm -f "$dist"/zendrova[-_]* "$dist/SHA256SUMS"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Windows: the MSI and the zip.
./packaging/windows/build-msi.sh "$exe" "$version" "$dist/zendrova-$version-windows-amd64.msi"
zipdir="$stage/zendrova-$version-windows-amd64"
mkdir -p "$zipdir/completions"
cp "$exe" "$zipdir/"
cp README.md "$zipdir/"
for f in LICENSE LICENSE.txt LICENSE.md COPYING; do
  if [ -f "$f" ]; then cp "$f" "$zipdir/"; fi
done
cp "$docs/completions/"* "$zipdir/completions/"
(cd "$stage" && zip -qrX "$dist/zendrova-$version-windows-amd64.zip" "zendrova-$version-windows-amd64")

# Linux: the tarball and the Debian package, both packed by CPack from the
# build's install rules (cmake/packaging.cmake).
rm -rf "$linux_dir/packages"
(cd "$linux_dir" && cpack -G "DEB;TGZ" >/dev/null)
cp "$linux_dir/packages/zendrova-$version-linux-amd64.tar.gz" "$linux_dir/packages/zendrova_${version}_amd64.deb" "$dist/"

(cd "$dist" && sha256sum "zendrova-$version-windows-amd64.msi" "zendrova-$version-windows-amd64.zip" \
  "zendrova-$version-linux-amd64.tar.gz" "zendrova_${version}_amd64.deb" >SHA256SUMS)
say "release files of version $version in $dist:"
ls -l "$dist" >&2
