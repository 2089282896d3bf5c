#!/usr/bin/env bash
# The two Debian packages on a throwaway root: lintian reports no errors;
# in a copy-on-write view of this machine (an overlay over /, in mount, PID
# and network namespaces of its own, without systemd) they install with
# dpkg -i, the installed programs start from their paths and a client
# registers with the installed server over loopback, a removal keeps the
# server's database and a purge leaves nothing of either package behind.
# Nothing of it reaches this machine's own root or network.
#
# Usage (as root): tests/packaging/package_test.sh <dir with lumo_*.deb and lumo-server_*.deb>
# Exit codes: 0 passed, 1 failed, 77 skipped (no root, no overlayfs or unshare).
set -euo pipefail
DEBS=$(cd "${1:?usage: package_test.sh <dir with the .deb files>}" && pwd)
client=$(ls "$DEBS"/lumo_*.deb | head -1)
server=$(ls "$DEBS"/lumo-server_*.deb | head -1)
[ -f "$client" ] && [ -f "$server" ] || { echo "no lumo_*.deb or lumo-server_*.deb in $DEBS" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "package test: needs root" >&2; exit 77; }
command -v unshare >/dev/null || exit 77
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || { echo "no overlayfs" >&2; exit 77; }

echo "== lintian"
if command -v lintian >/dev/null; then
  # Errors fail the test; warnings are shown. (Not through tee /dev/stderr:
  # where standard error is a file, opening it again would empty it.)
  report=$(lintian --tag-display-limit 0 "$client" "$server" 2>&1 || true)
  echo "$report"
  if grep -q '^E:' <<<"$report"; then echo "lintian reports errors" >&2; exit 1; fi
else
  echo "lintian is not installed (scripts/setup.sh installs it)" >&2; exit 1
fi

T=$(mktemp -d /tmp/lumo-package-XXXXXX)
trap 'rm -rf "$T"' EXIT
# Whether this machine can make the throwaway root at all (a container may
# forbid namespaces or an overlay over its root): skipped, not failed.
if ! unshare --mount --net --pid --fork bash -c "
    mount --make-rprivate / && mkdir -p '$T/p/lower' '$T/p/rw' '$T/p/root' &&
    mount --bind / '$T/p/lower' && mount -t tmpfs tmpfs '$T/p/rw' &&
    mkdir -p '$T/p/rw/upper' '$T/p/rw/work' &&
    mount -t overlay overlay -o 'lowerdir=$T/p/lower,upperdir=$T/p/rw/upper,workdir=$T/p/rw/work' '$T/p/root'
  " 2>"$T/probe.err"; then
  echo "package test: no throwaway root here: $(cat "$T/probe.err")" >&2
  exit 77
fi
rm -rf "$T/p"
cp "$client" "$server" "$T/"
cat >"$T/inside.sh" <<'INSIDE'
set -euo pipefail
fail() { echo "package test: FAILED: $*" >&2; exit 1; }
check() { "$@" || fail "$*"; }

echo "== dpkg -i (no systemd here)"
[ ! -d /run/systemd/system ] || fail "systemd seems to run in the throwaway root"
dpkg -i /debs/lumo_*.deb /debs/lumo-server_*.deb
check getent group lumo
[ "$(stat -c '%U:%G %a' /etc/lumo)" = "root:lumo 770" ] || fail "/etc/lumo is $(stat -c '%U:%G %a' /etc/lumo)"
for f in /usr/lib/lumo/lumo /usr/lib/lumo/lumoctl /usr/lib/lumo/kenvar /usr/lib/lumo/lumoInstall \
         /usr/lib/lumo/lumoInstall.so /usr/lib/lumo-server/LumoServer /usr/bin/lumoctl /usr/bin/lumoSign \
         /lib/systemd/system/Lumo.service /lib/systemd/system/LumoAdapter.service \
         /lib/systemd/system/LumoServer.service /etc/xdg/autostart/Lumo.desktop; do
  [ -e "$f" ] || fail "$f is missing"
done

echo "== the units as systemd reads them (offline: no systemd runs here)"
if command -v systemd-analyze >/dev/null; then
  verified=$(systemd-analyze verify /lib/systemd/system/Lumo.service /lib/systemd/system/LumoAdapter.service \
    /lib/systemd/system/LumoServer.service 2>&1) || fail "systemd-analyze verify: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify: $verified"
fi

