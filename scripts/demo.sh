#!/usr/bin/env bash
# The whole loop on one machine: a development relay, a sample local server,
# `zendrova login` and `zendrova listen`, webhooks sent with curl through the
# tunnel and back, the account commands, then what zendrova keeps on this
# machine: signatures checked on arrival, the history, a replay signed
# again, a webhook that waits out a restart of the local server, and the
# inspector page. Everything it starts is stopped again, also on Ctrl+C; its
# files live in a temporary folder, and only the page's screenshot is kept
# (build/demo/inspector.png). It fails when a step does not show what it
# says, so that the test command can run it.
# ZV_DEMO_CLIENT=windows runs the Windows program under Wine instead.
# ZV_DEMO_BUILD_DIR=DIR uses the programs already built in DIR (the test
# command's release build) instead of installing the dependencies and
# building build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZV_DEMO_BUILD_DIR:-}
if [ -z "$build" ]; then
  ./scripts/install-deps.sh
  build=build/demo
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target zendrova zendrova-relay
fi
relay_bin=$(cd "$build" && pwd)/src/relay/zendrova-relay
zv_bin=$(cd "$build" && pwd)/src/cli/zendrova
if [ "${ZV_DEMO_CLIENT:-}" = windows ]; then
  ZV_WINDOWS_BUILD_DIR=build/windows-demo ./scripts/build-windows.sh >/dev/null
  zv_bin=$PWD/scripts/wine-run.sh
  zv_windows=$PWD/build/windows-demo/src/cli/zendrova.exe
