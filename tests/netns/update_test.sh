#!/usr/bin/env bash
# Self-update end to end: LumoServer hands out a signed lumo (and lumoSh)
# with a higher build version; pc1's service, installed with the built-in
# supervisor in its own installation folder, fetches it over the virtual
# LAN's underlay, checks it, writes newlumo and starts lumoInstall /update,
# which swaps the programs and brings the service back. pc2 is a second PC
# in the same network, to see the virtual LAN work again afterwards.
#
#   update_test.sh one|both|lossy|refused|rollback|all
#     one       lumo newer: the new service runs, with the same virtual IP
#               and networks, and pc1 pings pc2 again
#     both      lumo and lumoSh newer: both replaced, the installer started once
#     lossy     one, with 10 % loss on pc1's cable
#     refused   a copy signed by another key and an unsigned copy: each
#               fetched, refused with its reason, the running version stays
#     rollback  a signed lumo that crashes at once: the installer puts the
#               previous one back, which registers again
#
# The distributed files are limited to 2 MiB, so the programs must be a
# release build (scripts/package.sh's): sanitizer builds are larger, and the
# run is skipped (77) with them. Needs root, ip netns, /dev/net/tun, objcopy
# and strip; LUMO_CLIENT, LUMO_SERVER, LUMO_CTL, LUMO_KENVAR, LUMO_INSTALL,
# LUMO_INSTALL_HOOK, LUMO_SIGN and LUMO_SHELL name the programs, or
# update_test.sh --build <dir> <scenario> takes them from a build directory.
# The lossy cable is the harness's netns_probe (LUMO_PROBE, from a build with
# tests); without it that scenario is skipped.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--build" ]; then
  b=$(cd "$2" && pwd)
  export LUMO_CLIENT=$b/client/lumo LUMO_SERVER=$b/server/LumoServer LUMO_CTL=$b/shell/lumoctl \
    LUMO_KENVAR=$b/installer/kenvar/kenvar LUMO_INSTALL=$b/installer/lumoInstall/lumoInstall \
    LUMO_INSTALL_HOOK=$b/installer/lumoInstall/lumoInstall.so LUMO_SIGN=$b/installer/lumoSign/lumoSign \
    LUMO_SHELL=$b/shell/lumoSh
  shift 2
fi
scenario=${1:?usage: update_test.sh [--build <dir>] one|both|lossy|refused|rollback|all}
if [ "$scenario" = all ]; then
  status=0
  for s in one both lossy refused rollback; do
    echo "==== update scenario: $s"
    code=0
    bash "$0" "$s" || code=$?
    if [ "$code" -eq 77 ]; then echo "(skipped)"; elif [ "$code" -ne 0 ]; then status=1; fi
  done
  exit "$status"
fi

source "$HERE/lib.sh"
netns_require tun
for program in LUMO_CLIENT LUMO_SERVER LUMO_CTL LUMO_KENVAR LUMO_INSTALL LUMO_INSTALL_HOOK LUMO_SIGN LUMO_SHELL; do
  [ -n "${!program:-}" ] && [ -e "${!program}" ] || { echo "$program must name its program" >&2; exit 2; }
done
command -v objcopy >/dev/null && command -v strip >/dev/null || netns_skip "objcopy and strip (binutils) are missing"

netns_init 400
T=$NETNS_TMP
OLD=65537
NEW=65538
MAX=2097152

# Programs as the installation folder and the server hold them: stripped.
strip -o "$T/lumo" "$LUMO_CLIENT"
strip -o "$T/lumoSh" "$LUMO_SHELL"
if [ "$(stat -c %s "$T/lumo")" -gt $((MAX - 4096)) ]; then
  netns_skip "lumo is $(stat -c %s "$T/lumo") bytes stripped: a release build is needed for updates"
fi

# A u32 as four little-endian bytes, and hex digits as bytes, for objcopy.
le32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"; }
hexbytes() { printf "$(sed 's/../\\x&/g' <<<"$1")"; }
# stamp <file> <version> [key-file]: the build version and the update key.
stamp() {
  le32 "$2" >"$T/version.bin"
  objcopy --update-section ".lumo_version=$T/version.bin" "$1"
  if [ -n "${3:-}" ]; then
    hexbytes "$(tr -d ' \n' <"$3")" >"$T/key.bin"
    objcopy --update-section ".lumo_update_key=$T/key.bin" "$1"
  fi
}
version_of() { "$LUMO_SIGN" version "$1"; }

