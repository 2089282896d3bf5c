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
#   netns_init [seconds]          # prefix, temp dir $NETNS_TMP, cleanup trap;
#                                 # with a deadline, the run ends itself (SIGTERM,
#                                 # cleanup) after that long, before a test
#                                 # runner's time-out kills it without cleanup
#   topo_nat                      # one of topo_lan, topo_nat, topo_nat_blocked
#   netns_spawn pc1 "$NETNS_TMP/pc1.log" lumo -service
#   pid=$NETNS_LAST_PID           # ended by netns_stop "$pid" (SIGTERM), awaited by
#                                 # netns_wait "$pid" [seconds], killed by
#                                 # netns_kill "$pid" (SIGKILL), or ended at exit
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
#   topo_lan_host <host> <ip>: a further host on topo_lan's segment (a third
#   PC, a stranger's machine).
#
# After a topo_* call: SERVER_IP, PC1_IP, PC2_IP (the hosts' own addresses) and
# PC1_PUBLIC_IP, PC2_PUBLIC_IP (what the server sees as their source).
#
# A faulty cable: with NETNS_FAULTY="<host> <loss-percent> <delay-ms>" set
# before the topo_* call, that host's eth0 reaches its switch or router through
# a namespace "cable-<host>" in which `netns_probe wire` passes every frame on
# after the delay, losing the given share at random, in both directions:
#
#       pc1 eth0 -- hostside [cable-pc1: netns_probe wire] netside -- switch or NAT
#
# (our own wire program, as the kernel here may lack the netem qdisc).
# NETNS_CABLE_PID is its pid and NETNS_CABLE_LOG its output, which ends with
# "a->b <passed> <lost> b->a <passed> <lost>" (a: hostside, b: netside) once
# it is stopped.
#
# The second half of this file starts the Lumo programs in a topology
# (lumo_* functions; see there).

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
  if [ "${1:-0}" -gt 0 ]; then netns_deadline "$1"; fi
}

NETNS_DEADLINE_PID=""

