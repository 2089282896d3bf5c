#!/usr/bin/env bash
# A PC that joins with the wrong password is cut off, and told so: pc1
# creates a network, pc2 joins it with another password. No ICMP passes
# between the virtual addresses, and pc1 (the verified member) answers pc2's
# probes with the password notice, which travels through the server to pc2's
# service and shows in pc2's `lumoctl watch --json` as a control reply of
# kind 2. Joining again with the right password then connects them, so the
# password was the only thing in the way.
#
#       server 198.18.0.1     pc1 198.18.0.2        pc2 198.18.0.3
#       LumoServer            lumo, network          lumo, lumoctl watch,
#            |                "lumonet" (secret42)   joins with "wrong123"
#       +----+---------------------+--------------------+----+
#       |                  sw: bridge br0 (topo_lan)          |
#       +-----------------------------------------------------+
#
# Needs root, ip netns, /dev/net/tun and nftables; the programs as e2e_test.sh.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun nft
lumo_require_programs
netns_init 150
topo_lan

NETWORK=lumonet
PASSWORD=secret42
WRONG=wrong123

lumo_start_all
vip1=$(lumo_vip 1)
vip2=$(lumo_vip 2)
echo "virtual addresses: pc1 $vip1, pc2 $vip2"

WATCH_LOG="$NETNS_TMP/pc2/watch.log"
lumo_watch 2 "$WATCH_LOG"
watch_pid=$NETNS_LAST_PID

check "pc1 creates the network" lumo_ctl 1 create "$NETWORK" "$PASSWORD"
check "pc2 joins it with the wrong password" lumo_ctl 2 join "$NETWORK" "$WRONG"
check "pc1 lists pc2 as a peer (the server connects them)" netns_wait_for 20 lumo_has_peer 1 "$vip2" '[0-3]'
lumo_go_on

# The failure case: nothing passes between the virtual addresses.
check_fails "pc1 cannot ping pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 5000
check_fails "pc2 cannot ping pc1's virtual address" netns_exec pc2 "$LUMO_PROBE" ping "$vip1" 5000

# The notice, as lumoctl watch --json prints it.
notice() {
  grep -F '"event":"control-reply","kind":2,' "$WATCH_LOG" | grep -F "\"network\":\"$NETWORK\"" |
    grep -F "\"otherIp\":\"$vip1\"" | grep -qF '"mustLeave":true'
}
check "pc2's lumoctl watch shows pc1's password notice (kind 2, mustLeave)" netns_wait_for 20 notice
echo "  $(grep -m 1 -F '"kind":2' "$WATCH_LOG" || echo 'no notice')"
netns_stop "$watch_pid" 10
check "lumoctl watch ends cleanly on SIGTERM" test "$NETNS_LAST_STATUS" -eq 0

# The other side of it: with the right password the two PCs talk.
check "pc2 leaves the network" lumo_ctl 2 leave "$NETWORK"
check "pc2 joins again with the right password" lumo_ctl 2 join "$NETWORK" "$PASSWORD"
check "pc1 pings pc2's virtual address now" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 20000
check "pc2 pings pc1's virtual address now" netns_exec pc2 "$LUMO_PROBE" ping "$vip1" 10000

lumo_stop_checked 1
lumo_stop_checked 2
lumo_stop_checked server
check "no program and no lumoctl run reported a race, leak or memory error" lumo_sanitizer_check

lumo_finish