"$LUMO_SIGN" keygen "$T/update.key" "$T/update.pub" >/dev/null
"$LUMO_SIGN" keygen "$T/other.key" "$T/other.pub" >/dev/null

# The server's copies, by scenario.
mkdir -p "$T/server"
dist() {  # dist <name> <version> <sign-key|none> [crash]
  cp "$T/$1" "$T/server/$1"
  # Only lumo carries the update key.
  if [ "$1" = lumo ]; then stamp "$T/server/$1" "$2" "$T/update.pub"; else stamp "$T/server/$1" "$2"; fi
  # A program that crashes at once: its entry point is 0.
  if [ "${4:-}" = crash ]; then printf '\0\0\0\0\0\0\0\0' | dd of="$T/server/$1" bs=1 seek=24 conv=notrunc status=none; fi
  if [ "$3" != none ]; then "$LUMO_SIGN" sign "$3" "$T/server/$1" >/dev/null; fi
}
case "$scenario" in
  one | lossy) dist lumo $NEW "$T/update.key" ;;
  both) dist lumo $NEW "$T/update.key"; dist lumoSh $NEW "$T/update.key" ;;
  refused) dist lumo $NEW "$T/other.key" ;;
  rollback) dist lumo $NEW "$T/update.key" crash ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

if [ "$scenario" = lossy ]; then
  [ -x "${LUMO_PROBE:-}" ] || netns_skip "LUMO_PROBE must name netns_probe for the lossy cable"
  NETNS_FAULTY="pc1 10 0"
fi
topo_lan
# The server as LumoServer's package runs it: its data directory holds the
# programs it hands out.
lumo_next_log server
netns_spawn server "$LUMO_LOG" env LUMO_DATA_DIR="$T/server" "$LUMO_SERVER" "-$LUMO_SERVER_PORT"
LUMO_SERVER_PID=$NETNS_LAST_PID

# pc1: an installation folder with the old programs carrying the update key,
# lumoInstall with its hook library and kenvar; the service "Lumo" installed
# with the supervisor and started from there.
opt="$T/pc1/opt"
mkdir -p "$opt"
cp "$T/lumo" "$T/lumoSh" "$opt/"
stamp "$opt/lumo" $OLD "$T/update.pub"
stamp "$opt/lumoSh" $OLD
cp "$LUMO_INSTALL" "$opt/lumoInstall"
cp "$LUMO_INSTALL_HOOK" "$opt/lumoInstall.so"
cp "$LUMO_KENVAR" "$opt/kenvar"
lumo_install_pc 1
pc1_env=(env LUMO_ROOT="$T/pc1" LUMO_SERVICE_MANAGER=supervisor LUMO_DATA_DIR="$T/pc1" LUMO_LAN_IP="$PC1_IP"
  LUMO_UPDATE_TIMEOUT=30)
