#!/usr/bin/env bash
# The desktop shell lumoSh on two PCs, against the real services and server,
# driven as a user would through its menus, dialogs and buttons (lumoSh
# --test-hooks; the commands are in shell/gui/test_hooks.h), drawn offscreen.
#
#   - the service "Lumo" is installed (the built-in supervisor) but stopped;
#     each shell starts it and reaches "connected";
#   - pc1 creates "lumonet" through the Create dialog, pc2 joins it through
#     the Join dialog; both trees show both nodes online with their nicknames;
#   - pc1 creates "gated" and switches approval on in Network Setting; pc2's
#     join waits until pc1 allows it in the join request dialog;
#   - Exit in pc1's tray menu stops pc1's service and the shell; the
#     installer's command 125 does the same on pc2.
#
#       server 198.18.0.1        pc1 198.18.0.2           pc2 198.18.0.3
#       LumoServer               lumoSh -> lumo "Lumo"    lumoSh -> lumo "Lumo"
#            |                        |                        |
#       +----+------------------------+------------------------+----+
#       |                  sw: bridge br0 (topo_lan)                 |
#       +------------------------------------------------------------+
#
# Needs root, ip netns, /dev/net/tun and nftables; the programs as
# e2e_test.sh, and LUMO_SHELL (lumoSh).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun nft
lumo_require_programs
[ -n "${LUMO_SHELL:-}" ] || { echo "LUMO_SHELL must name lumoSh" >&2; exit 2; }
netns_init 200
topo_lan

# Each PC's files: settings, service record and pid file under
# $NETNS_TMP/pc<n> (LUMO_ROOT), the shell's runtime directory (its lock and
# local socket) under $NETNS_TMP/pc<n>/runtime.
pc_env() {
  local n=$1 address="PC$1_IP"
  echo env LUMO_ROOT="$NETNS_TMP/pc$n" LUMO_DATA_DIR="$NETNS_TMP/pc$n" LUMO_LAN_IP="${!address}" \
    HOME="$NETNS_TMP/pc$n" XDG_RUNTIME_DIR="$NETNS_TMP/pc$n/runtime" QT_QPA_PLATFORM=offscreen
}

# sh_send <n> <command...>: one command to pc<n>'s shell; its answer on stdout.
sh_send() {
  local n=$1
  shift
  # shellcheck disable=SC2046
  netns_exec "pc$n" $(pc_env "$n") "$LUMO_SHELL" --send "$*" 2>>"$NETNS_TMP/pc$n/send.log"
}
# sh_do <n> <command...>: the command must answer "ok".
sh_do() { [ "$(sh_send "$@")" = ok ]; }
sh_state() { sh_send "$1" state; }
# sh_state_has <n> <text>: pc<n>'s shell state holds the text.
sh_state_has() { [[ $(sh_state "$1") == *"$2"* ]]; }
# The nodes of a network in pc<n>'s tree: "label|image" a line.
sh_nodes() {
  sh_state "$1" | grep -o "{\"network\":\"$2\",\"nodes\":\[[^]]*\]}" | grep -o '"[^"]*|[0-9]"' | tr -d '"'
}
# sh_online <n> <network> <vip> <nickname>: the node shows with its nickname
# and an online image (0 direct or self, 1 other; 2 is offline).
sh_online() { sh_nodes "$1" "$2" | grep -qx "${3//./\\.} - $4|[01]"; }
# The pid of pc<n>'s service as its pid file names it.
service_pid() { local f="$NETNS_TMP/pc$1/run/lumo/Lumo.pid"; [ -s "$f" ] && cut -d' ' -f1 "$f"; }
service_stopped() { local pid; pid=$(service_pid "$1") || return 0; ! kill -0 "$pid" 2>/dev/null; }
# The service runs detached from whoever started it: the cleanup ends it by
# the pid its pid file names.
track_service() { local pid; pid=$(service_pid "$1") && NETNS_PIDS+=("$pid") || true; }

lumo_start_server
declare -A SHELL_PID=()
for n in 1 2; do
  lumo_install_pc "$n"
  mkdir -p "$NETNS_TMP/pc$n/runtime"
  chmod 700 "$NETNS_TMP/pc$n/runtime"
  # Installed as the service "Lumo" (which starts it), then stopped: the
  # shell is to start it.
  # shellcheck disable=SC2046
  check "pc$n: lumo -install installs and starts the service" \
    netns_exec "pc$n" $(pc_env "$n") "$LUMO_CLIENT" -install
  track_service "$n"
  check "pc$n: lumoctl stop stops it" lumo_ctl "$n" --timeout 500 stop
  check "pc$n: the service is stopped" netns_wait_for 10 service_stopped "$n"
  # shellcheck disable=SC2046
  netns_spawn "pc$n" "$NETNS_TMP/pc$n/shell.log" $(pc_env "$n") "$LUMO_SHELL" --test-hooks
  SHELL_PID[$n]=$NETNS_LAST_PID
