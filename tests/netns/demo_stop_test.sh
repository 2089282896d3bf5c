#!/usr/bin/env bash
# scripts/demo.sh stopped by a signal, as a user or a service manager stops
# it (SIGINT: Ctrl-C; SIGTERM: timeout, systemd, kill): once the virtual LAN
# is up the signal comes, and afterwards none of its namespaces, its temp
# directory or its programs may be left.
#
# Usage: demo_stop_test.sh INT|TERM (as root; LUMO_CLIENT, LUMO_SERVER,
# LUMO_CTL and LUMO_KENVAR name the programs, as for demo.sh --no-build).
set -euo pipefail
signal=${1:?usage: demo_stop_test.sh INT|TERM}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/tests/netns/lib.sh"
netns_require tun nft

out=$(mktemp /tmp/lumo-demo-stop-XXXXXX)
# A session of its own, so that its programs can be found by session id
# even once demo.sh is gone; SIGINT back to its default, which a background
# job of a script starts without (as if typed Ctrl-C in a terminal).
setsid env --default-signal=INT bash "$ROOT/scripts/demo.sh" --no-build >"$out" 2>&1 &
demo=$!
finish() {
  local status=$?
  # Whatever the outcome, this test leaves nothing of the run behind, also
  # when demo.sh did.
  set +e
  kill -KILL -- "-$demo" 2>/dev/null
  for ns in $(ip netns list | grep "^lumo-$demo-" | cut -d' ' -f1); do
    for pid in $(ip netns pids "$ns"); do kill -KILL "$pid"; done
    ip netns del "$ns"
  done
  rm -rf "/tmp/lumo-netns-$demo-"* "$out"
  exit "$status"
}
trap finish EXIT

for _ in $(seq 1 150); do
  grep -q "The virtual LAN is up" "$out" && break
  kill -0 "$demo" 2>/dev/null || { cat "$out" >&2; echo "demo.sh ended before the LAN was up" >&2; exit 1; }
  sleep 1
done
grep -q "The virtual LAN is up" "$out" || { cat "$out" >&2; echo "the LAN did not come up in 150 s" >&2; exit 1; }
namespaces=$(ip netns list | grep -c "^lumo-$demo-" || true)
[ "$namespaces" -gt 0 ] || { echo "no namespaces of demo.sh found (prefix lumo-$demo-)" >&2; exit 1; }
echo "demo.sh ($demo) is up with $namespaces namespaces; sending SIG$signal"

kill "-$signal" "$demo"
for _ in $(seq 1 60); do
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.5
done
if kill -0 "$demo" 2>/dev/null; then echo "demo.sh still runs 30 s after SIG$signal" >&2; exit 1; fi

left=0
if ip netns list | grep -q "^lumo-$demo-"; then
  echo "namespaces left: $(ip netns list | grep "^lumo-$demo-" | tr '\n' ' ')" >&2; left=1
fi
if compgen -G "/tmp/lumo-netns-$demo-*" >/dev/null; then
  echo "temp directory left: $(echo /tmp/lumo-netns-$demo-*)" >&2; left=1
fi
# Its programs ran in its session.
if pgrep -s "$demo" >/dev/null; then
  echo "processes left in its session: $(pgrep -s "$demo" -a | tr '\n' ';')" >&2; left=1
fi
[ "$left" -eq 0 ] || { cat "$out" >&2; exit 1; }
echo "SIG$signal: demo.sh left no namespace, temp directory or process"
