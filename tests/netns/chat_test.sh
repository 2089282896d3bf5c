#!/usr/bin/env bash
# Chat and file transfer between two PCs' shells end to end over the real
# virtual LAN, played by lumoctl: pc2 runs `lumoctl receive --accept`, pc1
# sends a 100 MB file with `lumoctl send` and it arrives intact; a chat
# message goes each way; while one program holds port 10108 of a virtual IP,
# another on that PC is told so and exits 5.
#
#   chat_test.sh lan     one segment           the PCs send on their LAN addresses (channel 3)
#   chat_test.sh relay   NATs, direct UDP cut  everything goes through the server (channel 1)
#
#              server (LumoServer, UDP 11118)
#                 |
#        underlay of lib.sh's topology
#          /                     \
#   pc1: lumo, lumoctl send     pc2: lumo, lumoctl receive --accept
#        10.0.0.x  -- UDP and TCP 10108 over the virtual LAN -->  10.0.0.y
#
# Needs root, ip netns, /dev/net/tun and nftables; the programs as e2e_test.sh.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun nft
lumo_require_programs
mode=${1:?usage: chat_test.sh lan|relay}
netns_init 240

case "$mode" in
  lan) topo_lan; channel=3 ;;
  relay) topo_nat_blocked; channel=1 ;;
  *) echo "unknown topology $mode" >&2; exit 2 ;;
esac

NETWORK=lumonet
PASSWORD=secret42
FILE_MB=100

lumo_start_all
check "pc1 creates the network" lumo_ctl 1 create "$NETWORK" "$PASSWORD"
check "pc2 joins it" lumo_ctl 2 join "$NETWORK" "$PASSWORD"
lumo_go_on
vip1=$(lumo_vip 1)
vip2=$(lumo_vip 2)
echo "virtual addresses: pc1 $vip1, pc2 $vip2"
check "pc1 sends to its peer on channel $channel" netns_wait_for 20 lumo_has_peer 1 "$vip2" "$channel"
check "pc2 sends to its peer on channel $channel" netns_wait_for 20 lumo_has_peer 2 "$vip1" "$channel"
check "pc1 pings pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 10000
lumo_go_on

# lumo_receive <n> <log>: lumoctl receive --accept --json on pc<n> into
# $NETNS_TMP/pc<n>/inbox, for at most 3 minutes; RECEIVE_PID is its pid. It
# is listening once port 10108 of the PC's virtual address is.
lumo_receive() {
  netns_spawn "pc$1" "$2" env LUMO_ROOT="$NETNS_TMP/pc$1" "$LUMO_CTL" \
    receive --accept --dir "$NETNS_TMP/pc$1/inbox" --json --for 180
  RECEIVE_PID=$NETNS_LAST_PID
}
listening() { netns_exec "pc$1" ss -Hlnt "sport = :10108" | grep -q "$2:10108"; }

# ---- a 100 MB file from pc1 to pc2 ----
RECEIVE2="$NETNS_TMP/pc2/receive.log"
lumo_receive 2 "$RECEIVE2"
check "pc2's lumoctl receive listens on $vip2 port 10108" netns_wait_for 10 listening 2 "$vip2"
lumo_go_on

held() {
  local status=0
  lumo_ctl 2 chat "$vip1" "not sent" 2>"$NETNS_TMP/held.err" || status=$?
  [ "$status" -eq 5 ] && grep -q "held by another program" "$NETNS_TMP/held.err"
}
check "a second program on pc2 is told that port 10108 is held, and exits 5" held

SOURCE="$NETNS_TMP/pc1/big.bin"
head -c $((FILE_MB * 1024 * 1024)) /dev/urandom >"$SOURCE"
sent=$(lumo_ctl 1 send "$vip2" "$SOURCE" --json --wait 30000) || true
echo "  lumoctl send: $sent"
check "lumoctl send on pc1 ends with the whole file at pc2" \
  bash -c "[[ '$sent' == *'\"ok\":true'* && '$sent' == *'\"size\":$((FILE_MB * 1024 * 1024))'* ]]"
check "pc2's lumoctl receive tells the offer and the saved file" \
  netns_wait_for 10 grep -q "\"event\":\"saved\",\"from\":\"$vip1\",\"name\":\"big.bin\"" "$RECEIVE2"
check "the file arrived intact (SHA-256)" \
  test "$(sha256sum <"$SOURCE" | cut -d' ' -f1)" = "$(sha256sum <"$NETNS_TMP/pc2/inbox/big.bin" | cut -d' ' -f1)"

# ---- chat both ways ----
check "pc1 chats to pc2" lumo_ctl 1 chat "$vip2" "hello from pc1"
check "pc2 shows the message from pc1" \
  netns_wait_for 10 grep -q "\"event\":\"message\",\"from\":\"$vip1\",.*\"text\":\"hello from pc1\"" "$RECEIVE2"
netns_stop "$RECEIVE_PID"
check "pc2's lumoctl receive ends cleanly on SIGTERM (status $NETNS_LAST_STATUS)" test "$NETNS_LAST_STATUS" -eq 0

RECEIVE1="$NETNS_TMP/pc1/receive.log"
lumo_receive 1 "$RECEIVE1"
check "pc1's lumoctl receive listens on $vip1 port 10108" netns_wait_for 10 listening 1 "$vip1"
check "pc2 chats to pc1" lumo_ctl 2 chat "$vip1" "hello from pc2"
check "pc1 shows the message from pc2" \
  netns_wait_for 10 grep -q "\"event\":\"message\",\"from\":\"$vip2\",.*\"text\":\"hello from pc2\"" "$RECEIVE1"
netns_stop "$RECEIVE_PID"
check "pc1's lumoctl receive ends cleanly on SIGTERM (status $NETNS_LAST_STATUS)" test "$NETNS_LAST_STATUS" -eq 0

lumo_stop_checked 1
lumo_stop_checked 2
lumo_stop_checked server
check "no program and no lumoctl run reported a race, leak or memory error" lumo_sanitizer_check

lumo_finish
