#!/usr/bin/env bash
# lumoInstall with the real kenvar and hook library inside one namespace:
# /install makes the adapter (a TAP interface with alias "LumoAdapter"), the
# service record and the autostart entry; a second /install finds the adapter
# and runs neither the hooks nor kenvar; /uninstall leaves nothing behind.
#
# Needs root, ip netns and /dev/net/tun; LUMO_INSTALL, LUMO_INSTALL_HOOK and
# LUMO_KENVAR name the built programs.
set -euo pipefail
source "$(dirname "$0")/../netns/lib.sh"
netns_require tun
: "${LUMO_INSTALL:?LUMO_INSTALL must name the lumoInstall program}"
: "${LUMO_INSTALL_HOOK:?LUMO_INSTALL_HOOK must name lumoInstall.so}"
: "${LUMO_KENVAR:?LUMO_KENVAR must name the kenvar program}"
netns_init 100
netns_add pc1

# The installation folder holds copies: lumoInstall finds its folder from
# its own file, through links too.
opt="$NETNS_TMP/opt"
export LUMO_ROOT="$NETNS_TMP/root"
export LUMO_SERVICE_MANAGER=supervisor
mkdir -p "$opt" "$LUMO_ROOT/etc"
for f in group gshadow passwd shadow; do : >"$LUMO_ROOT/etc/$f"; done
cp "$LUMO_INSTALL" "$opt/lumoInstall"
cp "$LUMO_INSTALL_HOOK" "$opt/lumoInstall.so"
cp "$LUMO_KENVAR" "$opt/kenvar"

install() { netns_exec pc1 "$opt/lumoInstall" "$@" >>"$NETNS_TMP/install.log" 2>&1; }
adapters() {
  netns_exec pc1 sh -c 'for d in /sys/class/net/*; do
      [ -e "$d/tun_flags" ] && [ "$(cat "$d/ifalias")" = LumoAdapter ] && basename "$d"
    done; true' | xargs
}

check "/install: 0" install /install
check "the adapter is lumo0" test "$(adapters)" = lumo0
check "the hooks ran around kenvar" grep -q "InstallHook" "$NETNS_TMP/install.log"
check "the service record names lumo -service" grep -q "QuelmoraLumo: 1, $opt/lumo -service" "$NETNS_TMP/install.log"
check "the autostart entry is there" test -f "$LUMO_ROOT/etc/xdg/autostart/Lumo.desktop"
check "the group lumo is there" grep -q "^lumo:" "$LUMO_ROOT/etc/group"
check "a second /install: 0" install /install
check "still one adapter" test "$(adapters)" = lumo0
check "with the adapter there, neither the hooks nor kenvar ran again" \
  test "$(grep -c "InstallHook" "$NETNS_TMP/install.log")" -eq 1
check "/uninstall: 0" install /uninstall
check "the adapter is gone" test -z "$(adapters)"
check_fails "no service record" test -e "$LUMO_ROOT/etc/lumo/services/lumo"
check_fails "no autostart entry" test -e "$LUMO_ROOT/etc/xdg/autostart/Lumo.desktop"
# Files left under the root, but the account files made above for groupadd.
left_behind() {
  find "$LUMO_ROOT" -type f | grep -v -E "^$LUMO_ROOT/etc/(group|gshadow|passwd|shadow)-?\$" || true
}
check "no file left under the root but the account files" test -z "$(left_behind)"

netns_summary || { cat "$NETNS_TMP/install.log"; exit 1; }
