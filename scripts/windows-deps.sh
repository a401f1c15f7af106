#!/usr/bin/env bash
# Builds the libraries of the Windows program that Debian has no MinGW-w64
# package for, from Debian's own source packages, each into its own prefix in
# a cache outside the checkout: $ZV_DEPS_CACHE (default ~/.cache/zendrova)
# /mingw-w64-gcc<version>/<library>-<Debian version>. A prefix that is there
# already is reused. Prints the prefixes, separated by ';', on standard
# output; progress and the build logs' places go to standard error.
# Needs the packages of `scripts/install-deps.sh --windows`.
#
# Arguments name the libraries to build (openssl curl re2 googletest utf8proc
# fmt sqlite; default all of them, and only then are the prefixes printed). Two runs
# may go on at once, for example one building curl while another builds the
# small libraries: each library is built under a lock of its own.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
triple=x86_64-w64-mingw32
jobs=${ZV_JOBS:-2}
# Debian's python3 (with python3-six) regenerates RE2's Unicode tables.
# tclsh writes SQLite's one-file amalgamation.
export PATH="/usr/bin:$PATH"

gcc_version=$($triple-gcc-posix -dumpversion)
cache="${ZV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zendrova}/mingw-w64-gcc$gcc_version"
mkdir -p "$cache/logs"

say() { echo "windows-deps: $*" >&2; }

# Debian versions of a source package, newest first.
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | sort -rV
}

prefix_of() { echo "$cache/$1-${2//:/_}"; }

# Sets `version` and `prefix` for source package $1 (prefix name $2): the
# newest version already built when there is one, else the newest version
# whose source can be fetched, unpacked into `srcdir`.
pick() {
  local pkg=$1 name=$2 v
  local versions
  versions=$(source_versions "$pkg")
  [ -n "$versions" ] || { say "no source package '$pkg' (deb-src missing? run scripts/install-deps.sh --windows)"; exit 1; }
  for v in $versions; do
    if [ -f "$(prefix_of "$name" "$v")/.built" ]; then
      version=$v; prefix=$(prefix_of "$name" "$v"); srcdir=""; return
    fi
  done
  for v in $versions; do
    local work="$cache/src/$name-${v//:/_}"
    rm -rf "$work" && mkdir -p "$work"
    if (cd "$work" && apt-get source -qq "$pkg=$v") >>"$cache/logs/$name.log" 2>&1; then
      version=$v; prefix=$(prefix_of "$name" "$v")
      srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      return
    fi
    say "source $pkg=$v not available, trying an older one"
    rm -rf "$work"
  done
  say "could not fetch any source of $pkg"; exit 1
}

# Runs a build step with its output in the library's log.
logged() {
  local name=$1; shift
  if ! "$@" >>"$cache/logs/$name.log" 2>&1; then
    say "building $name failed; see $cache/logs/$name.log"
    exit 1
  fi
}

finish() {
  local name=$1 started=$2
  touch "$prefix/.built"
  rm -rf "$cache/src/$name-"*
  say "$name $version built in $(( $(date +%s) - started )) s"
}

cmake_lib() {  # name, source folder, extra CMake options...
  local name=$1 src=$2; shift 2
  local b="$cache/src/$name-build"
  rm -rf "$b"
  logged "$name" cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DZV_MINGW_PREFIXES="${deps_for_cmake:-}" -DBUILD_SHARED_LIBS=OFF "$@"
  logged "$name" cmake --build "$b" -j "$jobs"
  logged "$name" cmake --install "$b"
  rm -rf "$b"
}

build_openssl() {
  pick openssl openssl
  openssl_prefix=$prefix
  [ -n "$srcdir" ] || return 0
  local t=$(date +%s)
  say "building OpenSSL $version (several minutes)"
  (
    cd "$srcdir"
    logged openssl env CC=gcc-posix ./Configure mingw64 no-shared no-tests \
      --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib
    logged openssl make -j "$jobs" build_libs
    logged openssl make install_dev
  )
  finish openssl "$t"
}

