#!/usr/bin/env bash
# Two PCs share a virtual LAN end to end: LumoServer in the server namespace,
# the client service lumo on a real TAP adapter (made by kenvar) in each PC
# namespace, lumoctl to configure it and to create and join a network. Then
# the PCs reach each other's virtual address, over the path the topology
# allows:
#
#   e2e_test.sh lan     one segment           peers send on their LAN addresses (channel 3)
#   e2e_test.sh nat     each PC behind a NAT  peers send on their public addresses (channel 2)
#   e2e_test.sh relay   NATs, direct UDP cut  peers send through the server (channel 1)
#
#              server (LumoServer, UDP 11118)
#                 |
#        underlay of lib.sh's topology
#          /                     \
#   pc1: lumo, lumo0            pc2: lumo, lumo0
#        10.0.0.x  <- virtual LAN ->  10.0.0.y
#
# Needs root, ip netns, /dev/net/tun and nftables. Programs: LUMO_CLIENT (lumo),
# LUMO_SERVER (LumoServer), LUMO_CTL (lumoctl), LUMO_KENVAR, LUMO_PROBE.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun nft
for program in LUMO_CLIENT LUMO_SERVER LUMO_CTL LUMO_KENVAR LUMO_PROBE; do
  [ -n "${!program:-}" ] || { echo "$program must name its program" >&2; exit 2; }
done
mode=${1:?usage: e2e_test.sh lan|nat|relay}
netns_init

case "$mode" in
  lan) topo_lan; channel=3 ;;
  nat) topo_nat; channel=2 ;;
  relay) topo_nat_blocked; channel=1 ;;
  *) echo "unknown topology $mode" >&2; exit 2 ;;
esac

NETWORK=lumonet
PASSWORD=secret42
SERVER_PORT=11118

# lumoctl on PC $1 with that PC's settings store.
ctl() {
  local n=$1
  shift
  netns_exec "pc$n" env LUMO_ROOT="$NETNS_TMP/pc$n" "$LUMO_CTL" "$@"
}

# The value of "key":value or "key":"value" in the first place it occurs.
json_value() { grep -o "\"$1\":\"\{0,1\}[^\",}]*" | head -n 1 | sed 's/.*://; s/"//g'; }

connected() { ctl "$1" status --json | grep -q '"connected":true'; }

# PC $1 has a peer that it sends to on the channel of this topology.
peer_on_channel() { ctl "$1" status --json | grep -q "\"sendChannel\":$channel"; }

start_pc() {
  local n=$1 ip=$2
  mkdir -p "$NETNS_TMP/pc$n"
  netns_exec "pc$n" "$LUMO_KENVAR" install oemwin2k.inf LumoAdapter >/dev/null
  # Without a service installed lumoctl saves the settings and then reports
  # that it could not restart the service (6); the service starts below.
  ctl "$n" config --server "$SERVER_IP" --port "$SERVER_PORT" --nickname "pc$n" >/dev/null || true
  netns_spawn "pc$n" "$NETNS_TMP/pc$n/console.log" env LUMO_ROOT="$NETNS_TMP/pc$n" \
    LUMO_DATA_DIR="$NETNS_TMP/pc$n" LUMO_LAN_IP="$ip" "$LUMO_CLIENT"
}

mkdir -p "$NETNS_TMP/server"
netns_spawn server "$NETNS_TMP/server/console.log" env LUMO_DATA_DIR="$NETNS_TMP/server" \
  "$LUMO_SERVER" "-$SERVER_PORT"
server_pid=$NETNS_LAST_PID
start_pc 1 "$PC1_IP"
pc1_pid=$NETNS_LAST_PID
start_pc 2 "$PC2_IP"
pc2_pid=$NETNS_LAST_PID

check "pc1 keeps the server address" test "$(ctl 1 config --json | json_value serverAddr)" = "$SERVER_IP"
check "pc1 registers" netns_wait_for 20 connected 1
check "pc2 registers" netns_wait_for 20 connected 2
check "pc1 creates the network" ctl 1 create "$NETWORK" "$PASSWORD"
check "pc2 joins it" ctl 2 join "$NETWORK" "$PASSWORD"

vip1=$(ctl 1 status --json | json_value virtualIp)
vip2=$(ctl 2 status --json | json_value virtualIp)
echo "virtual addresses: pc1 $vip1, pc2 $vip2"
check "both PCs have virtual addresses in 10.0.0.0/8" \
  bash -c "[[ '$vip1' == 10.* && '$vip2' == 10.* && '$vip1' != '$vip2' ]]"

# The path each side settled on: the best the topology allows, and nothing
# it cuts.
check "pc1 sends to its peer on channel $channel" netns_wait_for 20 peer_on_channel 1
check "pc2 sends to its peer on channel $channel" netns_wait_for 20 peer_on_channel 2
above_channel() { ctl "$1" status --json | grep -q "\"sendChannel\":[$((channel + 1))-3]"; }
if [ "$channel" -lt 3 ]; then
  check_fails "pc1 uses no path the topology cuts" above_channel 1
  check_fails "pc2 uses no path the topology cuts" above_channel 2
fi
check "pc1 pings pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 10000
check "pc2 pings pc1's virtual address" netns_exec pc2 "$LUMO_PROBE" ping "$vip1" 10000

# A datagram between the virtual addresses arrives with the sender's one.
netns_spawn pc2 "$NETNS_TMP/udp.pc2" "$LUMO_PROBE" udp-recv "$vip2" 4000 5000
receiver=$NETNS_LAST_PID
for ((i = 0; i < 20; i++)); do
  netns_exec pc1 "$LUMO_PROBE" udp-send "$vip2" 4000 hello 4001 || true
  [ -s "$NETNS_TMP/udp.pc2" ] && break
  sleep 0.2
done
netns_wait "$receiver" 6
check "UDP from pc1 reaches pc2 from pc1's virtual address" grep -qx "$vip1:4001 hello" "$NETNS_TMP/udp.pc2"

# Clean ends: SIGTERM is the stop control of a console run too.
netns_stop "$pc1_pid" 15
check "pc1's service ends cleanly on SIGTERM" test "$NETNS_LAST_STATUS" -eq 0
netns_stop "$pc2_pid" 15
netns_stop "$server_pid" 15
check "the server ends cleanly on SIGTERM" test "$NETNS_LAST_STATUS" -eq 0
check "kenvar removes pc1's adapter once the service is gone" \
  netns_exec pc1 "$LUMO_KENVAR" remove LumoAdapter

if ! netns_summary; then
  for log in "$NETNS_TMP"/*/*.log; do
    [ -f "$log" ] && { echo "---- $log"; tail -n 40 "$log"; }
  done
  exit 1
fi