# netns_deadline <seconds>: a watchdog that sends this script SIGTERM (and so
# runs the cleanup) once the time is up. It is one process: it waits by
# reading a FIFO that nobody writes, and fires only while this script is
# still its parent.
netns_deadline() {
  local seconds=$1 main=$$ fifo="$NETNS_TMP/deadline.fifo"
  mkfifo "$fifo"
  (
    exec 3<>"$fifo"
    read -r -t "$seconds" -u 3 _ || true
    read -r _ _ _ parent _ <"/proc/$BASHPID/stat"
    if [ "$parent" = "$main" ]; then
      echo "netns: the run is still going after $seconds s; ending it" >&2
      kill -TERM "$main"
    fi
  ) &
  NETNS_DEADLINE_PID=$!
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
  if [ -n "$NETNS_DEADLINE_PID" ]; then
    kill -TERM "$NETNS_DEADLINE_PID" 2>/dev/null || true
    wait "$NETNS_DEADLINE_PID" 2>/dev/null || true
  fi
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

# netns_keep_order: every interface of every namespace made so far queues
# what it receives for one CPU. By default a packet waits in the queue of the
# CPU that sent it, and the queues of two CPUs can overtake each other, so
# the links between namespaces may swap two packets now and then. False
# where the kernel cannot steer packets.
netns_keep_order() {
  local ns
  for ns in "${NETNS_MADE[@]}"; do
    ip netns exec "$ns" sh -c 'for f in /sys/class/net/*/queues/rx-*/rps_cpus; do
      [ -e "$f" ] && echo 1 >"$f" || exit 1; done' 2>/dev/null || return 1
  done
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

NETNS_FAULTY=${NETNS_FAULTY:-}
NETNS_CABLE_PID=""
NETNS_CABLE_LOG=""

# netns_host_link <ns> <if> <host>: a veth from <ns> (interface <if>) to the
# host's eth0, through the faulty cable when NETNS_FAULTY names the host.
netns_host_link() {
  local ns=$1 ifname=$2 host=$3
  local -a faulty
  read -r -a faulty <<<"$NETNS_FAULTY"
  if [ "${faulty[0]:-}" != "$host" ]; then
    netns_veth "$ns" "$ifname" "$host" eth0
    return
  fi
  local cable="cable-$host"
  netns_add "$cable"
  netns_veth "$cable" netside "$ns" "$ifname"
  netns_veth "$cable" hostside "$host" eth0
  NETNS_CABLE_LOG="$NETNS_TMP/$cable.log"
  netns_spawn "$cable" "$NETNS_CABLE_LOG" "${LUMO_PROBE:?LUMO_PROBE names netns_probe}" \
    wire hostside netside "${faulty[1]}" "${faulty[2]}" 3600
  NETNS_CABLE_PID=$NETNS_LAST_PID
  netns_wait_for 5 grep -q '^wire' "$NETNS_CABLE_LOG" || { echo "the cable did not start" >&2; return 1; }
}

# netns_bridge_port <switch> <host> <cidr>: the host's eth0 on the switch's br0.
netns_bridge_port() {
  netns_host_link "$1" "p-$2" "$2"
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

# netns_kill <pid>: SIGKILL, a crash; NETNS_LAST_STATUS as with netns_stop.
netns_kill() {
  kill -KILL "$1" 2>/dev/null || true
  netns_stop "$1" 5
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

# netns_within <seconds> <command...>: as netns_wait_for, but bounded by the
# clock, however long each try of the command takes.
netns_within() {
  local limit=$1 started=$SECONDS
  shift
  while ((SECONDS - started < limit)); do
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

# topo_lan_host <host> <ip>: one more host on topo_lan's segment, its eth0
# at <ip>/24; for pc<n> also PC<n>_IP and PC<n>_PUBLIC_IP, so that the
# lumo_* functions below can install and start a PC there.
topo_lan_host() {
  local host=$1 ip=$2
  netns_add "$host"
  netns_bridge_port sw "$host" "$ip/24"
  if [[ $host =~ ^pc([0-9]+)$ ]]; then
    printf -v "PC${BASH_REMATCH[1]}_IP" '%s' "$ip"
    printf -v "PC${BASH_REMATCH[1]}_PUBLIC_IP" '%s' "$ip"
  fi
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
  netns_host_link "nat$n" lan "pc$n"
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

# ---- The Lumo programs in a topology -------------------------------------------
#
#   lumo_require_programs     # LUMO_CLIENT, LUMO_SERVER, LUMO_CTL, LUMO_KENVAR,
#                             # LUMO_PROBE must name the programs (else exit 2)
#   lumo_start_server         # LumoServer on UDP $LUMO_SERVER_PORT in "server";
#                             # database in $NETNS_TMP/server; LUMO_SERVER_PID
#   lumo_install_pc 1         # pc1's TAP adapter (kenvar) and settings
#   lumo_start_pc 1           # pc1's service lumo; LUMO_PC_PID[1]; offloads
#                             # off as LUMO_OFFLOAD_OFF_PC1, else LUMO_OFFLOAD_OFF
#   lumo_offloads 1           # the offloads pc1's service has in use
#   lumo_ctl 1 status --json  # lumoctl with pc1's settings store
#   lumo_connected 1; lumo_vip 1; lumo_member 1 NET; lumo_has_peer 1 VIP CHANNEL
#   lumo_watch 1 LOG          # lumoctl watch --json in the background
#   lumo_tcp 1 2 VIP BYTES S  # a checked TCP stream from pc1 to pc2's VIP
#   lumo_kill server          # SIGKILL (a crash); lumo_start_* starts it again
#   lumo_stop_checked server  # SIGTERM; checks a clean exit and a clean log
#   lumo_sanitizer_check      # no sanitizer report in any program's output
#   lumo_go_on                # stop here (summary, logs) when a check failed
#   lumo_finish               # the summary, and the logs when a check failed
#
# Programs from a sanitizer build (LUMO_SANITIZE, LUMO_TSAN) work the same;
# their reports, which go to standard error, fail the checks above.
#
# Each program's output (standard error included, where sanitizer reports go)
# is $NETNS_TMP/<host>/console.log, console.2.log for a second start, and so
# on; lumoctl's standard error is kept in $NETNS_TMP/lumoctl.log. Every log
# under $NETNS_TMP/<host>/ is searched for sanitizer reports.

LUMO_SERVER_PORT=11118
LUMO_SERVER_PID=""
LUMO_LOG=""
declare -A LUMO_PC_PID=()
declare -A LUMO_STARTS=()

lumo_require_programs() {
  local program
  for program in LUMO_CLIENT LUMO_SERVER LUMO_CTL LUMO_KENVAR LUMO_PROBE; do
    [ -n "${!program:-}" ] || { echo "$program must name its program" >&2; exit 2; }
  done
}

# LUMO_LOG: the console log for the next start of a program on <host>.
lumo_next_log() {
  local host=$1 count=$((${LUMO_STARTS[$1]:-0} + 1))
  LUMO_STARTS[$host]=$count
  mkdir -p "$NETNS_TMP/$host"
  LUMO_LOG="$NETNS_TMP/$host/console.log"
  if [ "$count" -gt 1 ]; then LUMO_LOG="$NETNS_TMP/$host/console.$count.log"; fi
}

lumo_start_server() {
  lumo_next_log server
  netns_spawn server "$LUMO_LOG" env LUMO_DATA_DIR="$NETNS_TMP/server" "$LUMO_SERVER" "-$LUMO_SERVER_PORT"
  LUMO_SERVER_PID=$NETNS_LAST_PID
}

lumo_ctl() {
  local n=$1 status=0 err="$NETNS_TMP/lumoctl.$BASHPID.err"
  shift
  netns_exec "pc$n" env LUMO_ROOT="$NETNS_TMP/pc$n" "$LUMO_CTL" "$@" 2>"$err" || status=$?
  if [ -s "$err" ]; then
    cat "$err" >&2
    { echo "pc$n: lumoctl $*"; cat "$err"; } >>"$NETNS_TMP/lumoctl.log"
  fi
  rm -f "$err"
  return "$status"
}

# lumo_install_pc <n>: the TAP adapter and the settings pc<n> starts with.
lumo_install_pc() {
  local n=$1
  mkdir -p "$NETNS_TMP/pc$n"
  netns_exec "pc$n" "$LUMO_KENVAR" install oemwin2k.inf LumoAdapter >/dev/null
  # Without a service installed lumoctl saves the settings and then reports
  # that it could not restart the service (6); the service starts later, so
  # there is nobody to wait for.
  lumo_ctl "$n" --timeout 200 config --server "$SERVER_IP" --port "$LUMO_SERVER_PORT" --nickname "pc$n" \
    >/dev/null 2>&1 || true
}

# lumo_start_pc <n>: pc<n>'s service, reporting its own underlay address as
# its LAN address. The offloads it switches off are LUMO_OFFLOAD_OFF_PC<n>
# where that is set (a PC unlike the others), else LUMO_OFFLOAD_OFF as the
# environment has it.
lumo_start_pc() {
  local n=$1 address="PC$1_IP" own="LUMO_OFFLOAD_OFF_PC$1"
  local -a offloads=()
  if [ -n "${!own+set}" ]; then offloads=(LUMO_OFFLOAD_OFF="${!own}"); fi
  lumo_next_log "pc$n"
  netns_spawn "pc$n" "$LUMO_LOG" env LUMO_ROOT="$NETNS_TMP/pc$n" LUMO_DATA_DIR="$NETNS_TMP/pc$n" \
    LUMO_LAN_IP="${!address}" "${offloads[@]}" "$LUMO_CLIENT"
  LUMO_PC_PID[$n]=$NETNS_LAST_PID
}

# lumo_offloads <n>: what pc<n>'s service logged last as its offloads in use
# ("tap-segments,udp-segments", "none"); empty before it has said.
lumo_offloads() {
  grep -ao 'offloads: [a-z,-]*' "$NETNS_TMP/pc$1/lumo.log" 2>/dev/null | tail -n 1 | sed 's/^offloads: //'
}

# The value of "key":value or "key":"value" where it first occurs.
json_value() { grep -o "\"$1\":\"\{0,1\}[^\",}]*" | head -n 1 | sed 's/.*://; s/"//g'; }

lumo_status() { lumo_ctl "$1" status --json; }
lumo_connected() { [[ $(lumo_status "$1") == *'"connected":true'* ]]; }
lumo_vip() { lumo_status "$1" | json_value virtualIp; }

# lumo_has_peer <n> <vip> <channel>: pc<n> sends to that peer on that channel.
lumo_has_peer() {
  local re="\"ip\":\"${2//./\\.}\",\"nickname\":\"[^\"]*\",\"mac\":\"[^\"]*\",\"publicAddress\":\"[^\"]*\",\"lanAddress\":\"[^\"]*\",\"sendChannel\":$3[,}]"
  [[ $(lumo_status "$1") =~ $re ]]
}

# lumo_member <n> <network>: pc<n>'s service lists the network.
lumo_member() { [[ $(lumo_status "$1") == *"{\"name\":\"$2\""* ]]; }

# lumo_tcp <from n> <to n> <to-vip> <bytes> <seconds>: a TCP stream of
# pseudo-random bytes from pc<from> to pc<to>'s virtual address; both sides'
# "<bytes> <hash>" must be equal and whole.
lumo_tcp() {
  local from=$1 to=$2 vip=$3 bytes=$4 seconds=$5 receiver sent received started=$SECONDS
  local out="$NETNS_TMP/tcp.$from-$to.$RANDOM"
  netns_spawn "pc$to" "$out.recv" "$LUMO_PROBE" tcp-recv "$vip" 5001 "$bytes" $((seconds * 1000))
  receiver=$NETNS_LAST_PID
  netns_exec "pc$from" "$LUMO_PROBE" tcp-send "$vip" 5001 "$bytes" "$RANDOM" $((seconds * 1000)) \
    >"$out.send" 2>&1 || true
  netns_wait "$receiver" 10
  sent=$(head -n 1 "$out.send")
  received=$(head -n 1 "$out.recv")
  echo "  sent: $sent; received: $received (bytes, hash; $((SECONDS - started)) s)"
  [ -n "$sent" ] && [ "$sent" = "$received" ] && [ "${sent%% *}" = "$bytes" ]
}

# Every sanitizer report and fatal signal a program may leave in its output.
LUMO_SANITIZER_PATTERN='WARNING: ThreadSanitizer|FATAL: ThreadSanitizer|ERROR: LeakSanitizer|ERROR: AddressSanitizer|Sanitizer has encountered a fatal error|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'

# lumo_log_clean <log>: no sanitizer report in it (the report is shown).
lumo_log_clean() {
  [ -f "$1" ] || return 0
  if grep -qE "$LUMO_SANITIZER_PATTERN" "$1"; then
    echo "---- sanitizer report in $1:"
    grep -E -A 40 "$LUMO_SANITIZER_PATTERN" "$1" | head -n 120
    return 1
  fi
}

# lumo_stop_checked <server|n>: SIGTERM to the server or pc<n>'s service; it
# must end with status 0 and its output hold no sanitizer report.
lumo_stop_checked() {
  local who=$1 pid name log
  if [ "$who" = server ]; then pid=$LUMO_SERVER_PID name=server; else pid=${LUMO_PC_PID[$who]} name="pc$who"; fi
  netns_stop "$pid" 20
  log="$NETNS_TMP/$name/console.log"
  if [ "${LUMO_STARTS[$name]:-1}" -gt 1 ]; then log="$NETNS_TMP/$name/console.${LUMO_STARTS[$name]}.log"; fi
  check "$name's program ends cleanly on SIGTERM (status $NETNS_LAST_STATUS)" test "$NETNS_LAST_STATUS" -eq 0
  check "$name's program reports no race, leak or memory error" lumo_log_clean "$log"
}

# lumo_kill <server|n>: SIGKILL to the server or pc<n>'s service.
lumo_kill() {
  if [ "$1" = server ]; then netns_kill "$LUMO_SERVER_PID"; else netns_kill "${LUMO_PC_PID[$1]}"; fi
}

# lumo_watch <n> <log>: lumoctl watch --json on pc<n>, for at most 10 minutes;
# NETNS_LAST_PID is its pid.
lumo_watch() {
  netns_spawn "pc$1" "$2" env LUMO_ROOT="$NETNS_TMP/pc$1" "$LUMO_CTL" watch --json --for 600
}

# lumo_sanitizer_check: no report in any program's output so far, killed
# programs, lumoctl watch and lumoctl commands included.
lumo_sanitizer_check() {
  local log clean=0
  for log in "$NETNS_TMP"/*/*.log "$NETNS_TMP/lumoctl.log"; do
    lumo_log_clean "$log" || clean=1
  done
  return "$clean"
}

# Shows the end of every log, for a failed run.
lumo_dump_logs() {
  local log
  for log in "$NETNS_TMP"/*.log "$NETNS_TMP"/*/*.log; do
    [ -f "$log" ] && { echo "---- $log"; tail -n 40 "$log"; }
  done
  return 0
}

# lumo_start_all [seconds]: the server and both PCs, each PC registered
# within `seconds` (20 by default), or the run ends there.
lumo_start_all() {
  local wait=${1:-20}
  lumo_start_server
  lumo_install_pc 1
  lumo_start_pc 1
  lumo_install_pc 2
  lumo_start_pc 2
  check "pc1 registers" netns_wait_for "$wait" lumo_connected 1
  check "pc2 registers" netns_wait_for "$wait" lumo_connected 2
  lumo_go_on
}

# lumo_go_on: ends the run with the summary and the logs when a check has
# failed so far; for the steps that the rest builds on, which would otherwise
# only wait out their time-outs.
lumo_go_on() {
  if [ "$NETNS_FAILED" -gt 0 ]; then
    echo "a step the rest builds on failed; stopping here"
    lumo_finish
  fi
}

# lumo_finish: the summary; the logs when something failed.
lumo_finish() {
  if ! netns_summary; then
    lumo_dump_logs
    exit 1
  fi
}