build_curl() {
  local v
  pick curl "curl-on-openssl-${openssl_prefix##*/openssl-}"
  curl_prefix=$prefix
  [ -n "$srcdir" ] || return 0
  local t=$(date +%s)
  say "building curl $version"
  local off=()
  for v in DICT FTP GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB SMTP TELNET TFTP; do off+=("-DCURL_DISABLE_$v=ON"); done
  deps_for_cmake="$openssl_prefix" cmake_lib curl "$srcdir" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DUSE_LIBRTMP=OFF -DENABLE_MANUAL=OFF "${off[@]}"
  finish curl-on-openssl "$t"
}

build_re2() {
  pick re2 re2
  re2_prefix=$prefix
  [ -n "$srcdir" ] || return 0
  local t=$(date +%s)
  say "building RE2 $version"
  (
    cd "$srcdir"
    # The Debian source leaves out the generated Unicode tables.
    logged re2 make -j "$jobs" REBUILD_TABLES=1 CXX=$triple-g++-posix AR=$triple-gcc-ar-posix \
      NM=$triple-nm obj/libre2.a
    mkdir -p "$prefix/lib" "$prefix/include/re2"
    cp obj/libre2.a "$prefix/lib/"
    cp re2/re2.h re2/set.h re2/stringpiece.h re2/filtered_re2.h "$prefix/include/re2/"
  )
  finish re2 "$t"
}

build_gtest() {
  # The library sources come with the Linux package libgtest-dev.
  local v
  v=$(dpkg-query -W -f='${Version}' libgtest-dev)
  prefix=$(prefix_of googletest "$v"); version=$v
  gtest_prefix=$prefix
  [ -f "$prefix/.built" ] && return 0
  local t=$(date +%s)
  say "building GoogleTest $version"
  cmake_lib googletest /usr/src/googletest
  finish googletest "$t"
}

build_cmake_source() {  # source package, name, variable for the prefix, CMake options...
  local pkg=$1 name=$2
  local -n out=$3
  shift 3
  pick "$pkg" "$name"
  out=$prefix
  [ -n "$srcdir" ] || return 0
  local t=$(date +%s)
  say "building $name $version"
  cmake_lib "$name" "$srcdir" "$@"
  finish "$name" "$t"
}

build_sqlite() {
  pick sqlite3 sqlite
  sqlite_prefix=$prefix
  [ -n "$srcdir" ] || return 0
  local t=$(date +%s)
  say "building SQLite $version"
  (
    cd "$srcdir"
    # The source tree's own tools (built for this machine, run with tclsh)
    # write the one-file amalgamation, which is then cross-compiled.
    logged sqlite ./configure --disable-tcl --disable-readline
    logged sqlite make sqlite3.c
    logged sqlite $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o
    logged sqlite $triple-gcc-ar-posix rcs libsqlite3.a sqlite3.o
    mkdir -p "$prefix/lib" "$prefix/include"
    cp libsqlite3.a "$prefix/lib/"
    cp sqlite3.h sqlite3ext.h "$prefix/include/"
  )
  finish sqlite "$t"
}

# Runs a library's builder holding that library's lock, so a second run
# waits for it and then finds it built.
locked() {
  local name=$1; shift
  exec {lock}>"$cache/$name.lock"
  flock "$lock"
  "$@"
  exec {lock}>&-
}

all=(openssl curl re2 googletest utf8proc fmt sqlite)
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=("${all[@]}")
started=$(date +%s)
for lib in "${wanted[@]}"; do
  case $lib in
    openssl) locked openssl build_openssl ;;
    curl) locked openssl build_openssl; locked curl build_curl ;;
    re2) locked re2 build_re2 ;;
    googletest) locked googletest build_gtest ;;
    utf8proc) locked utf8proc build_cmake_source utf8proc utf8proc utf8proc_prefix -DBUILD_TESTING=OFF ;;
    fmt) locked fmt build_cmake_source fmtlib fmt fmt_prefix -DFMT_DOC=OFF -DFMT_TEST=OFF ;;
    sqlite) locked sqlite build_sqlite ;;
    *) say "unknown library '$lib' (known: ${all[*]})"; exit 2 ;;
  esac
done
say "libraries ready after $(( $(date +%s) - started )) s in $cache"
if [ $# -eq 0 ]; then
  echo "$openssl_prefix;$curl_prefix;$re2_prefix;$gtest_prefix;$utf8proc_prefix;$fmt_prefix;$sqlite_prefix"
fi
