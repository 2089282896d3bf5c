#!/usr/bin/env bash
# Two PCs share a virtual LAN end to end: LumoServer in the server namespace,
# the client service lumo on a real TAP adapter (made by kenvar) in each PC
# namespace, lumoctl to configure it and to create and join a network. Then
# the PCs reach each other's virtual address, over the path the topology
# allows, with ping, a UDP datagram and a TCP stream of a few megabytes:
#
#   e2e_test.sh lan     one segment           peers send on their LAN addresses (channel 3)
#   e2e_test.sh nat     each PC behind a NAT  peers send on their public addresses (channel 2)
#   e2e_test.sh relay   NATs, direct UDP cut  peers send through the server (channel 1)
#
# With "mixed" after the topology, pc1's lumo uses every kernel offload it
# can and pc2's none (LUMO_OFFLOAD_OFF=all): the two still carry ping, UDP
# and TCP both ways, since the datagrams on the underlay are the same.
# With "smallmtu", both PCs' underlay interfaces have an MTU of 1280, which
# a full frame's datagram does not fit: the kernel refuses lumo's segmented
# sends (a segmented datagram may not be fragmented), so lumo sends them one
# by one from then on, says so in its log, and the virtual LAN works as
# before, its datagrams in IP fragments.
# Otherwise both take LUMO_OFFLOAD_OFF from the environment.
#
#              server (LumoServer, UDP 11118)
#                 |
#        underlay of lib.sh's topology
#          /                     \
#   pc1: lumo, lumo0            pc2: lumo, lumo0
#        10.0.0.x  <- virtual LAN ->  10.0.0.y
#
# Needs root, ip netns, /dev/net/tun and nftables. Programs: LUMO_CLIENT (lumo),
# LUMO_SERVER (LumoServer), LUMO_CTL (lumoctl), LUMO_KENVAR, LUMO_PROBE; from a
# sanitizer build too, whose reports fail the run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun nft
lumo_require_programs
mode=${1:?usage: e2e_test.sh lan|nat|relay [mixed|smallmtu]}
mixed=${2:-}
case "$mixed" in
  "") ;;
  mixed) export LUMO_OFFLOAD_OFF_PC1="" LUMO_OFFLOAD_OFF_PC2=all ;;
  smallmtu) ;;
  *) echo "unknown variant $mixed" >&2; exit 2 ;;
esac
netns_init 150

case "$mode" in
  lan) topo_lan; channel=3 ;;
  nat) topo_nat; channel=2 ;;
  relay) topo_nat_blocked; channel=1 ;;
  *) echo "unknown topology $mode" >&2; exit 2 ;;
esac

NETWORK=lumonet
PASSWORD=secret42
TCP_BYTES=$((4 * 1024 * 1024))

# The relay topology is only a test of the relay when the direct path is
# really cut: a UDP exchange between the two PCs' service ports fails there.
if [ "$mode" = relay ]; then
  netns_spawn pc2 "$NETNS_TMP/punch.pc2" "$LUMO_PROBE" udp-punch 10101 "$PC1_PUBLIC_IP" 10101 3000
  puncher=$NETNS_LAST_PID
  check_fails "direct UDP between the PCs is cut" \
    netns_exec pc1 "$LUMO_PROBE" udp-punch 10101 "$PC2_PUBLIC_IP" 10101 3000
  netns_wait "$puncher" 5
fi

if [ "$mixed" = smallmtu ]; then
  netns_exec pc1 ip link set eth0 mtu 1280
  netns_exec pc2 ip link set eth0 mtu 1280
fi
lumo_start_all
echo "offloads in use: pc1 $(lumo_offloads 1), pc2 $(lumo_offloads 2)"
if [ "$mixed" = mixed ]; then
  segments_udp() { [[ ,$(lumo_offloads 1), == *,udp-segments,* ]]; }
  check "pc1's lumo segments its UDP sends" segments_udp
  check "pc2's lumo uses no offload" test "$(lumo_offloads 2)" = none
fi
check "pc1 keeps the server address" test "$(lumo_ctl 1 config --json | json_value serverAddr)" = "$SERVER_IP"
check "pc1 creates the network" lumo_ctl 1 create "$NETWORK" "$PASSWORD"
check "pc2 joins it" lumo_ctl 2 join "$NETWORK" "$PASSWORD"
lumo_go_on

vip1=$(lumo_vip 1)
vip2=$(lumo_vip 2)
echo "virtual addresses: pc1 $vip1, pc2 $vip2"
check "both PCs have virtual addresses in 10.0.0.0/8" \
  bash -c "[[ '$vip1' == 10.* && '$vip2' == 10.* && '$vip1' != '$vip2' ]]"

# The path each side settled on: the best the topology allows, and nothing
# it cuts.
check "pc1 sends to its peer on channel $channel" netns_wait_for 20 lumo_has_peer 1 "$vip2" "$channel"
check "pc2 sends to its peer on channel $channel" netns_wait_for 20 lumo_has_peer 2 "$vip1" "$channel"
above_channel() { lumo_status "$1" | grep -q "\"sendChannel\":[$((channel + 1))-3]"; }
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

# A TCP stream of a few megabytes, each way, arrives whole: the frames of a
# full-sized stream fit the tunnel, in order, without corruption.
check "TCP: $TCP_BYTES bytes from pc1 reach pc2 intact" lumo_tcp 1 2 "$vip2" "$TCP_BYTES" 90
check "TCP: $TCP_BYTES bytes from pc2 reach pc1 intact" lumo_tcp 2 1 "$vip1" "$TCP_BYTES" 90

if [ "$mixed" = smallmtu ]; then
  for n in 1 2; do
    # Said at the next check round, up to a second after the refusal.
    check "pc$n's lumo found its segmented sends refused and sends one by one" \
      netns_wait_for 5 grep -aq 'udp-segments: refused by the kernel' "$NETNS_TMP/pc$n/lumo.log"
  done
fi

# Clean ends: SIGTERM is the stop control of a console run too.
lumo_stop_checked 1
lumo_stop_checked 2
lumo_stop_checked server
check "kenvar removes pc1's adapter once the service is gone" \
  netns_exec pc1 "$LUMO_KENVAR" remove LumoAdapter
check "no program and no lumoctl run reported a race, leak or memory error" lumo_sanitizer_check

lumo_finish