echo "== an update cut short by a reboot: undone by the adapter's unit before the service starts"
unit=/lib/systemd/system/LumoAdapter.service
grep -qx 'Before=Lumo.service' "$unit" || fail "LumoAdapter.service does not run before Lumo.service"
grep -q '^After=.*LumoAdapter\.service' /lib/systemd/system/Lumo.service || fail "Lumo.service does not wait for LumoAdapter.service"
# A oneshot that waited for the service it runs before would never end.
! grep -Eq '^(After|Requires|Requisite|Wants|BindsTo)=.*Lumo\.service' "$unit" || fail "LumoAdapter.service waits for Lumo.service"
recover=$(sed -n 's/^ExecStartPre=-//p' "$unit")
[ "$recover" = "/usr/lib/lumo/lumoInstall /recover" ] || fail "LumoAdapter.service recovers with '$recover'"
cp /usr/lib/lumo/lumo /tmp/lumo.installed
mv /usr/lib/lumo/lumo /usr/lib/lumo/lumo.prev
cp /usr/lib/lumo/lumoctl /usr/lib/lumo/lumo
echo replacing >/usr/lib/lumo/lumoUpd.pending
$recover || fail "$recover exited $?"
cmp -s /usr/lib/lumo/lumo /tmp/lumo.installed || fail "$recover did not put the previous lumo back"
for f in lumo.prev lumoUpd.pending lumoUpd.failed; do [ ! -e "/usr/lib/lumo/$f" ] || fail "$f is left after $recover"; done
grep -q 'undoing the update that was cut short' /usr/lib/lumo/lumoUpd.log || fail "lumoUpd.log: $(cat /usr/lib/lumo/lumoUpd.log)"
! pgrep -x lumo >/dev/null || fail "$recover started the service"

echo "== the installed programs"
check lumoctl --version
check /usr/lib/lumo/lumo --help
check /usr/lib/lumo-server/LumoServer --help
code=0; /usr/lib/lumo/lumoInstall || code=$?
[ "$code" -eq 1 ] || fail "lumoInstall without an argument exited $code, not 1"
ip link set lo up
# The server as its unit runs it, the adapter as LumoAdapter makes it, the
# client service pointed at the server on loopback.
mkdir -p /var/lib/lumo-server
LUMO_DATA_DIR=/var/lib/lumo-server /usr/lib/lumo-server/LumoServer >/tmp/server.out 2>&1 &
server_pid=$!
check /usr/lib/lumo/kenvar install oemwin2k.inf LumoAdapter
check lumoctl config --server 127.0.0.1
LUMO_DATA_DIR=/var/log/lumo /usr/lib/lumo/lumo >/tmp/lumo.out 2>&1 &
lumo_pid=$!
connected=0
for _ in $(seq 1 30); do
  if lumoctl status --json 2>/dev/null | grep -q '"connected":true'; then connected=1; break; fi
  sleep 1
done
[ "$connected" -eq 1 ] || { cat /tmp/lumo.out /tmp/server.out >&2; fail "the installed client did not register with the installed server"; }
lumoctl status | head -3
kill "$lumo_pid" "$server_pid"
wait "$lumo_pid" "$server_pid" || true
[ -f /var/lib/lumo-server/lumoSvr.db ] || fail "the server kept no database"

echo "== dpkg -r keeps the server's database, --purge removes everything"
dpkg -r lumo lumo-server
[ -f /var/lib/lumo-server/lumoSvr.db ] || fail "removing lumo-server dropped its database"
[ ! -e /usr/lib/lumo/lumo ] || fail "dpkg -r left /usr/lib/lumo/lumo"
check /bin/sh -c '! ip -o link show type tun | grep -q .'
dpkg --purge lumo lumo-server
for f in /usr/lib/lumo /usr/lib/lumo-server /etc/lumo /var/log/lumo /var/lib/lumo-server \
         /lib/systemd/system/Lumo.service /lib/systemd/system/LumoServer.service \
         /etc/xdg/autostart/Lumo.desktop /usr/bin/lumoctl /usr/bin/lumoSign; do
  [ ! -e "$f" ] || fail "$f is left after the purge"
done
! dpkg -s lumo >/dev/null 2>&1 || fail "dpkg still knows lumo"
echo "package test: passed"
INSIDE

# The throwaway root: / seen through an overlay whose writes land in a tmpfs;
# /proc, /sys, /run and /tmp of its own, /dev shared for /dev/net/tun (TAP
# interfaces are made in the network namespace of this test alone).
unshare --mount --net --pid --fork --mount-proc bash -c "
set -euo pipefail
mount --make-rprivate /
mkdir -p '$T/lower' '$T/rw' '$T/root'
mount --bind / '$T/lower'
mount -t tmpfs tmpfs '$T/rw'
mkdir -p '$T/rw/upper' '$T/rw/work'
mount -t overlay overlay -o 'lowerdir=$T/lower,upperdir=$T/rw/upper,workdir=$T/rw/work' '$T/root'
mount -t proc proc '$T/root/proc'
mount -t sysfs sysfs '$T/root/sys'
mount --rbind /dev '$T/root/dev'
mount -t tmpfs tmpfs '$T/root/run'
mount -t tmpfs tmpfs '$T/root/tmp'
mkdir -p '$T/root/debs'
mount --bind '$T' '$T/root/debs'
chroot '$T/root' env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash /debs/inside.sh
"