check "lumo -install starts the service from its folder" netns_exec pc1 "${pc1_env[@]}" "$opt/lumo" -install
# Whatever runs in pc1 at the end was started by this run (the service and
# the installer are detached from it): ended here, before the namespaces go.
end_pc1() {
  netns_exec pc1 "${pc1_env[@]}" "$opt/lumo" -remove >/dev/null 2>&1 || true
  local pid
  for pid in $(ip netns pids "$(netns_name pc1)" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
}
trap 'end_pc1; netns_cleanup' EXIT
lumo_install_pc 2
lumo_start_pc 2
check "pc1 registers" netns_wait_for 30 lumo_connected 1
check "pc2 registers" netns_wait_for 30 lumo_connected 2
lumo_go_on
vip1=$(lumo_vip 1)
vip2=$(lumo_vip 2)
check "pc1 creates network office" lumo_ctl 1 create office secret11
check "pc2 joins it" lumo_ctl 2 join office secret11
check "pc1 pings pc2 over the virtual LAN" netns_wait_for 20 netns_exec pc1 ping -c 1 -W 1 "$vip2"
lumo_go_on
pid_before=$(cat "$T/pc1/run/lumo/Lumo.pid" 2>/dev/null || true)

log="$T/pc1/lumo.log"
upd="$opt/lumoUpd.log"
updated() { [ "$(version_of "$opt/lumo")" = "$NEW" ] && grep -q "registered" "$upd" 2>/dev/null; }
case "$scenario" in
  one | lossy | both)
    wait=90
    if [ "$scenario" = lossy ]; then wait=300; fi
    check "the update is fetched and installed within $wait s" netns_wait_for "$wait" updated
    check "the service log shows the fetch and the installer's start" \
      grep -q "Update files....(0)" "$log"
    check "lumoUpd.log has the old and new version of lumo" grep -q "lumo: $OLD, $NEW" "$upd"
    if [ "$scenario" = both ]; then
      check "lumoSh was replaced too" test "$(version_of "$opt/lumoSh")" = "$NEW"
      check "lumoUpd.log has both programs in one line" grep -q "lumo: $OLD, $NEW, lumoSh: $OLD, $NEW" "$upd"
      check "the installer was started once" test "$(grep -c "Update files" "$log")" -eq 1
    else
      check "lumoSh stayed" test "$(version_of "$opt/lumoSh")" = "$OLD"
    fi
    check "no newlumo is left" test ! -e "$opt/newlumo"
    check "the new service registers" netns_wait_for 30 lumo_connected 1
    check "with the same virtual IP" test "$(lumo_vip 1)" = "$vip1"
    check "and still in network office" lumo_member 1 office
    check "and the new program is what runs" grep -q "FileVersion: lumo($NEW)" "$log"
    check "pc1 pings pc2 again" netns_wait_for 30 netns_exec pc1 ping -c 1 -W 1 "$vip2"
    ;;
  refused)
    check "the copy signed by another key is refused" netns_wait_for 90 grep -q "Update file(1) refused" "$log"
    grep "Update file(1) refused" "$log" | head -1
    check "lumo stays the old version" test "$(version_of "$opt/lumo")" = "$OLD"
    check "no newlumo is written" test ! -e "$opt/newlumo"
    check "the installer never ran" test ! -e "$upd"
    # The unsigned copy, put in place of the other; the server reloads it
    # when its version changes, so it gets one more.
    cp "$T/lumo" "$T/server/lumo.next"
    stamp "$T/server/lumo.next" $((NEW + 1)) "$T/update.pub"
    mv "$T/server/lumo.next" "$T/server/lumo"
    check "the unsigned copy is refused too (the server's watch runs every 60 s)" \
      netns_wait_for 150 grep -q "Update file(1) refused.*$((NEW + 1))\|Update file(1) refused: not signed\|Update file(1) refused: no signature" "$log"
    grep "Update file(1) refused" "$log" | tail -1
    check "lumo stays the old version" test "$(version_of "$opt/lumo")" = "$OLD"
    check "the service that refused keeps running" test "$(cat "$T/pc1/run/lumo/Lumo.pid" 2>/dev/null)" = "$pid_before"
    check "and registered" lumo_connected 1
    ;;
  rollback)
    check "the installer undoes the update" netns_wait_for 150 grep -q "the previous lumo is back" "$upd"
    check "and notes the version that failed" grep -q "^lumo $NEW\$" "$opt/lumoUpd.failed"
    check "lumo is the old version again" netns_wait_for 10 test "$(version_of "$opt/lumo")" = "$OLD"
    check "the old service registers again" netns_wait_for 40 lumo_connected 1
    check "with the same virtual IP" test "$(lumo_vip 1)" = "$vip1"
    check "no newlumo or lumo.prev is left" test ! -e "$opt/newlumo" -a ! -e "$opt/lumo.prev"
    check "the old service knows the version failed" netns_wait_for 10 grep -q "version $NEW was put back" "$log"
    # Its VersionReports go on every 20 s; the version that failed is not
    # fetched again.
    sleep 45
    check "and does not fetch it again" test "$(grep -c "Updating file(1)" "$log")" -eq 1
    ;;
esac
if [ "$NETNS_FAILED" -gt 0 ]; then
  for f in "$upd" "$log"; do [ -f "$f" ] && { echo "---- $f"; tail -n 40 "$f"; }; done
fi
lumo_finish
