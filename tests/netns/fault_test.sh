#!/usr/bin/env bash
# The virtual LAN survives faults. Two PCs behind NATs (topo_nat) share a
# network, and then:
#
#   fault_test.sh server   LumoServer is killed (SIGKILL) and stays away for
#                          30 s. Both services notice the silence and restart
#                          their socket side; the server starts again on its
#                          database, and both PCs register again with the same
#                          virtual addresses and networks and ping each other,
#                          nobody touching them.
#   fault_test.sh client   pc1's service is killed (SIGKILL) and started again:
#                          it gets back its virtual address (from the server's
#                          database) and its network with the password (its own
#                          saved networks), and the PCs ping each other again.
#   fault_test.sh lossy    pc1's underlay cable loses 10% of the frames and
#                          delays each by 50 ms, both ways: the PCs still meet,
#                          and a TCP stream of 2 MiB arrives intact.
#   fault_test.sh slow     pc1's uplink is shaped to 20 Mbit/s behind a deep
#                          queue: a burst of numbered datagrams from pc1 fills
#                          lumo's socket faster than the uplink drains it while
#                          pc2 bursts back, and every datagram still reaches
#                          the other PC, in order, and each Data datagram
#                          leaving a PC is one Data packet with one frame,
#                          whatever kernel offloads lumo uses. Then a flood
#                          that lasts: lumo drops what its send queue cannot
#                          hold.
#
#                          server 198.18.0.1 (LumoServer, UDP 11118)
#                                 |
#       +-------------------------+------------------------+
#       |              inet: bridge br0 (the Internet)      |
#       +------+-----------------------------------+-------+
#              | wan 198.18.0.11                   | wan 198.18.0.12
#            nat1                                 nat2
#              | lan 198.19.1.1                    | lan 198.19.2.1
#          [cable-pc1: 10% loss, 50 ms]            |
#          (lossy only)                            |
#            pc1 198.19.1.2: lumo               pc2 198.19.2.2: lumo
#                 10.0.0.x   <-- virtual LAN -->     10.0.0.y
#
# Needs root, ip netns, /dev/net/tun and nftables; the programs as e2e_test.sh.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun nft
lumo_require_programs
mode=${1:?usage: fault_test.sh server|client|lossy|slow}
case "$mode" in
  server | client | lossy | slow) ;;
  *) echo "unknown fault $mode" >&2; exit 2 ;;
esac
netns_init 270

NETWORK=lumonet
PASSWORD=secret42
OUTAGE_SECONDS=30
LOSSY_BYTES=$((2 * 1024 * 1024))

if [ "$mode" = lossy ]; then
  NETNS_FAULTY="pc1 10 50"
fi
topo_nat

SLOW_DATAGRAMS=2000
SLOW_BYTES=1200
FLOOD_DATAGRAMS=30000
if [ "$mode" = slow ]; then
  # A token bucket of 20 Mbit/s whose queue holds 5 s of traffic, so that it
  # drops nothing: what backs up is lumo's own socket.
  netns_exec pc1 tc qdisc add dev eth0 root tbf rate 20mbit burst 16kb latency 5s ||
    netns_skip "the kernel has no tbf queueing discipline"
  # The order of arrival is lumo's to keep only where the links in between
  # keep it.
  ordered_links=0
  netns_keep_order && ordered_links=1
fi

if [ "$mode" = lossy ]; then
  # The failure case first: the cable really delays. A ping from pc1 to the
  # server crosses it twice, so it cannot come back in less than 100 ms.
  started=$(date +%s%N)
  check "pc1 reaches the server through the faulty cable" netns_exec pc1 "$LUMO_PROBE" ping "$SERVER_IP" 5000
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  check "the cable delays: the ping took $elapsed_ms ms, at least 100" test "$elapsed_ms" -ge 100
fi

lumo_start_all 30

# pc2 (on a clean line) creates the network; pc1 joins. A command travels to
# the server once, as one datagram, so on the lossy line pc1 asks again when
# lumoctl did not see the network, as a user would.
check "pc2 creates the network" lumo_ctl 2 create "$NETWORK" "$PASSWORD"
join_pc1() {
  local _
  for _ in 1 2 3 4; do
    lumo_ctl 1 join "$NETWORK" "$PASSWORD" --wait 6000 && return 0
    lumo_member 1 "$NETWORK" && return 0
  done
  return 1
}
check "pc1 joins it" join_pc1
vip1=$(lumo_vip 1)
vip2=$(lumo_vip 2)
echo "virtual addresses: pc1 $vip1, pc2 $vip2"
check "pc1 sends to pc2 on the public path" netns_wait_for 30 lumo_has_peer 1 "$vip2" 2
check "pc2 sends to pc1 on the public path" netns_wait_for 30 lumo_has_peer 2 "$vip1" 2
check "pc1 pings pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 20000
check "pc2 pings pc1's virtual address" netns_exec pc2 "$LUMO_PROBE" ping "$vip1" 10000
lumo_go_on

