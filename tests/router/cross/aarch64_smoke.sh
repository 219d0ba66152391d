#!/usr/bin/env bash
# Builds the static aarch64 vexa-core, checks from its link map that it carries
# no C++ streams, locales or regex, and runs it under qemu-aarch64-static:
# version, an api call, the daemon's health route, and the known answers of
# the stored formats.
set -euo pipefail
cd "$(dirname "$0")/../../.."
jobs=${1:-$(nproc)}

cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$jobs"

bin=build/aarch64/bin
core=$bin/vexa-core
run() { qemu-aarch64-static "$@"; }
fail() { echo "aarch64 smoke: $*" >&2; exit 1; }

aarch64-linux-gnu-readelf -d "$core" | grep -q 'There is no dynamic section' || fail "vexa-core is not static"
aarch64-linux-gnu-readelf -h "$core" | grep -q 'AArch64' || fail "vexa-core is not an aarch64 program"
echo "vexa-core aarch64 static stripped size: $(stat -c %s "$core") bytes"
python3 tests/router/cross/std_parts_check.py "$core.map" || fail "C++ streams, locales or regex came back"

# The version as the build settings give it to the program.
expected=$(sed -n 's/.*kBuildVersion = "\(.*\)";/\1/p' build/aarch64/generated-router/router/internal/config/build_settings.h)
[ -n "$expected" ] || fail "no version in the build settings"
version=$(run "$core" version)
grep -qF "\"version\": \"$expected\"" <<<"$version" || fail "version printed: $version"

reply=$(run "$core" api aarch64-smoke </dev/null)
grep -q '"operation": "aarch64-smoke"' <<<"$reply" || fail "api printed: $reply"
status=$(echo '{"mode":"rule"}' | run "$core" api status)
grep -q '"ok": false' <<<"$status" || fail "api status printed: $status"

# the daemon: one request over its socket, then SIGTERM: exit 0, socket gone
sock_dir=$(mktemp -d)
qemu-aarch64-static "$core" daemon --socket "$sock_dir/vexad.sock" </dev/null >"$sock_dir/log" 2>&1 &
daemon=$!
trap 'kill -KILL "$daemon" 2>/dev/null || true' EXIT
for _ in $(seq 400); do [ -S "$sock_dir/vexad.sock" ] && break; sleep 0.05; done
health=$(curl -sS --max-time 10 --unix-socket "$sock_dir/vexad.sock" http://unix/healthz) || health="(no reply)"
kill -TERM "$daemon"
daemon_status=0
wait "$daemon" || daemon_status=$?
trap - EXIT
[ -e "$sock_dir/vexad.sock" ] && fail "the daemon left its socket"
rm -rf "$sock_dir"
grep -q '"ok": true' <<<"$health" || fail "daemon /healthz answered: $health"
[ "$daemon_status" -eq 0 ] || fail "daemon exited $daemon_status on SIGTERM"

run "$bin/vexa-crypto-vectors"
echo "aarch64 smoke: ok"