fi
zv() { "$zv_bin" ${zv_windows:+"$zv_windows"} "$@"; }
# The page's screenshot outlives the demo's temporary folder.
screenshot=build/demo/inspector.png
mkdir -p "$(dirname "$screenshot")"
rm -f "$screenshot"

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
    sed 's/\x1b\[[0-9;]*m//g' "$1" 2>/dev/null | grep -q -- "$2" && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  [ -f "$work/relay.log" ] && cat "$work/relay.log" >&2
  return 1
}
# Waits (up to 30 s) until the file has COUNT lines matching the pattern.
wait_for_count() {
  for _ in $(seq 300); do
    [ "$(sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -c -- "$2")" -ge "$3" ] && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for $3 lines '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
# Stops the demo when what it just showed is not what it says.
expect() {
  local file=$1 pattern=$2 what=$3
  grep -q -- "$pattern" "$file" && return 0
  echo "demo: expected $what; got:" >&2
  cat "$file" >&2
  exit 1
}
step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
no_colour() { sed 's/\x1b\[[0-9;]*m//g'; }
# Shows what a command printed into a file, the demo's folder as $TMP.
show() { no_colour <"$1" | sed "s|$work|\$TMP|g"; }
# The lines `zendrova listen` printed since the last call.
listen_shown=0
new_listen_lines() {
  local total
  total=$(wc -l <"$work/listen.out")
  tail -n +$((listen_shown + 1)) "$work/listen.out" | head -n $((total - listen_shown)) | no_colour
  listen_shown=$total
}
# Deliveries get the history's rows 1, 2, 3 ... in the order they end; the
# history writes each a moment after its answer. `rows` counts those the
# demo made.
rows=0
# Waits (up to 10 s) until the history holds row $1.
wait_row() {
  for _ in $(seq 100); do
    zv history list -n 1 --json | grep -q "\"row\": *$1," && return 0
    sleep 0.1
  done
  echo "demo: the history has no row $1:" >&2
  zv history list >&2
  return 1
}
# expect_verdict ROW VERDICT: the signature check the history keeps.
expect_verdict() {
  zv history show "$1" --json >"$work/row.json"
  expect "$work/row.json" "\"verdict\": *\"$2\"" "the signature of row $1 $2"
}

start=$(date +%s)

step "zendrova-relay serve --demo (a development relay on a free port)"
"$relay_bin" serve --demo --data "$work/relay" --listen 127.0.0.1:0 >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_for "$work/relay.out" "password-stdin <"
cat "$work/relay.out"
relay_url=$(sed -n 's/^Listening on //p' "$work/relay.out")

# start_receiver PORT OUT: the sample receiver, printing into OUT.
start_receiver() {
  "$relay_bin" sample-receiver --listen "127.0.0.1:$1" >"$2" 2>>"$work/receiver.log" &
  receiver_pid=$!
  pids+=("$receiver_pid")
  wait_for "$2" "listening on"
}
step "zendrova-relay sample-receiver (stands in for your local server)"
start_receiver 0 "$work/receiver.out"
cat "$work/receiver.out"
receiver_port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1://p' "$work/receiver.out")

step "zendrova login --server $relay_url --email demo@example.com --password-stdin"
zv login --server "$relay_url" --email demo@example.com --password-stdin <"$work/relay/demo-password" |
  sed "s|$work|\$TMP|g"

# GitHub signs a webhook with the HMAC-SHA256 of its body under the
# endpoint's secret, in hexadecimal; the demo does the same with openssl.
(umask 077 && openssl rand -hex 20 >"$work/github-secret")
step "zendrova secrets set github --scheme github --secret-stdin < \$TMP/github-secret (a secret made up by openssl rand)"
zv secrets set github --scheme github --secret-stdin <"$work/github-secret"

step "zendrova listen --host 127.0.0.1 --port $receiver_port --name demo-laptop --wait-for-server (in the background)"
"$zv_bin" ${zv_windows:+"$zv_windows"} listen --host 127.0.0.1 --port "$receiver_port" --name demo-laptop \
  --wait-for-server >"$work/listen.out" 2>&1 &
pids+=($!)

step "zendrova wait (returns once the tunnel is up)"
zv wait
step "What zendrova listen printed"
# listen writes the line as the tunnel comes up, when wait answers too.
wait_for "$work/listen.out" "\[connected\]"
new_listen_lines

# show_curl METHOD PATH BODY [-H HEADER]...: the command that curl runs.
show_curl() {
  local method=$1 path=$2 body=$3
  shift 3
  local shown="" arg
  for arg in "$@"; do [ "$arg" = -H ] && shown+=" -H" || shown+=" '$arg'"; done
  echo "\$ curl -X $method '$relay_url$path'$shown -d '$body'"
}
# curl_to METHOD PATH BODY [-H HEADER]...: sends it, printing the answer.
curl_to() {
  local method=$1 path=$2 body=$3
  shift 3
  curl -sS -X "$method" "$relay_url$path" -H 'Content-Type: application/json' "$@" -d "$body" \
    -w '  -> HTTP %{http_code}\n'
}
send() {
  show_curl "$@"
  curl_to "$@"
  rows=$((rows + 1))
}
# sign SECRET_FILE BODY: prints the openssl command and sets `signature`.
sign() {
  echo "\$ printf '%s' '$2' | openssl dgst -sha256 -hmac \"\$(cat ${1/#$work/\$TMP})\""
  signature=$(printf '%s' "$2" | openssl dgst -sha256 -hmac "$(cat "$1")" | sed 's/^.*= //')
  echo "SHA2-256(stdin)= $signature"
}
step "Webhooks sent to the public entrance, GitHub's signed with the secret; the answers come back through the tunnel"
push='{"ref":"refs/heads/main","commits":3}'
sign "$work/github-secret" "$push"
send POST /hooks/github/push "$push" -H 'X-GitHub-Event: push' -H "X-Hub-Signature-256: sha256=$signature"
signed_row=$rows
send POST /hooks/stripe/events '{"type":"payment_intent.succeeded","amount":4200}'
issue='{"action":"edited"}'
sign "$work/github-secret" "$issue"
send PUT "/hooks/github/issues?id=7" "$issue" -H 'X-GitHub-Event: issues' -H "X-Hub-Signature-256: sha256=$signature"

step "What the sample receiver printed"
wait_for "$work/receiver.out" "PUT /issues?id=7"
tail -n +2 "$work/receiver.out"

step "What zendrova listen printed"
wait_for "$work/listen.out" "\[delivered\] PUT /issues"
new_listen_lines

step "zendrova status"
zv status
step "zendrova endpoints list"
zv endpoints list
step "zendrova logs"
zv logs 2>&1 | no_colour

step "A webhook signed with another secret: listen says the check failed, and the receiver still gets it"
echo not-the-secret >"$work/other-secret"
wrong='{"ref":"refs/heads/main","commits":1}'
sign "$work/other-secret" "$wrong"
send POST /hooks/github/push "$wrong" -H 'X-GitHub-Event: push' -H "X-Hub-Signature-256: sha256=$signature"
wrong_row=$rows
wait_for_count "$work/listen.out" "\[delivered\] POST /push " 2
new_listen_lines

step "zendrova history list"
wait_row "$wrong_row"
zv history list | no_colour
expect_verdict "$signed_row" verified
expect_verdict "$wrong_row" mismatch

step "zendrova verify $wrong_row (why the check failed)"
# It exits 1 when the signature does not hold; its one error line says so.
verified=0
zv verify "$wrong_row" >"$work/verify.out" 2>"$work/verify.err" || verified=$?
show "$work/verify.out"
echo "(exit status $verified)"
if [ "$verified" -ne 1 ]; then
  echo "demo: verify exited $verified for a wrong signature, not 1:" >&2
  cat "$work/verify.err" >&2
  exit 1
fi
expect "$work/verify.out" "^Verdict *mismatch" "verify's verdict"

step "zendrova history show $signed_row"
zv history show "$signed_row" | no_colour

step "zendrova replay $signed_row --path /push-again (signed again with the endpoint's secret)"
zv replay "$signed_row" --path /push-again >"$work/replay.out" 2>&1
rows=$((rows + 1))
show "$work/replay.out"
expect "$work/replay.out" "^re-signed X-Hub-Signature-256" "the replay signed again"
expect "$work/replay.out" "^POST http://127.0.0.1:$receiver_port/push-again -> 200 OK" "the replay's answer line"
step "What the sample receiver printed for the replay"
wait_for "$work/receiver.out" "POST /push-again"
grep -A 1 "POST /push-again" "$work/receiver.out"

step "The sample receiver stopped for two seconds and started again on its port while a webhook arrives"
kill "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true
sleep 2 &
outage=$!
echo "[the sample receiver is stopped]"
event='{"type":"invoice.paid","amount":1200}'
show_curl POST /hooks/stripe/events "$event"
curl_to POST /hooks/stripe/events "$event" >"$work/outage.out" &
sender=$!
pids+=("$sender")
rows=$((rows + 1))
wait_for "$work/listen.out" "\[waiting\] POST /events"
wait "$outage"
start_receiver "$receiver_port" "$work/receiver-again.out"
echo "[the sample receiver is started again on port $receiver_port]"
wait "$sender"
cat "$work/outage.out"
expect "$work/outage.out" '"received":true' "the sender to get the receiver's answer"
expect "$work/outage.out" "HTTP 200" "the sender to get the receiver's 200"

step "What zendrova listen printed (it runs with --wait-for-server)"
wait_for_count "$work/listen.out" "\[delivered\] POST /events " 2
new_listen_lines

step "What the sample receiver printed after its restart"
cat "$work/receiver-again.out"
if [ "$(grep -c "POST /events" "$work/receiver-again.out")" -ne 1 ]; then
  echo "demo: the webhook did not reach the restarted receiver exactly once" >&2
  exit 1
fi

step "zendrova inspect (the page's address)"
zv inspect

# The address with the owner's secret goes to a browser; here a stand-in
# for xdg-open keeps it (readable by this user alone) for Chromium. Its
# command line shows the secret for a second: it is the demo's own, whose
# page ends with the demo.
chromium_bin=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$chromium_bin" ]; then
  step "zendrova inspect --open, with headless Chromium as the browser: a screenshot of the page"
  mkdir -p "$work/bin"
  cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
umask 077
printf '%s\n' "\$1" >"$work/page-address"
EOF
  chmod +x "$work/bin/xdg-open"
  PATH=$work/bin:$PATH zv inspect --open
  # Windows' `start` hands the address on after inspect has returned.
  wait_for "$work/page-address" "^http://"
  chromium_flags=(--headless --disable-gpu --hide-scrollbars --user-data-dir="$work/chromium"
    "--window-size=1280,640" --timeout=1000 --screenshot="$PWD/$screenshot")
  if [ "$(id -u)" -eq 0 ]; then chromium_flags+=(--no-sandbox); fi
  "$chromium_bin" "${chromium_flags[@]}" "$(cat "$work/page-address")" >"$work/chromium.log" 2>&1 || {
    cat "$work/chromium.log" >&2
    exit 1
  }
  [ -s "$screenshot" ] || { echo "demo: Chromium wrote no screenshot" >&2; cat "$work/chromium.log" >&2; exit 1; }
  echo "Screenshot of the page: $screenshot"
else
  step "The page's screenshot is skipped: Chromium is not installed"
fi

step "Done in $(($(date +%s) - start)) s after the build; stopping the relay, the receiver and the tunnel"