# After a fault: the same virtual addresses, the network, and a working LAN.
same_vip() { [ "$(lumo_vip "$1")" = "$2" ]; }
back_again() {
  check "pc1 is connected again" netns_wait_for "$1" lumo_connected 1
  check "pc2 is connected again" netns_wait_for 20 lumo_connected 2
  check "pc1 has its virtual address $vip1 again" same_vip 1 "$vip1"
  check "pc2 has its virtual address $vip2 again" same_vip 2 "$vip2"
  check "pc1 is in the network again" netns_wait_for 10 lumo_member 1 "$NETWORK"
  check "pc2 is in the network again" netns_wait_for 10 lumo_member 2 "$NETWORK"
  check "pc1 pings pc2's virtual address again" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 20000
  check "pc2 pings pc1's virtual address again" netns_exec pc2 "$LUMO_PROBE" ping "$vip1" 10000
}

case "$mode" in
  server)
    lumo_kill server
    killed=$SECONDS
    echo "the server was killed (status $NETNS_LAST_STATUS); it stays away for $OUTAGE_SECONDS s"
    # The outage is real: after 18 s of silence each service restarts its
    # socket side and reports itself not connected.
    not_connected() { [[ $(lumo_status "$1") == *'"connected":false'* ]]; }
    check "pc1 notices the lost server" netns_wait_for 25 not_connected 1
    check "pc2 notices the lost server" netns_wait_for 10 not_connected 2
    left=$((OUTAGE_SECONDS - (SECONDS - killed)))
    [ "$left" -gt 0 ] && sleep "$left"
    lumo_start_server
    echo "the server is back after $((SECONDS - killed)) s"
    back_again 30
    ;;
  client)
    lumo_kill 1
    echo "pc1's service was killed (status $NETNS_LAST_STATUS)"
    check_fails "pc2 cannot ping pc1's virtual address while pc1's service is gone" \
      netns_exec pc2 "$LUMO_PROBE" ping "$vip1" 3000
    lumo_start_pc 1
    back_again 30
    ;;
  lossy)
    check "TCP: $LOSSY_BYTES bytes from pc1 reach pc2 intact over the faulty cable" \
      lumo_tcp 1 2 "$vip2" "$LOSSY_BYTES" 180
    ;;
  slow)
    # About 2.4 MB each way: from pc1 five times what lumo's socket holds and
    # a second of the uplink. pc2's burst at the same time keeps pc1's receive
    # thread busy, which then also reads pc1's adapter beside its read thread.
    out="$NETNS_TMP/burst"
    watch=()
    # lumo's Data packets as they leave each PC and as they arrive at it.
    for pc in pc1 pc2; do
      for way in out in; do
        netns_spawn "$pc" "$out.$pc.$way" "$LUMO_PROBE" data-order eth0 "$way" 10101 60
        watch+=("$NETNS_LAST_PID")
      done
    done
    netns_spawn pc2 "$out.recv2" "$LUMO_PROBE" udp-count "$vip2" 5002 "$SLOW_DATAGRAMS" 30000
    to_pc2=$NETNS_LAST_PID
    netns_spawn pc1 "$out.recv1" "$LUMO_PROBE" udp-count "$vip1" 5002 "$SLOW_DATAGRAMS" 30000
    to_pc1=$NETNS_LAST_PID
    sleep 0.5
    netns_spawn pc2 "$out.send2" "$LUMO_PROBE" udp-burst "$vip1" 5002 "$SLOW_DATAGRAMS" "$SLOW_BYTES"
    back=$NETNS_LAST_PID
    netns_exec pc1 "$LUMO_PROBE" udp-burst "$vip2" 5002 "$SLOW_DATAGRAMS" "$SLOW_BYTES" >"$out.send1" 2>&1 || true
    netns_wait "$back" 10
    netns_wait "$to_pc2" 35
    netns_wait "$to_pc1" 35
    sleep 0.5
    for pid in "${watch[@]}"; do netns_stop "$pid" 5; done
    first() { head -n 1 "$1"; }
    for pc in pc1 pc2; do
      echo "  $pc's lumo Data packets, leaving / arriving, of them in order, well-formed:" \
        "$(first "$out.$pc.out") / $(first "$out.$pc.in")"
    done
    echo "  pc1 $(first "$out.send1"); pc2 received, of them in order: $(first "$out.recv2")"
    echo "  pc2 $(first "$out.send2"); pc1 received, of them in order: $(first "$out.recv1")"
    # Where datagrams were lost, if any: the drop count of lumo's socket
    # (port 10101, 2775 in hex) on each PC.
    for pc in pc1 pc2; do
      echo "  $pc's lumo socket dropped: $(netns_exec "$pc" awk '$2 ~ /:2775$/ { print $NF }' /proc/net/udp)"
    done
    all_arrived() {
      read -r received _ <"$out.recv2" && [ "$received" = "$SLOW_DATAGRAMS" ] &&
        read -r received _ <"$out.recv1" && [ "$received" = "$SLOW_DATAGRAMS" ]
    }
    sent_in_order() {
      local seen ordered _
      read -r seen ordered _ <"$out.$1.out" && [ "$seen" -ge "$SLOW_DATAGRAMS" ] && [ "$seen" = "$ordered" ]
    }
    # Whatever offloads lumo uses, the underlay carries the same datagrams:
    # each one Data packet with one frame, within the MTU, unfragmented.
    sent_well_formed() {
      local seen _ formed
      read -r seen _ formed <"$out.$1.out" && [ "$seen" -gt 0 ] && [ "$seen" = "$formed" ]
    }
    check "$SLOW_DATAGRAMS datagrams each way reach the other PC through the slow uplink" all_arrived
    check "lumo on pc1 sends its Data packets in sequence order" sent_in_order pc1
    check "lumo on pc2 sends its Data packets in sequence order" sent_in_order pc2
    check "every Data datagram leaving pc1 is one single-frame Data packet" sent_well_formed pc1
    check "every Data datagram leaving pc2 is one single-frame Data packet" sent_well_formed pc2
    if [ "$ordered_links" = 1 ]; then
      check "every datagram arrives in the order it was sent, both ways" \
        test "$(first "$out.recv2") $(first "$out.recv1")" = "$SLOW_DATAGRAMS $SLOW_DATAGRAMS $SLOW_DATAGRAMS $SLOW_DATAGRAMS"
    else
      echo "  (the links here may swap packets, so the order of arrival is not checked)"
    fi
    # The uplink throttled the burst and dropped none of it: a loss above
    # would have been lumo's.
    stats=$(netns_exec pc1 tc -s qdisc show dev eth0 | grep -o 'dropped [0-9]*, overlimits [0-9]*' || true)
    echo "  uplink: $stats"
    check "the uplink throttled the burst without dropping" \
      bash -c "[[ '$stats' =~ ^dropped\ 0,\ overlimits\ [1-9] ]]"
    check "lumo on pc1 logged no failed send" bash -c "! grep -aq 'sendto error' '$NETNS_TMP/pc1/lumo.log'"
    check "lumo on pc1 dropped nothing" bash -c "! grep -aq 'queue full' '$NETNS_TMP/pc1/lumo.log'"

    # A flood that lasts: three seconds at five times what the uplink
    # carries, paced so that lumo reads all of it. lumo keeps what its send
    # queue holds, drops the rest and says so, and the virtual LAN works on
    # once the queue has drained.
    netns_spawn pc2 "$out.flood2" "$LUMO_PROBE" udp-count "$vip2" 5003 "$FLOOD_DATAGRAMS" 10000
    flood_to=$NETNS_LAST_PID
    sleep 0.5
    netns_exec pc1 "$LUMO_PROBE" udp-burst "$vip2" 5003 "$FLOOD_DATAGRAMS" "$SLOW_BYTES" $((FLOOD_DATAGRAMS / 3)) \
      >/dev/null 2>&1 || true
    netns_wait "$flood_to" 15
    read -r flooded _ <"$out.flood2" || flooded=0
    echo "  pc1 flooded $FLOOD_DATAGRAMS; pc2 received $flooded;" \
      "pc1's lumo $(grep -o 'VmHWM:.*' "/proc/${LUMO_PC_PID[1]}/status" || true)"
    check "lumo on pc1 reports its full send queue" \
      netns_wait_for 5 grep -aq "Peer: $vip2 send queue full, [0-9]* packets dropped" "$NETNS_TMP/pc1/lumo.log"
    check "pc2 received at least what the queue holds" test "$flooded" -ge 4096
    check "pc1 pings pc2's virtual address after the flood" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 20000
    ;;
esac

lumo_stop_checked 1
lumo_stop_checked 2
lumo_stop_checked server

if [ "$mode" = lossy ]; then
  # The cable lost frames in both directions.
  netns_stop "$NETNS_CABLE_PID" 5
  read -r _ passed_ab lost_ab _ passed_ba lost_ba < <(grep '^a->b' "$NETNS_CABLE_LOG" || echo "a->b 0 0 b->a 0 0")
  echo "cable: pc1->nat1 $passed_ab passed, $lost_ab lost; nat1->pc1 $passed_ba passed, $lost_ba lost"
  check "the cable lost frames both ways" test "$lost_ab" -gt 0 -a "$lost_ba" -gt 0
fi
check "no program and no lumoctl run reported a race, leak or memory error" lumo_sanitizer_check

lumo_finish
