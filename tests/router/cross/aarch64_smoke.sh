#!/usr/bin/env bash
# Builds the static aarch64 vexa-core and runs it under qemu-aarch64-static:
# version, an api call, and the known answers of the stored formats.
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

version=$(run "$core" version)
grep -q '"version": "2026.7.25.1"' <<<"$version" || fail "version printed: $version"

reply=$(run "$core" api aarch64-smoke </dev/null)
grep -q '"operation": "aarch64-smoke"' <<<"$reply" || fail "api printed: $reply"
status=$(echo '{"mode":"rule"}' | run "$core" api status)
grep -q '"ok": false' <<<"$status" || fail "api status printed: $status"

run "$bin/vexa-crypto-vectors"
echo "aarch64 smoke: ok"
