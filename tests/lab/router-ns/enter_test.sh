#!/usr/bin/env bash
# What a test on a router of its own relies on from `enter`: its status, its
# own network and pid 1, writes that stay inside, no process that outlives
# it; and with --gtest, a listing (or a run without root) outside it all.
#
#   tests/lab/router-ns/enter_test.sh BUILD_DIR      (as root)
set -uo pipefail
[[ $EUID -eq 0 ]] || { echo "needs root: skipped"; exit 77; }
enter=$(dirname "$0")/enter
build=$1
failed=0
check() {  # check WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then echo "ok: $1"; else echo "FAILED: $1: expected [$2], got [$3]"; failed=1; fi
}
host_net=$(readlink /proc/self/ns/net)
tag=$((900000 + $$))
trap 'pkill -f "^sleep $tag\$" 2>/dev/null' EXIT

"$enter" --build "$build" -- sh -c 'exit 3'
check "the command's status" 3 $?
"$enter" --build "$build" -- sh -c 'kill -TERM $$'
check "a signal's status" 143 $?

inside=$("$enter" --build "$build" -- sh -c \
  'echo "$$ $VEXA_ROUTER_NS $VEXA_HOST_NETNS $(readlink /proc/self/ns/net) $(ip -br link | tr -s " ")"')
read -r pid flag told own links <<<"$inside"
check "the command is pid 2" 2 "$pid"
check "VEXA_ROUTER_NS" 1 "$flag"
check "VEXA_HOST_NETNS names the host's network" "$host_net" "$told"
[[ $own != "$host_net" ]]
check "a network of its own" 0 $?
check "only an up loopback" "lo UNKNOWN 00:00:00:00:00:00 <LOOPBACK,UP,LOWER_UP>" "$links"

probe=/etc/lab-enter-probe-$$
"$enter" --build "$build" -- sh -c "echo x >$probe && test -L /usr/bin/vexa-core && test -x /etc/init.d/mihomo"
check "the router's paths are there" 0 $?
[[ ! -e $probe ]]
check "writes stay inside" 0 $?

# A detached process ends with the command: pid 1's end ends the namespace
# before enter returns.
"$enter" --build "$build" -- sh -c "setsid sleep $tag </dev/null >/dev/null 2>&1 & exit 0"
check "a detached process is gone with the command" "" "$(pgrep -f "^sleep $tag\$")"

listed=$("$enter" --build "$build" --gtest -- sh -c 'readlink /proc/self/ns/net' --gtest_list_tests)
check "--gtest lists in the host's network" "$host_net" "$listed"
plain=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$enter" --build "$build" --gtest -- \
  sh -c 'readlink /proc/self/ns/net; echo "${VEXA_ROUTER_NS:-unset}"' | tr '\n' ' ')
check "--gtest without root runs as it is" "$host_net unset " "$plain"
exit $failed
