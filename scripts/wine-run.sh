#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the project's own Wine
# prefix ($ZV_WINEPREFIX, default ~/.cache/zendrova/wine). The first call
# creates the prefix (about 20 s); concurrent first calls wait for it.
set -euo pipefail

export WINEPREFIX="${ZV_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zendrova/wine}"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$WINEPREFIX/.ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      wine wineboot --init >/dev/null 2>&1
      wineserver --wait
      touch "$WINEPREFIX/.ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# One server for every program, with no test's output streams: a server
# started by a program would keep that program's pipes open after it ends.
wineserver -p30 </dev/null >/dev/null 2>&1 || true
# Wine's own background programs (services.exe, explorer.exe, ...) start with
# the session and keep the standard error of the program that started it, so
# a test that started the session would not be seen to end while others run:
# a program without the test's streams starts it (the server's persistence
# keeps it up until the test runs).
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

exec wine "$@"
