# Network-namespace harness, sourced by the scripts beside it.
#
# A run builds a small Internet out of namespaces named "lumo-<pid>-<name>"
# (so parallel runs never meet), and a trap on EXIT ends every process it
# started (by pid) and deletes every namespace it made. Underlay addresses come
# from 198.18.0.0/15; TAP devices and 10.x addresses exist only inside these
# namespaces.
#
#   source "$(dirname "$0")/lib.sh"
#   netns_require tun nft         # or exit 77 (CTest: skipped) with the reason
#   netns_init                    # prefix, temp dir $NETNS_TMP, cleanup trap
#   topo_nat                      # one of topo_lan, topo_nat, topo_nat_blocked
#   netns_spawn pc1 "$NETNS_TMP/pc1.log" lumo -service
#   pid=$NETNS_LAST_PID           # ended by netns_stop "$pid" (SIGTERM), awaited by
#                                 # netns_wait "$pid" [seconds], or ended at exit
#   check "pc1 reaches the server" netns_exec pc1 "$LUMO_PROBE" ping "$SERVER_IP" 2000
#   netns_reset                   # everything gone; the next topology may follow
#   netns_summary                 # "N passed, N failed"; exit status 1 on failures
#
# Topologies (all hosts' interfaces are eth0; IPv6 is off to keep the links quiet):
#
#   topo_lan: one Ethernet segment, a bridge in the "sw" namespace
#
#       server 198.18.0.1     pc1 198.18.0.2     pc2 198.18.0.3
#            |                     |                  |
#       +----+---------------------+------------------+----+
#       |                  sw: bridge br0                   |
#       +---------------------------------------------------+
#
#   topo_nat: each PC behind its own NAT; the server on the "Internet" segment
#
#                          server 198.18.0.1
#                                 |
#       +-------------------------+------------------------+
#       |              inet: bridge br0 (the Internet)      |
#       +------+-----------------------------------+-------+
#              | wan 198.18.0.11                   | wan 198.18.0.12
#            nat1  masquerade, keeps the port     nat2
#              | lan 198.19.1.1                    | lan 198.19.2.1
#            pc1 198.19.1.2                      pc2 198.19.2.2
#
#   topo_nat_blocked: topo_nat, and the Internet drops UDP between the two
#   NATs' public addresses, so only the relay through the server connects them.
#
# After a topo_* call: SERVER_IP, PC1_IP, PC2_IP (the hosts' own addresses) and
# PC1_PUBLIC_IP, PC2_PUBLIC_IP (what the server sees as their source).

NETNS_PREFIX=""
NETNS_TMP=""
NETNS_MADE=()
NETNS_PIDS=()
NETNS_LAST_PID=""
NETNS_LAST_STATUS=""
NETNS_PASSED=0
NETNS_FAILED=0

netns_skip() {
  echo "SKIPPED: $*"
  exit 77
}

# Exits with 77 unless root, ip netns and the named extras are there:
# tun (/dev/net/tun), nft (nftables), bridge (the bridge family of nftables).
netns_require() {
  [ "$(id -u)" -eq 0 ] || netns_skip "network namespaces need root"
  command -v ip >/dev/null || netns_skip "ip (iproute2) is not installed"
  local probe="lumo-$$-probe"
  ip netns add "$probe" 2>/dev/null || netns_skip "cannot create network namespaces here"
  local extra ok=1
  for extra in "$@"; do
    case "$extra" in
      tun) [ -c /dev/net/tun ] || ok=0 ;;
      nft) command -v nft >/dev/null && ip netns exec "$probe" nft list ruleset >/dev/null 2>&1 || ok=0 ;;
      *) ;;
    esac
    if [ "$ok" -eq 0 ]; then
      ip netns del "$probe"
      netns_skip "$extra is not available"
    fi
  done
  ip netns del "$probe"
}

netns_init() {
  NETNS_PREFIX="lumo-$$-"
  NETNS_TMP=$(mktemp -d "/tmp/lumo-netns-$$-XXXXXX")
  trap netns_cleanup EXIT
  trap 'exit 130' INT TERM
}

netns_name() { echo "${NETNS_PREFIX}$1"; }

# Ends every process started and deletes every namespace made so far, so the
# next topology starts from nothing.
netns_reset() {
  local pid ns
  for pid in "${NETNS_PIDS[@]}"; do
    netns_stop "$pid" 5 || true
  done
  for ns in "${NETNS_MADE[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  NETNS_MADE=()
}

netns_cleanup() {
  local status=$?
  netns_reset
  [ -n "$NETNS_TMP" ] && rm -rf "$NETNS_TMP"
  exit "$status"
}

# A namespace with loopback up, IPv6 off and forwarding as given (0 or 1).
netns_add() {
  local ns
  ns=$(netns_name "$1")
  ip netns add "$ns"
  NETNS_MADE+=("$ns")
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward="${2:-0}"
}

netns_exec() {
  local ns
  ns=$(netns_name "$1")
  shift
  ip netns exec "$ns" "$@"
}

# A veth pair from namespace $1 (interface $2) to namespace $3 (interface $4),
# both ends up. The ends are created inside their namespaces, so the host's
# interface names are never used.
netns_veth() {
  ip link add "$2" netns "$(netns_name "$1")" type veth peer name "$4" netns "$(netns_name "$3")"
  netns_exec "$1" ip link set "$2" up
  netns_exec "$3" ip link set "$4" up
}

