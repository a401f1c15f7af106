#!/usr/bin/env bash
# The whole loop on one machine: a development relay, a sample local server,
# `zendrova login` and `zendrova listen`, webhooks sent with curl through the
# tunnel and back, then the account commands. Everything it starts is
# stopped again, also on Ctrl+C; its files live in a temporary folder.
# ZV_DEMO_CLIENT=windows runs the Windows program under Wine instead.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target zendrova zendrova-relay
relay_bin=$PWD/$build/src/relay/zendrova-relay
zv_bin=$PWD/$build/src/cli/zendrova
if [ "${ZV_DEMO_CLIENT:-}" = windows ]; then
  ZV_WINDOWS_BUILD_DIR=build/windows-demo ./scripts/build-windows.sh >/dev/null
  zv_bin=$PWD/scripts/wine-run.sh
  zv_windows=$PWD/build/windows-demo/src/cli/zendrova.exe
fi
zv() { "$zv_bin" ${zv_windows:+"$zv_windows"} "$@"; }

work=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${zv_windows:-}" ]; then WINEPREFIX=$work/wine wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop_all EXIT
trap 'echo; echo "Interrupted; stopping everything."; exit 130' INT TERM

# A home of its own, so that the demo's login never replaces yours.
# Under Wine the same comes from a Wine prefix of its own.
export HOME=$work/home LOCALAPPDATA=$work/localappdata ZV_WINEPREFIX=$work/wine
mkdir -p "$HOME" "$LOCALAPPDATA"

# Waits (up to 30 s) until the file has a line matching the pattern.
wait_for() {
  for _ in $(seq 300); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  [ -f "$work/relay.log" ] && cat "$work/relay.log" >&2
  return 1
}
step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
no_colour() { sed 's/\x1b\[[0-9;]*m//g'; }

start=$(date +%s)

step "zendrova-relay serve --demo (a development relay on a free port)"
"$relay_bin" serve --demo --data "$work/relay" --listen 127.0.0.1:0 >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_for "$work/relay.out" "password-stdin <"
cat "$work/relay.out"
relay_url=$(sed -n 's/^Listening on //p' "$work/relay.out")

step "zendrova-relay sample-receiver (stands in for your local server)"
"$relay_bin" sample-receiver --listen 127.0.0.1:0 >"$work/receiver.out" 2>"$work/receiver.log" &
pids+=($!)
wait_for "$work/receiver.out" "listening on"
cat "$work/receiver.out"
receiver_port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1://p' "$work/receiver.out")

step "zendrova login --server $relay_url --email demo@example.com --password-stdin"
zv login --server "$relay_url" --email demo@example.com --password-stdin <"$work/relay/demo-password" |
  sed "s|$work|\$TMP|g"

step "zendrova listen --host 127.0.0.1 --port $receiver_port --name demo-laptop (in the background)"
"$zv_bin" ${zv_windows:+"$zv_windows"} listen --host 127.0.0.1 --port "$receiver_port" --name demo-laptop >"$work/listen.out" 2>&1 &
pids+=($!)
wait_for "$work/listen.out" "\[connected\]"
no_colour <"$work/listen.out"

send() {
  local method=$1 path=$2 body=$3
  shift 3
  local shown="" arg
  for arg in "$@"; do [ "$arg" = -H ] && shown+=" -H" || shown+=" '$arg'"; done
  echo "\$ curl -X $method '$relay_url$path'$shown -d '$body'"
  curl -sS -X "$method" "$relay_url$path" -H 'Content-Type: application/json' "$@" -d "$body" \
    -w '  -> HTTP %{http_code}\n'
}
step "Webhooks sent to the public entrance; the answers come back through the tunnel"
send POST /hooks/github/push '{"ref":"refs/heads/main","commits":3}' -H 'X-GitHub-Event: push'
send POST /hooks/stripe/events '{"type":"payment_intent.succeeded","amount":4200}'
send PUT "/hooks/github/issues?id=7" '{"action":"edited"}' -H 'X-GitHub-Event: issues'

step "What the sample receiver printed"
sleep 0.3
tail -n +2 "$work/receiver.out"

step "What zendrova listen printed"
no_colour <"$work/listen.out"

step "zendrova status"
zv status || true
step "zendrova endpoints list"
zv endpoints list || true
step "zendrova logs"
zv logs 2>&1 | no_colour || true

step "Done in $(($(date +%s) - start)) s after the build; stopping the relay, the receiver and the tunnel"
