#!/usr/bin/env bash
# The three underlay topologies of lib.sh, checked before anything runs on
# them: who reaches whom, what the server sees as a PC's source, and that the
# blocked topology really leaves the relay as the only way. Topology drawings
# are in lib.sh.
#
#   lan:          server, pc1, pc2 on one bridge
#   nat:          pc1 -- nat1 --+-- Internet --+-- nat2 -- pc2
#                               |              |
#                                    server
#   nat_blocked:  as nat, UDP between nat1 and nat2 dropped on the Internet
#
# Needs root, ip netns and nftables; LUMO_PROBE names the netns_probe program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require nft
: "${LUMO_PROBE:?LUMO_PROBE must name the netns_probe program}"
netns_init

probe() {
  local ns=$1
  shift
  netns_exec "$ns" "$LUMO_PROBE" "$@"
}

# seen_from <ns> <ip> <port> <expected sender> <sending ns> <send args...>:
# a datagram sent from one namespace arrives with the expected source.
seen_from() {
  local ns=$1 ip=$2 port=$3 expected=$4 sender=$5
  shift 5
  local out="$NETNS_TMP/recv.$ns.$port"
  netns_spawn "$ns" "$out" "$LUMO_PROBE" udp-recv "$ip" "$port" 3000
  local pid=$NETNS_LAST_PID
  # Sends until the receiver is bound and has its datagram, or its time runs out.
  local i
  for ((i = 0; i < 25; i++)); do
    probe "$sender" udp-send "$@" >/dev/null 2>&1 || true
    [ -s "$out" ] && break
    sleep 0.1
  done
  netns_wait "$pid" 4
  [ "$NETNS_LAST_STATUS" -eq 0 ] && grep -q "^$expected hello" "$out"
}

# Direct UDP between the PCs: each sends to the other's public endpoint, as
# peers do when they punch through their NATs.
punch() {
  local timeout=$1
  netns_spawn pc2 "$NETNS_TMP/punch.pc2" "$LUMO_PROBE" udp-punch 10101 "$PC1_PUBLIC_IP" 10101 "$timeout"
  local pid=$NETNS_LAST_PID
  local status=0
  probe pc1 udp-punch 10101 "$PC2_PUBLIC_IP" 10101 "$timeout" >/dev/null || status=$?
  netns_wait "$pid" $((timeout / 1000 + 2))
  [ "$status" -eq 0 ] && [ "$NETNS_LAST_STATUS" -eq 0 ]
}

echo "== lan"
topo_lan
check "pc1 pings pc2" probe pc1 ping "$PC2_IP" 2000
check "pc2 pings the server" probe pc2 ping "$SERVER_IP" 2000
check "pc2 sees pc1's own address and port" \
  seen_from pc2 "$PC2_IP" 10101 "$PC1_IP:10101" pc1 "$PC2_IP" 10101 hello 10101
check "direct UDP between the PCs" punch 3000
netns_reset

echo "== nat"
topo_nat
check_fails "the server cannot reach a PC's private address" probe server ping "$PC1_IP" 500
check_fails "a PC cannot reach the other PC's private address" probe pc1 ping "$PC2_IP" 500
check "pc1 pings the server" probe pc1 ping "$SERVER_IP" 2000
check "the server sees pc1 as nat1 with the same port" \
  seen_from server "$SERVER_IP" 11118 "$PC1_PUBLIC_IP:10101" pc1 "$SERVER_IP" 11118 hello 10101
check "the server sees pc2 as nat2 with the same port" \
  seen_from server "$SERVER_IP" 11118 "$PC2_PUBLIC_IP:10101" pc2 "$SERVER_IP" 11118 hello 10101
check "direct UDP between the PCs through both NATs" punch 3000
netns_reset

echo "== nat_blocked"
topo_nat_blocked
check_fails "no direct UDP between the PCs" punch 1500
check "only UDP is dropped: nat1 pings nat2" probe nat1 ping "$PC2_PUBLIC_IP" 2000
check "the server still hears pc1" \
  seen_from server "$SERVER_IP" 11118 "$PC1_PUBLIC_IP:10101" pc1 "$SERVER_IP" 11118 hello 10101
check "the server still hears pc2" \
  seen_from server "$SERVER_IP" 11118 "$PC2_PUBLIC_IP:10101" pc2 "$SERVER_IP" 11118 hello 10101

netns_summary