netns_addr() { netns_exec "$1" ip addr add "$3" dev "$2"; }

# A bridge br0 in namespace $1; netns_bridge_port adds a host on it.
netns_bridge() {
  netns_exec "$1" ip link add br0 type bridge
  netns_exec "$1" ip link set br0 up
}

# netns_bridge_port <switch> <host> <cidr>: the host's eth0 on the switch's br0.
netns_bridge_port() {
  netns_veth "$1" "p-$2" "$2" eth0
  netns_exec "$1" ip link set "p-$2" master br0
  netns_addr "$2" eth0 "$3"
}

# Starts a command inside a namespace in the background, output to $2;
# NETNS_LAST_PID is its pid (ip netns exec runs the command in its own
# process), and the cleanup ends it.
netns_spawn() {
  local ns log
  ns=$(netns_name "$1")
  log=$2
  shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 </dev/null &
  NETNS_LAST_PID=$!
  NETNS_PIDS+=("$NETNS_LAST_PID")
}

# netns_stop <pid> [seconds]: SIGTERM, then SIGKILL after the given time
# (default 10). NETNS_LAST_STATUS is the process's exit status.
netns_stop() {
  local pid=$1 limit=${2:-10} i
  local -a kept=()
  for i in "${NETNS_PIDS[@]}"; do
    [ "$i" = "$pid" ] || kept+=("$i")
  done
  NETNS_PIDS=("${kept[@]}")
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  NETNS_LAST_STATUS=0
  wait "$pid" 2>/dev/null || NETNS_LAST_STATUS=$?
}

# netns_wait <pid> [seconds]: lets the process end by itself within the
# given time (default 10), then as netns_stop; NETNS_LAST_STATUS is its status.
netns_wait() {
  local pid=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  netns_stop "$pid" 5
}

# netns_wait_for <seconds> <command...>: polls the command every 0.1 s until
# it succeeds; fails when the time runs out.
netns_wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# check <description> <command...>: the command must succeed.
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    NETNS_PASSED=$((NETNS_PASSED + 1))
  else
    echo "FAILED: $what"
    NETNS_FAILED=$((NETNS_FAILED + 1))
  fi
}

# check_fails <description> <command...>: the command must fail.
check_fails() {
  local what=$1
  shift
  if "$@"; then
    echo "FAILED: $what"
    NETNS_FAILED=$((NETNS_FAILED + 1))
  else
    echo "ok: $what"
    NETNS_PASSED=$((NETNS_PASSED + 1))
  fi
}

netns_summary() {
  echo "$NETNS_PASSED passed, $NETNS_FAILED failed"
  [ "$NETNS_FAILED" -eq 0 ]
}

topo_lan() {
  netns_add sw
  netns_bridge sw
  local host
  for host in server pc1 pc2; do netns_add "$host"; done
  SERVER_IP=198.18.0.1
  PC1_IP=198.18.0.2
  PC2_IP=198.18.0.3
  netns_bridge_port sw server "$SERVER_IP/24"
  netns_bridge_port sw pc1 "$PC1_IP/24"
  netns_bridge_port sw pc2 "$PC2_IP/24"
  PC1_PUBLIC_IP=$PC1_IP
  PC2_PUBLIC_IP=$PC2_IP
}

# netns_nat <n> <public ip>: NAT router nat<n> between the Internet and the
# LAN 198.19.<n>.0/24 of pc<n>. Masquerade keeps the source port whenever it
# is free, as a port-preserving home router does; it answers pings, and drops
# other unsolicited packets from the Internet before conntrack confirms them,
# so they leave no mapping behind.
netns_nat() {
  local n=$1 public=$2
  netns_add "nat$n" 1
  netns_add "pc$n"
  netns_veth inet "p-nat$n" "nat$n" wan
  netns_exec inet ip link set "p-nat$n" master br0
  netns_addr "nat$n" wan "$public/24"
  netns_veth "nat$n" lan "pc$n" eth0
  netns_addr "nat$n" lan "198.19.$n.1/24"
  netns_addr "pc$n" eth0 "198.19.$n.2/24"
  netns_exec "pc$n" ip route add default via "198.19.$n.1"
  netns_exec "nat$n" nft -f - <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
}
table ip filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new meta l4proto != icmp drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "wan" ct state new drop
  }
}
EOF
}

topo_nat() {
  netns_add inet
  netns_bridge inet
  netns_add server
  SERVER_IP=198.18.0.1
  netns_bridge_port inet server "$SERVER_IP/24"
  PC1_PUBLIC_IP=198.18.0.11
  PC2_PUBLIC_IP=198.18.0.12
  netns_nat 1 "$PC1_PUBLIC_IP"
  netns_nat 2 "$PC2_PUBLIC_IP"
  PC1_IP=198.19.1.2
  PC2_IP=198.19.2.2
}

topo_nat_blocked() {
  topo_nat
  netns_exec inet nft -f - <<EOF
table bridge internet {
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip saddr { $PC1_PUBLIC_IP, $PC2_PUBLIC_IP } ip daddr { $PC1_PUBLIC_IP, $PC2_PUBLIC_IP } meta l4proto udp drop
  }
}
EOF
}
