#!/usr/bin/env bash
# The README's first command, on a machine without a display: vexa-deployer
# started as scripts/run starts it (from the checkout, config/ in the working
# directory) prints the address to open; that address gives the wizard's first
# screen and every script and style sheet the page loads; Ctrl+C ends the
# program with status 0 and nothing of it is left running.
#
#   main_job_test.sh VEXA_DEPLOYER
#
# scripts/test runs it against the release build (what scripts/run starts);
# ctest against the test build's program.
set -euo pipefail
deployer=$(realpath "${1:?the vexa-deployer program}")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
scratch=$(mktemp -d)
pid=
session_left() { [ -n "$pid" ] && pgrep -s "$pid" >/dev/null; }
cleanup() {
  if session_left; then pkill -KILL -s "$pid" || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "main_job_test: $*" >&2
  echo "--- vexa-deployer's output:" >&2
  cat "$scratch/out" >&2 || true
  exit 1
}
# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.1 s until it
# succeeds; after SECONDS fails, naming WHAT it waited for.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within ${seconds} s"
    sleep 0.1
  done
}

# Nothing of the developer's desktop: no display, a scratch home, and an
# xdg-open that fails (it must not be called without a display at all).
mkdir -p "$scratch/home" "$scratch/bin"
printf '#!/bin/sh\necho called >>"%s/xdg-open.log"\nexit 1\n' "$scratch" >"$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"
cd "$repo"
env -i PATH="$scratch/bin:/usr/local/bin:/usr/bin:/bin" HOME="$scratch/home" LANG=C.UTF-8 \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} setsid "$deployer" </dev/null >"$scratch/out" 2>&1 &
pid=$!

url=
launch_url() {
  kill -0 "$pid" 2>/dev/null || fail "vexa-deployer ended before it printed the address"
  url=$(grep -oE 'open http://127\.0\.0\.1:[0-9]+/launch\?token=[0-9a-f]+ in a browser' "$scratch/out" |
    head -n 1 | cut -d' ' -f2) && [ -n "$url" ]
}
wait_for 60 "address printed" launch_url
origin=${url%%/launch*}

# The launch address sets the session cookie and leads to the page.
page=$(curl -sS --max-time 20 -c "$scratch/cookies" -b "$scratch/cookies" -L "$url") || fail "GET $url failed"
for marker in 'data-step="1"' 'id="host"' 'id="ssh-pass"' 'id="connect-btn"' 'id="page-title"'; do
  grep -qF "$marker" <<<"$page" || fail "the page lacks the first screen's $marker"
done
assets=$(grep -oE '(src|href)="[^"]+\.(js|css)"' <<<"$page" | sed -E 's/^[a-z]+="//; s/"$//')
[ -n "$assets" ] || fail "the page names no script or style sheet"
for asset in $assets; do
  case $asset in /*) ;; *) asset=/$asset ;; esac
  status=$(curl -sS --max-time 20 -b "$scratch/cookies" -o /dev/null -w '%{http_code}' "$origin$asset") ||
    fail "GET $asset failed"
  [ "$status" = 200 ] || fail "GET $asset answered $status"
done
[ ! -e "$scratch/xdg-open.log" ] || fail "xdg-open was called without a display"

# Ctrl+C, as a user of scripts/run ends it.
kill -INT "$pid"
wait_for 20 "end of vexa-deployer after SIGINT" sh -c "! kill -0 $pid 2>/dev/null"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "vexa-deployer ended with status $status"
wait_for 10 "end of every process vexa-deployer started" sh -c "! pgrep -s $pid >/dev/null"
echo "main_job_test: $url served the wizard's first screen; ended cleanly"
