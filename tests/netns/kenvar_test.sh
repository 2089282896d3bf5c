#!/usr/bin/env bash
# kenvar inside one namespace: creating the persistent TAP interface with its
# alias, the first free lumoN name, removal of every interface with the alias
# in any case, and the failure codes.
#
#   [ pc1 ]  lumo0 ... lumoN   (TAP interfaces, alias "LumoAdapter")
#
# Needs root, ip netns and /dev/net/tun; LUMO_KENVAR names the kenvar program,
# LUMO_PROBE the netns_probe program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun
: "${LUMO_KENVAR:?LUMO_KENVAR must name the kenvar program}"
: "${LUMO_PROBE:?LUMO_PROBE must name the netns_probe program}"
netns_init
netns_add pc1

kenvar() { netns_exec pc1 "$LUMO_KENVAR" "$@" >>"$NETNS_TMP/kenvar.log" 2>&1; }

# exits_with <code> <kenvar arguments...>
exits_with() {
  local want=$1 status=0
  shift
  kenvar "$@" || status=$?
  [ "$status" -eq "$want" ]
}

# The TAP interfaces (names, sorted) whose alias is $1 exactly.
taps_with_alias() {
  netns_exec pc1 sh -c 'for d in /sys/class/net/*; do
      [ -e "$d/tun_flags" ] && [ "$(cat "$d/ifalias")" = "$1" ] && basename "$d"
    done; true' sh "$1" | sort | xargs
}

is_persistent_tap() {
  netns_exec pc1 ip -d link show dev "$1" | grep -q "tun type tap pi off vnet_hdr off persist on"
}

check "--help prints the usage and succeeds" bash -c "'$LUMO_KENVAR' --help | grep -q '^Usage: kenvar install'"
check "no arguments: 1" exits_with 1
check "install without id: 1" exits_with 1 install oemwin2k.inf
check "remove without id: 1" exits_with 1 remove
check "unknown command: 1" exits_with 1 setup oemwin2k.inf LumoAdapter
check "empty id: 1" exits_with 1 install oemwin2k.inf ""
check "removing when there is nothing: 0" exits_with 0 remove LumoAdapter

check "install: 0" exits_with 0 install oemwin2k.inf LumoAdapter
check "lumo0 carries the alias" test "$(taps_with_alias LumoAdapter)" = lumo0
check "lumo0 is a persistent TAP without packet information" is_persistent_tap lumo0
check "a second install: 0" exits_with 0 install oemwin2k.inf LumoAdapter
check "still one adapter" test "$(taps_with_alias LumoAdapter)" = lumo0
check "remove (id in another case): 0" exits_with 0 remove lumoadapter
check "the adapter is gone" test -z "$(taps_with_alias LumoAdapter)"
check_fails "no interface left" netns_exec pc1 ip link show dev lumo0

# A taken lumo0 makes the new one lumo1; a foreign TAP stays untouched.
netns_exec pc1 ip tuntap add dev lumo0 mode tap
check "install beside a foreign lumo0: 0" exits_with 0 install oemwin2k.inf LumoAdapter
check "the new one is lumo1" test "$(taps_with_alias LumoAdapter)" = lumo1
netns_exec pc1 ip tuntap add dev lumo7 mode tap
netns_exec pc1 ip link set dev lumo7 alias LUMOADAPTER
check "remove takes both, whatever the case: 0" exits_with 0 remove LumoAdapter
check "lumo1 is gone" test -z "$(taps_with_alias LumoAdapter)"
check_fails "lumo7 is gone" netns_exec pc1 ip link show dev lumo7
check "the foreign lumo0 stays" netns_exec pc1 ip link show dev lumo0
netns_exec pc1 ip tuntap del dev lumo0 mode tap

# An adapter that a program holds cannot be removed.
check "install: 0" exits_with 0 install oemwin2k.inf LumoAdapter
netns_spawn pc1 "$NETNS_TMP/attach.log" "$LUMO_PROBE" tap-attach lumo0
holder=$NETNS_LAST_PID
check "the probe attaches" netns_wait_for 5 grep -q attached "$NETNS_TMP/attach.log"
check "remove while attached: 3" exits_with 3 remove LumoAdapter
check "the adapter is still there" test "$(taps_with_alias LumoAdapter)" = lumo0
netns_stop "$holder"
check "the probe ended on SIGTERM" test "$NETNS_LAST_STATUS" -eq 0
check "remove once released: 0" exits_with 0 remove LumoAdapter
check "the adapter is gone" test -z "$(taps_with_alias LumoAdapter)"

netns_summary || { cat "$NETNS_TMP/kenvar.log"; exit 1; }
