#!/usr/bin/env bash
# vexa-deployer as a program on someone's desktop, with stand-ins for Chromium
# (browser_stand_in.py: a profile kept to one process, as Chromium keeps it,
# started through a wrapper script that does not exec it) and for xdg-open
# (which, on a desktop without a running browser, runs one in the foreground):
#  - a second start while the wizard runs, or two at the same instant: one
#    has the other show its wizard, says so and ends with status 0; every
#    address a browser was given is served;
#  - a start after one that was killed, whose window's browser still holds the
#    profile, keeps serving the address handed to that browser;
#  - Ctrl+C, Ctrl+C twice and SIGTERM, after the page opened a link, end the
#    program within 3 s: the window's processes are gone, the opener's child
#    runs on and holds nothing of the program's;
#  - the browser it starts has standard input, output and error alone.
#
#   desktop_program_test.sh VEXA_DEPLOYER
set -euo pipefail
deployer=$(realpath "${1:?the vexa-deployer program}")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
scratch=$(mktemp -d)
sessions=()  # the programs started, each in a session of its own
log=
cleanup() {
  local sid pid
  for sid in "${sessions[@]}"; do pkill -KILL -s "$sid" 2>/dev/null || true; done
  # what the opener stand-ins started lives in sessions of its own
  if [ -n "$log" ] && [ -f "$log" ]; then
    for pid in $(awk '$1 == "opened" {print $2, $3}' "$log"); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "desktop_program_test: $*" >&2
  local out
  for out in "$scratch"/*.out; do
    [ -f "$out" ] || continue
    echo "--- $(basename "$out"):" >&2
    cat "$out" >&2
  done
  if [ -n "$log" ] && [ -f "$log" ]; then
    echo "--- the stand-ins' log:" >&2
    cat "$log" >&2
  fi
  exit 1
}
now_ms() { date +%s%3N; }
# wait_for MILLISECONDS WHAT COMMAND...: polls COMMAND every 0.05 s until it
# succeeds; after MILLISECONDS fails, naming WHAT it waited for.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$(($(now_ms) + limit))
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "no $what within $limit ms"
    sleep 0.05
  done
}
# A process that has ended but waits to be collected (one whose parent has
# gone waits for init, which may take its time) runs no more.
alive() { kill -0 "$1" 2>/dev/null && [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" != Z ]; }
gone() { ! alive "$1"; }
# the children a process has not reaped yet, zombies included
no_children_but() { [ "$(pgrep -P "$1" | grep -vx "${2:-}" | wc -l)" -eq 0 ]; }

# The desktop: a display's name (nothing draws on it), the stand-ins first in PATH.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/chromium" <<EOF
#!/bin/sh
# as some distributions' wrappers do: the browser runs as the wrapper's child
python3 "$here/browser_stand_in.py" "\$@"
EOF
cat >"$scratch/bin/xdg-open" <<'EOF'
#!/bin/sh
# xdg-open running a browser in the foreground: the browser stays, xdg-open
# returns when it is closed (here after 30 s)
sleep 30 &
echo "opened $$ $! $1" >>"$STAND_IN_LOG"
wait
EOF
chmod +x "$scratch/bin/chromium" "$scratch/bin/xdg-open"

# desktop HOME: sets $on_desktop, the command that runs a program on the
# desktop with HOME as the user's home (its process is the program's)
desktop() {
  on_desktop=(env -i PATH="$scratch/bin:/usr/local/bin:/usr/bin:/bin" HOME="$1" DISPLAY=:99 LANG=C.UTF-8
              STAND_IN_LOG="$log" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"})
}
# start NAME HOME: vexa-deployer in the background in a session of its own,
# its output in $scratch/NAME.out, up to its window; sets $pid
start() {
  desktop "$2"
  "${on_desktop[@]}" setsid "$deployer" </dev/null >"$scratch/$1.out" 2>&1 &
  pid=$!
  sessions+=("$pid")
  local windows
  windows=$(grep -c '^window ' "$log" || true)
  wait_for 60000 "window of $1" sh -c "[ \$(grep -c '^window ' '$log') -gt $windows ]"
}
status_of() { curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$1" 2>/dev/null || true; }
# Every address a browser stand-in was given (from line FIRST of the log on)
# leads to the page: a fresh launch address is redeemed (303 to the page) by
# the program serving it.
every_address_served() {
  local url
  for url in $(tail -n "+${1:-1}" "$log" | awk '$1 == "window" {print $4} $1 == "handed" {print $3}' | sort -u); do
    [ "$(status_of "$url")" = 303 ] || fail "$url is not served (status $(status_of "$url"))"
  done
}
# The descriptors each browser stand-in started with: 0 to 2, and the listing's own.
only_standard_descriptors() {
  local line entry
  while read -r line; do
    set -- $line
    local who=$2
    shift 2
    for entry in "$@"; do
      case $entry in
        0:* | 1:* | 2:*) ;;
        *:/proc/"$who"/fd) ;;
        *) fail "the browser $who was started holding $entry" ;;
      esac
    done
  done < <(grep '^fds ' "$log")
}

# 1. A second start while the wizard runs.
log=$scratch/second.log
touch "$log"
start first "$scratch/second-home"
first=$pid
wrapper=$(awk '$1 == "window" {print $3; exit}' "$log")
second_status=0
desktop "$scratch/second-home"
"${on_desktop[@]}" timeout 60 "$deployer" </dev/null >"$scratch/second.out" 2>&1 || second_status=$?
[ "$second_status" -eq 0 ] || fail "the second start ended with status $second_status"
grep -q 'already running' "$scratch/second.out" || fail "the second start did not say what it did"
echo "second start: $(cat "$scratch/second.out")"
# Settled: the window got the address, and the first start reaped the browser
# start that handed it over (it has decided what that ending means).
wait_for 20000 "address handed to the first window" grep -q '^handed ' "$log"
wait_for 20000 "second window of the first browser" sh -c "[ \$(grep -c '^window ' '$log') -ge 2 ]"
wait_for 20000 "reap of the handing browser start" no_children_but "$first" "$wrapper"
alive "$first" || fail "the first start ended when the second handed its address over"
every_address_served
only_standard_descriptors
kill -TERM "$first"
wait_for 3000 "end of the first start after SIGTERM" gone "$first"

# 2. Two starts at the same instant (a double click): one runs the wizard, the
# other has it shown and ends with status 0 saying so.
log=$scratch/double.log
touch "$log"
desktop "$scratch/double-home"
"${on_desktop[@]}" setsid "$deployer" </dev/null >"$scratch/double-a.out" 2>&1 &
one=$!
"${on_desktop[@]}" setsid "$deployer" </dev/null >"$scratch/double-b.out" 2>&1 &
other=$!
sessions+=("$one" "$other")
either_gone() { gone "$one" || gone "$other"; }
wait_for 60000 "end of one of two starts at once" either_gone
if gone "$one"; then ended=$one out=double-a running=$other; else ended=$other out=double-b running=$one; fi
ended_status=0
wait "$ended" || ended_status=$?
[ "$ended_status" -eq 0 ] || fail "the start that ended of two at once ended with status $ended_status"
grep -q 'already running' "$scratch/$out.out" || fail "the start that ended of two at once did not say what it did"
wait_for 20000 "second window of the first browser" sh -c "[ \$(grep -c '^window ' '$log') -ge 2 ]"
alive "$running" || fail "neither of two starts at once kept the wizard"
every_address_served
kill -TERM "$running"
wait_for 3000 "end of the running start after SIGTERM" gone "$running"

# 3. A start after one that was killed, whose window's browser held on to the profile.
log=$scratch/leftover.log
touch "$log"
start killed "$scratch/leftover-home"
killed=$pid
leftover=$(awk '$1 == "window" {print $2; exit}' "$log")
kill -KILL "$killed"
wait_for 10000 "end of the killed start" gone "$killed"
alive "$leftover" || fail "the window's browser did not outlive the killed start (nothing to test)"
after_kill=$(($(wc -l <"$log") + 1))
desktop "$scratch/leftover-home"
"${on_desktop[@]}" setsid "$deployer" </dev/null >"$scratch/again.out" 2>&1 &
again=$!
sessions+=("$again")
wait_for 60000 "address handed to the left-over browser" grep -q '^handed ' "$log"
wait_for 20000 "reap of the handing browser start" no_children_but "$again"
alive "$again" || fail "the start ended when its address went to the left-over browser"
every_address_served "$after_kill"
kill -TERM "$again"
wait_for 3000 "end of the start after SIGTERM" gone "$again"
wait_for 2000 "end of the left-over browser, the window's by its profile" gone "$leftover"

# 4. Quitting after the page opened a link, whose opener blocks for 30 s.
for signals in INT "INT INT" TERM; do
  log=$scratch/quit-${signals// /-}.log
  touch "$log"
  start "quit-${signals// /-}" "$scratch/quit-home-${signals// /-}"
  program=$pid
  read -r _ browser wrapper url < <(grep '^window ' "$log")
  origin=${url%%/launch*}
  jar=$scratch/cookies-${signals// /-}
  [ "$(curl -sS --max-time 10 -c "$jar" -o /dev/null -w '%{http_code}' "$url")" = 303 ] || fail "launch refused"
  curl -sS --max-time 30 -b "$jar" -H "Origin: $origin" -H 'Content-Type: application/json' \
    -d '{"url":"https://vexa.example/help"}' "$origin/__shell/open_url" >/dev/null 2>&1 &
  wait_for 20000 "link opened" grep -q '^opened ' "$log"
  read -r _ opener opened_child _ < <(grep '^opened ' "$log")

  started=$(now_ms)
  for signal in $signals; do
    # Ctrl+C reaches the terminal's foreground process group; SIGTERM the program alone.
    if [ "$signal" = INT ]; then kill -INT -- "-$program"; else kill -TERM "$program"; fi
  done
  wait_for 3000 "end of the program after $signals" gone "$program"
  echo "quit with $signals: ended in $(($(now_ms) - started)) ms"
  status=0
  wait "$program" || status=$?
  [ "$status" -eq 0 ] || fail "the program ended with status $status after $signals"
  wait_for 2000 "end of the app window's browser" gone "$browser"
  gone "$wrapper" || fail "the app window's wrapper script outlived the program"
  alive "$opened_child" || fail "the browser the opener started did not outlive the program"
  for fd in /proc/"$opened_child"/fd/*; do
    [ "$(readlink "$fd")" = /dev/null ] || fail "the opener's child holds $(readlink "$fd")"
  done
  code=0
  curl -sS --max-time 5 -o /dev/null "$origin/" 2>/dev/null || code=$?
  [ "$code" -eq 7 ] || fail "$origin still answers after the program ended (curl status $code)"
  kill -KILL "$opener" "$opened_child" 2>/dev/null || true
done
echo "desktop_program_test: one wizard at a time, quits at once, its children hold nothing of it"
