#!/usr/bin/env bash
# The system's main job on one machine: a coordination server and two PCs,
# each PC behind its own NAT router, all in network namespaces; a virtual
# network created on one PC with lumoctl and joined from the other, and ping
# across the virtual LAN. Then it keeps running until Ctrl-C or SIGTERM, and
# cleans up every namespace and process it made.
#
#                          server 198.18.0.1 (LumoServer)
#                                 |
#                    "Internet" (a bridge, 198.18.0.0/24)
#                  /                                   \
#     NAT 198.18.0.11                              NAT 198.18.0.12
#            |                                          |
#     pc1 198.19.1.2: lumo, lumo0               pc2 198.19.2.2: lumo, lumo0
#            10.0.0.x  <------- virtual LAN ------->  10.0.0.y
#
# Usage (as root, from anywhere): scripts/demo.sh [--once] [--no-build]
#   --once      stop after the pings instead of waiting for Ctrl-C
#               (LUMO_DEMO_ONCE=1 does the same)
#   --no-build  do not run scripts/setup.sh; take the programs from
#               LUMO_CLIENT, LUMO_SERVER, LUMO_CTL, LUMO_KENVAR where set,
#               else from build/
# Exit codes: 0 done, 1 a step failed, 2 wrong usage, 77 no root or no
# network namespaces here.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

once=${LUMO_DEMO_ONCE:-0}
build=1
for arg in "$@"; do
  case "$arg" in
    --once) once=1 ;;
    --no-build) build=0 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run me as root: network namespaces, TAP interfaces and NAT rules need it" >&2
  exit 77
fi

say() { printf '\n== %s\n' "$*"; }

if [ "$build" -eq 1 ]; then
  say "Installing packages and building (scripts/setup.sh build)"
  "$ROOT/scripts/setup.sh" build
fi
BIN="$ROOT/build"
LUMO_CLIENT=${LUMO_CLIENT:-$BIN/client/lumo}
LUMO_SERVER=${LUMO_SERVER:-$BIN/server/LumoServer}
LUMO_CTL=${LUMO_CTL:-$BIN/shell/lumoctl}
LUMO_KENVAR=${LUMO_KENVAR:-$BIN/installer/kenvar/kenvar}
for program in "$LUMO_CLIENT" "$LUMO_SERVER" "$LUMO_CTL" "$LUMO_KENVAR"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first (scripts/setup.sh build)" >&2; exit 1; }
done
command -v ping >/dev/null || { echo "demo: ping is missing (Debian package iputils-ping)" >&2; exit 1; }

source "$ROOT/tests/netns/lib.sh"
netns_require tun nft
# Once through, the run bounds itself (it is a test then).
if [ "$once" -eq 1 ]; then netns_init 150; else netns_init; fi
# Runs on every way out: the end of --once, a failed step, Ctrl-C, and
# SIGTERM (from timeout or a service manager). Errors must not end the
# cleanup half-way, and the status handed on is a failure's after SIGTERM.
demo_exit() {
  local status=$?
  set +e
  say "Stopping the programs and deleting the namespaces"
  (exit "$status")
  netns_cleanup
}
trap demo_exit EXIT
trap 'echo; exit 0' INT
trap 'exit 143' TERM

fail() {
  echo "demo: FAILED: $*" >&2
  lumo_dump_logs >&2
  exit 1
}

# Shows a command as typed on a PC, then runs it there.
on() {
  local n=$1
  shift
  echo "pc$n\$ $*"
}

say "Building the underlay: a server and two PCs, each PC behind its own NAT (topology topo_nat)"
topo_nat
echo "server $SERVER_IP on the \"Internet\"; pc1 $PC1_IP behind NAT $PC1_PUBLIC_IP; pc2 $PC2_IP behind NAT $PC2_PUBLIC_IP"
echo "namespaces: $(netns_name server), $(netns_name pc1), $(netns_name pc2) (and inet, nat1, nat2)"

say "Starting LumoServer on $SERVER_IP, UDP port $LUMO_SERVER_PORT"
lumo_start_server

say "Starting the client service lumo on each PC (TAP interface made by kenvar)"
for n in 1 2; do
  lumo_install_pc "$n"
  lumo_start_pc "$n"
done
for n in 1 2; do
  netns_wait_for 20 lumo_connected "$n" || fail "pc$n did not register with the server"
  echo "pc$n registered: virtual IP $(lumo_vip "$n")"
done
vip1=$(lumo_vip 1)
vip2=$(lumo_vip 2)

say "Creating a virtual network on pc1 and joining it from pc2"
on 1 lumoctl create demonet secret42
lumo_ctl 1 create demonet secret42 || fail "pc1 could not create the network"
on 2 lumoctl join demonet secret42
lumo_ctl 2 join demonet secret42 || fail "pc2 could not join the network"
# The peers probe each other and settle on the best path (here: directly,
# through the NATs' public addresses).
netns_wait_for 20 lumo_has_peer 1 "$vip2" 2 || echo "(pc1 does not send on the direct public path yet)"
netns_wait_for 20 lumo_has_peer 2 "$vip1" 2 || echo "(pc2 does not send on the direct public path yet)"

say "What each PC's service reports"
on 1 lumoctl status
lumo_ctl 1 status
echo
on 2 lumoctl status
lumo_ctl 2 status

say "Ping across the virtual LAN"
on 1 ping -c 3 "$vip2"
netns_exec pc1 ping -c 3 -i 0.5 -W 2 "$vip2" || fail "pc1 cannot ping pc2's virtual IP"
echo
on 2 ping -c 3 "$vip1"
netns_exec pc2 ping -c 3 -i 0.5 -W 2 "$vip1" || fail "pc2 cannot ping pc1's virtual IP"

if [ "$once" -eq 1 ]; then
  say "Done (--once): cleaning up"
  exit 0
fi

say "The virtual LAN is up. Try it from another terminal (as root):"
echo "  ip netns exec $(netns_name pc1) ping $vip2"
echo "  ip netns exec $(netns_name pc1) env LUMO_ROOT=$NETNS_TMP/pc1 $LUMO_CTL status"
echo "  ip netns exec $(netns_name pc2) env LUMO_ROOT=$NETNS_TMP/pc2 $LUMO_CTL status"
echo "Logs: $NETNS_TMP/<server|pc1|pc2>/. Press Ctrl-C to stop; everything is then removed."
while true; do
  sleep 1
done
