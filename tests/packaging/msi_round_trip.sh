#!/usr/bin/env bash
# The MSI's round trip under Wine, in a fresh prefix:
#   msi_round_trip.sh [DIST] [PROGRAM]   (defaults: dist, build-windows/src/cli/zendrova.exe)
# install with msiexec /i /qn; the program is in %LOCALAPPDATA%\Programs\zendrova
# and a new `cmd /c` finds it through PATH and prints the MSI's version;
# an MSI of a higher version (built here from PROGRAM) replaces it and leaves
# one entry among the installed programs and one PATH entry; msiexec /x
# removes the file, the folder and the PATH entry and keeps the user's own PATH.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
dist=$(cd "${1:-$repo/dist}" && pwd)
program=${2:-$repo/build-windows/src/cli/zendrova.exe}
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

msi=$(ls "$dist"/zendrova-*-windows-amd64.msi)
version=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
# Every Wine call is bounded: nothing here may hang the test command.
w() { timeout 120 wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
fail() { echo "FAIL  $*"; exit 1; }
ok() { echo "ok    $*"; }
# The user's PATH from the registry, its entries joined by ';' (Wine's removal
# of an entry leaves its separator behind: empty entries are dropped).
user_path() {
  w reg query 'HKCU\Environment' /v PATH | sed -n 's/^ *PATH *REG_[A-Z_]* *//p' | tr ';' '\n' | grep -v '^$' | paste -sd ';'
}
installed() { w uninstaller --list | grep -c '|||Zendrova CLI$' || true; }

timeout 180 wine wineboot --init >/dev/null 2>&1
timeout 60 wineserver -w
# A user who already has a PATH of their own.
w reg add 'HKCU\Environment' /v PATH /t REG_SZ /d 'C:\tools' /f >/dev/null

w msiexec /i "$(winepath -w "$msi")" /qn || fail "msiexec /i exited with $?"
appdata=$(winepath -u "$(w cmd /c 'echo %LOCALAPPDATA%')")
installed_exe="$appdata/Programs/zendrova/zendrova.exe"
[ -f "$installed_exe" ] || fail "no $installed_exe"
ok "msiexec /i /qn installed $installed_exe"
[ "$(user_path)" = 'C:\tools;C:\users\'"$(whoami)"'\AppData\Local\Programs\zendrova\' ] ||
  fail "user PATH after install: $(user_path)"
ok "the program's folder is appended to the user's PATH"
shown=$(w cmd /c zendrova version | head -n 1)
[ "$shown" = "zendrova version $version" ] || fail "'zendrova version' from PATH printed '$shown', the MSI says $version"
ok "a new cmd /c runs 'zendrova version' from PATH: $shown (ProductVersion $version)"
[ "$(installed)" = 1 ] || fail "installed programs: $(w uninstaller --list)"
ok "one entry among the installed programs"

# A higher version of the same product replaces it.
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
"$repo/packaging/windows/build-msi.sh" "$program" "$newer" "$work/newer.msi"
w msiexec /i "$(winepath -w "$work/newer.msi")" /qn || fail "the upgrade's msiexec /i exited with $?"
[ "$(installed)" = 1 ] || fail "installed programs after the upgrade: $(w uninstaller --list)"
[ "$(user_path)" = 'C:\tools;C:\users\'"$(whoami)"'\AppData\Local\Programs\zendrova\' ] ||
  fail "user PATH after the upgrade: $(user_path)"
[ -f "$installed_exe" ] || fail "the upgrade removed $installed_exe"
ok "the upgrade to $newer keeps one entry and one PATH entry"

w msiexec /x "$(winepath -w "$work/newer.msi")" /qn || fail "msiexec /x exited with $?"
[ ! -e "$installed_exe" ] || fail "$installed_exe is still there"
[ ! -e "$appdata/Programs/zendrova" ] || fail "the folder $appdata/Programs/zendrova is still there"
[ "$(installed)" = 0 ] || fail "still installed: $(w uninstaller --list)"
[ "$(user_path)" = 'C:\tools' ] || fail "user PATH after removal: $(user_path)"
ok "msiexec /x /qn removed the program, its folder, its entry and its PATH entry"
