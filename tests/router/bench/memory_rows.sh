#!/usr/bin/env bash
# The rows of scripts/bench's memory table, run on a router of its own
# (tests/lab/router-ns/enter) with /usr/bin/vexa-core the program measured:
# one line per row, its name, the peak RSS in KiB (VmHWM) and the bound
# above the baseline (the first row's peak) in KiB, tab-separated.
#
#   memory_rows.sh STATS PEER
#
# STATS is router_run_stats, PEER router_bench_peer. A body of "30 MiB" is
# near the 32 MiB cap on a reply's body; the endless ones pass it.
set -euo pipefail
stats=$1 peer=$2
core=/usr/bin/vexa-core

served=
serve() {  # PORT MODE [MB]: the peer in the background, once it listens
  stop
  rm -f /tmp/peer.out
  "$peer" "$@" >/tmp/peer.out &
  served=$!
  until grep -q ready /tmp/peer.out 2>/dev/null; do sleep 0.05; done
}
stop() {
  if [ -n "$served" ]; then kill "$served" && wait "$served" || true; fi
  served=
}
cap_kb=$((32 * 1024))  # the cap on a reply's body
row() {  # ROW BOUND COMMAND...: the command's peak, one fresh run after a warm one
  local name=$1 bound=$2
  shift 2
  local line
  line=$("$stats" 1 -- "$@")
  printf '%s\t%s\t%s\n' "$name" "$(sed -n 's/.*peak RSS min \([0-9.]*\) .*/\1/p' <<<"$line" |
    awk '{printf "%d", $1 * 1024}')" "$bound"
}
# ROW BOUND COMMAND...: the command through a daemon of its own; the daemon's peak
daemon_row() {
  local name=$1 bound=$2 pid
  shift 2
  rm -f /var/run/vexad.sock
  "$core" daemon &
  pid=$!
  for _ in $(seq 500); do [ -S /var/run/vexad.sock ] && break; sleep 0.01; done
  "$@" >/dev/null 2>&1 || true
  printf '%s\t%s\t%s\n' "$name" "$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")" "$bound"
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f /var/run/vexad.sock
}

uci set mihomo.main.enabled=1
uci set mihomo.main.api_addr=127.0.0.1:9097
uci set mihomo.main.sub_url=http://127.0.0.1:9098/sub
uci commit mihomo

row "vexa-core version (the baseline)" "" "$core" version
for shape in "profile-long 30:one long string, 30 MiB" "profile-many 30:many small items, 30 MiB, chunked" \
  "endless:an endless chunked body"; do
  # shellcheck disable=SC2086
  serve 9098 ${shape%%:*}
  row "subscription, ${shape#*:}: update --force" $((2 * cap_kb)) "$core" lifecycle update --force
  daemon_row "subscription, ${shape#*:}: through the daemon" $((2 * cap_kb)) "$core" lifecycle update --force
done
for shape in "controller-long 30:one long string, 30 MiB" "controller-endless:an endless chunked body" \
  "controller 30:many small groups, 30 MiB"; do
  # shellcheck disable=SC2086
  serve 9097 ${shape%%:*}
  row "controller reply, ${shape#*:}: api proxies" $((2 * cap_kb)) "$core" api proxies
done
# A stored profile of 10 MiB that names the controller's secret, so the
# health check only reads it (without a secret it would update); bound: less
# than the profile held once.
serve 9098 profile-many 10
"$core" lifecycle update --force >/dev/null
stop
uci set mihomo.main.enabled=0
uci commit mihomo
row "health check, 10 MiB stored profile" $((10 * 1024)) "$core" lifecycle healthcheck
