#!/usr/bin/env bash
# Joining a network that needs approval, driven entirely by lumoctl: pc1
# creates the network and switches approval on (lumoctl set --approval on);
# pc2 asks to join and is not let in; pc1's `lumoctl watch --json` shows the
# join request with pc2's virtual address; pc1 runs lumoctl approve; pc2
# becomes a member and the two PCs ping each other.
#
#       server 198.18.0.1     pc1 198.18.0.2           pc2 198.18.0.3
#       LumoServer            lumo, lumoctl watch,      lumo, joins
#            |                owner of "lumonet"
#       +----+---------------------+-----------------------+----+
#       |                  sw: bridge br0 (topo_lan)             |
#       +--------------------------------------------------------+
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

lumo_start_all
vip1=$(lumo_vip 1)
vip2=$(lumo_vip 2)
echo "virtual addresses: pc1 $vip1, pc2 $vip2"

check "pc1 creates the network" lumo_ctl 1 create "$NETWORK" "$PASSWORD"
check "pc1 switches approval on" lumo_ctl 1 set "$NETWORK" --approval on
needs_approval() { [[ $(lumo_status 1) == *"{\"name\":\"$NETWORK\",\"owner\":\"$vip1\",\"needApproval\":true"* ]]; }
check "pc1's status shows the network needing approval" needs_approval
lumo_go_on

WATCH_LOG="$NETNS_TMP/pc1/watch.log"
lumo_watch 1 "$WATCH_LOG"
watch_pid=$NETNS_LAST_PID
sleep 2 # watch prints nothing before an event; this lets it say hello to the service first

# The join is only a request: lumoctl sees no network within its wait.
join_status=0
lumo_ctl 2 join "$NETWORK" "$PASSWORD" --wait 4000 || join_status=$?
check "pc2's join is not seen at once (exit 4: not within the wait)" test "$join_status" -eq 4
request() {
  grep -F '"event":"join-request"' "$WATCH_LOG" | grep -F "\"network\":\"$NETWORK\"" | grep -qF "\"ip\":\"$vip2\""
}
check "pc1's lumoctl watch shows pc2's join request" netns_wait_for 15 request
echo "  $(grep -m 1 -F '"join-request"' "$WATCH_LOG" || echo 'no request')"
check_fails "pc2 is no member before the approval" lumo_member 2 "$NETWORK"
check_fails "pc1 cannot ping pc2's virtual address before the approval" \
  netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 2000

check "pc1 approves pc2" lumo_ctl 1 approve "$NETWORK" "$vip2"
check "pc2 becomes a member" netns_wait_for 20 lumo_member 2 "$NETWORK"
listed() {
  local re="\"members\":\[[^]]*\"ip\":\"${vip2//./\\.}\""
  [[ $(lumo_status 1) =~ $re ]]
}
check "pc1 lists pc2 among the members" netns_wait_for 10 listed
check "pc1 pings pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 20000
check "pc2 pings pc1's virtual address" netns_exec pc2 "$LUMO_PROBE" ping "$vip1" 10000

netns_stop "$watch_pid" 10
check "lumoctl watch ends cleanly on SIGTERM" test "$NETNS_LAST_STATUS" -eq 0
lumo_stop_checked 1
lumo_stop_checked 2
lumo_stop_checked server
check "no program and no lumoctl run reported a race, leak or memory error" lumo_sanitizer_check

lumo_finish