done
lumo_go_on

for n in 1 2; do
  check "pc$n's shell starts the service and shows connected" \
    netns_wait_for 30 sh_state_has "$n" '"connected":true'
  track_service "$n"
  check "pc$n's shell shows the three buttons (in no network)" sh_state_has "$n" '"layout":"buttons"'
done
lumo_go_on
vip1=$(sh_state 1 | json_value address)
vip2=$(sh_state 2 | json_value address)
echo "virtual addresses: pc1 $vip1, pc2 $vip2"

# A network through the Create dialog on pc1, joined through the Join dialog on pc2.
create_or_join() {
  local n=$1 entry=$2 dialog=$3 network=$4 password=$5
  sh_do "$n" menu "$entry" && sh_do "$n" type "$dialog/networkName" "$network" &&
    sh_do "$n" type "$dialog/password" "$password" && sh_do "$n" click "$dialog/ok" &&
    ! sh_state_has "$n" "\"name\":\"$dialog\""
}
check "pc1 creates lumonet in the Create dialog" create_or_join 1 create createDialog lumonet secret42
check "pc1's tree shows lumonet" netns_wait_for 20 sh_state_has 1 '{"network":"lumonet"'
check "pc2 joins lumonet in the Join dialog" create_or_join 2 join joinDialog lumonet secret42
for n in 1 2; do
  check "pc$n's tree shows pc1 online with its nickname" netns_wait_for 30 sh_online "$n" lumonet "$vip1" pc1
  check "pc$n's tree shows pc2 online with its nickname" netns_wait_for 30 sh_online "$n" lumonet "$vip2" pc2
  check "pc$n's window shows the tree" sh_state_has "$n" '"layout":"tree"'
done
echo "  pc1's lumonet: $(sh_nodes 1 lumonet | tr '\n' ' ')"
check "pc1 pings pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 10000
lumo_go_on

# A network that needs approval, set in Network Setting.
check "pc1 creates gated" create_or_join 1 create createDialog gated secret42
check "pc1's tree shows gated" netns_wait_for 20 sh_state_has 1 '{"network":"gated"'
open_setting() { sh_do 1 select gated && sh_do 1 menu setting; }
check "pc1 opens Network Setting for gated" open_setting
check "pc1 switches approval on" sh_do 1 check settingDialog/needApproval on
check "pc1 confirms the setting" sh_do 1 click settingDialog/ok
needs_approval() { [[ $(lumo_status 1) == *"{\"name\":\"gated\",\"owner\":\"$vip1\",\"needApproval\":true"* ]]; }
check "pc1's service lists gated as needing approval" netns_wait_for 20 needs_approval
# lumoctl's hello took pc1's service traffic (the join request to come)
# to lumoctl; the shell's next hello, within a second, takes it back.
sleep 2
check "pc2 asks to join gated" create_or_join 2 join joinDialog gated secret42
check "pc1's join request dialog opens" netns_wait_for 30 sh_state_has 1 '"name":"requestDialog"'
check_fails "pc2 is no member of gated before the approval" sh_state_has 2 '{"network":"gated"'
check "pc1 selects pc2's request" sh_do 1 row requestDialog/requests 0
check "pc1 allows it" sh_do 1 click requestDialog/allow
check_fails "the dialog closed with its last line" sh_state_has 1 '"name":"requestDialog"'
check "pc2's tree shows gated with pc1 online" netns_wait_for 30 sh_online 2 gated "$vip1" pc1
check "pc1's tree shows pc2 in gated" netns_wait_for 30 sh_online 1 gated "$vip2" pc2

# Exit from pc1's tray menu stops the service and the shell; 125 on pc2.
check "pc1: Exit" sh_do 1 menu exit
netns_wait "${SHELL_PID[1]}" 40
check "pc1's shell ends with status 0 (status $NETNS_LAST_STATUS)" test "$NETNS_LAST_STATUS" -eq 0
check "pc1's service stopped" netns_wait_for 10 service_stopped 1
check "pc2: the installer's 125" sh_do 2 125
netns_wait "${SHELL_PID[2]}" 40
check "pc2's shell ends with status 0 (status $NETNS_LAST_STATUS)" test "$NETNS_LAST_STATUS" -eq 0
check "pc2's service stopped" netns_wait_for 10 service_stopped 2
lumo_stop_checked server
for n in 1 2; do
  check "pc$n's service reported no race, leak or memory error" lumo_log_clean "$NETNS_TMP/pc$n/run/lumo/Lumo.out"
done
check "no program reported a race, leak or memory error" lumo_sanitizer_check

lumo_finish
