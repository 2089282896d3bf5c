#!/usr/bin/env bash
# Tunnel benchmark: our virtual LAN side by side with the bare underlay and
# with the VPNs from Debian's packages that users would pick instead, between
# two PCs in network namespaces, over the LAN path and the relay path.
#
#   bench/tunnel/run.sh [options] [BUILD_DIR]   (default: $BUILD_DIR, else the repository's build/)
#     --quick            1 run, 3-second tests, 100 pings (for development)
#     --runs N           runs per figure, the median is reported (default 3)
#     --seconds S        length of each iperf3 test (default 10)
#     --only LIST        systems, comma-separated: lumo,veth,tinc,wg,ovpn
#                        (also wireguard-go, openvpn); default all
#     --paths LIST       lan,relay (default both)
#     --tests LIST       tcp1,tcp4,udp,ping (default all)
#     --pings N          pings per run (default 300)
#     --no-install       do not check and install the Debian packages
#
# Paths, from tests/netns/lib.sh's topologies:
#   lan    topo_lan: server, pc1, pc2 on one bridge. lumo sends on channel 3
#          (LAN address); the other VPNs connect pc1 and pc2 directly; the
#          bare row is pc1 -> pc2 over the veth pairs and the bridge.
#   relay  topo_nat_blocked: each PC behind its own NAT, direct UDP between
#          the NATs dropped. lumo relays through LumoServer (channel 1); the
#          other VPNs relay through a hub in the same "server" namespace on
#          the Internet segment; the bare row is pc1 -> server through NAT1
#          (one leg of the relay path).
#
# Measured from pc1 to pc2's virtual address, per system and run: iperf3 TCP
# one stream and four streams, iperf3 UDP with 64-byte payloads at an
# unlimited rate (packets received per second and loss), ping every 10 ms
# (avg, median and p99 of the single round trips), and the CPU seconds of
# the tunnel's processes (utime + stime from /proc/<pid>/stat) on the PCs and
# on the relay during each test. All systems of a path run side by side in
# the same namespaces and the runs are interleaved across them. The table is
# printed at the end and saved in BUILD_DIR/bench-tunnel/<time>/ with the raw
# iperf3 and ping output and the tunnels' logs.
#
# A full run takes about 20 minutes on 2 cores; no new run starts after 40.
# Set-up: installs the Debian packages it uses when they are missing, and
# builds BUILD_DIR with scripts/setup.sh when our programs are missing there.
# Needs root; everything runs inside namespaces named lumo-<pid>-*, which the
# exit trap deletes after ending every process it started, by pid.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
COMMAND_LINE="bench/tunnel/run.sh${*:+ $*}"

RUNS=3
SECONDS_PER_TEST=10
PINGS=300
UDP_SECONDS=""
SYSTEMS=(lumo veth tinc wg ovpn)
PATHS=(lan relay)
INSTALL=1
# A relative build directory is taken from where the script was started; the
# default is the repository's build/.
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
ALL_SYSTEMS=" lumo veth tinc wg ovpn "

TESTS=(tcp1 tcp4 udp ping)

usage() { sed -n '2,41p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) RUNS=1; SECONDS_PER_TEST=3; PINGS=100 ;;
    --runs) RUNS=${2:?}; shift ;;
    --seconds) SECONDS_PER_TEST=${2:?}; shift ;;
    --only)
      IFS=, read -r -a SYSTEMS <<<"${2:?}"
      for i in "${!SYSTEMS[@]}"; do
        case "${SYSTEMS[$i]}" in
          wireguard-go | wireguard) SYSTEMS[$i]=wg ;;
          openvpn) SYSTEMS[$i]=ovpn ;;
          bare) SYSTEMS[$i]=veth ;;
        esac
        [[ "$ALL_SYSTEMS" == *" ${SYSTEMS[$i]} "* ]] || { echo "unknown system ${SYSTEMS[$i]}" >&2; exit 2; }
      done
      shift ;;
    --paths) IFS=, read -r -a PATHS <<<"${2:?}"; shift ;;
    --tests)
      IFS=, read -r -a TESTS <<<"${2:?}"
      for t in "${TESTS[@]}"; do
        [[ " tcp1 tcp4 udp ping " == *" $t "* ]] || { echo "unknown test $t" >&2; exit 2; }
      done
      shift ;;
    --pings) PINGS=${2:?}; shift ;;
    --no-install) INSTALL=0 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    *) BUILD_DIR=$1 ;;
  esac
  shift
done
UDP_SECONDS=$SECONDS_PER_TEST
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac

[ "$(id -u)" -eq 0 ] || { echo "run.sh needs root (network namespaces)" >&2; exit 1; }

# --- set-up: packages and our programs ---

PACKAGES=(tinc wireguard-go wireguard-tools openvpn iperf3 iproute2 nftables procps iputils-ping)
if [ "$INSTALL" -eq 1 ]; then
  missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi
command -v python3 >/dev/null || { echo "python3 is needed for the report" >&2; exit 1; }

LUMO_CLIENT="$BUILD_DIR/client/lumo"
LUMO_SERVER="$BUILD_DIR/server/LumoServer"
LUMO_CTL="$BUILD_DIR/shell/lumoctl"
LUMO_KENVAR="$BUILD_DIR/installer/kenvar/kenvar"
if [[ " ${SYSTEMS[*]} " == *" lumo "* ]]; then
  for program in "$LUMO_CLIENT" "$LUMO_SERVER" "$LUMO_CTL" "$LUMO_KENVAR"; do
    if [ ! -x "$program" ]; then
      echo "building $BUILD_DIR ($program is missing)"
      "$ROOT/scripts/setup.sh" "$BUILD_DIR"
      break
    fi
  done
fi

source "$ROOT/tests/netns/lib.sh"
source "$HERE/peers.sh"
netns_require tun nft
# The harness ends the whole run (with its cleanup) if it is still going
# after 45 minutes; measuring stops starting new runs after 40 (DEADLINE).
netns_init 2700
# lib.sh's trap ends the processes and deletes the namespaces; ours also
# removes what wireguard-go keeps outside them.
bench_cleanup() {
  local status=$?
  set +e
  wg_cleanup
  (exit "$status")
  netns_cleanup
}
trap bench_cleanup EXIT

STAMP=$(date +%Y%m%d-%H%M%S)
OUT="$BUILD_DIR/bench-tunnel/$STAMP"
RAW="$OUT/raw"
mkdir -p "$RAW"
CLK_TCK=$(getconf CLK_TCK)
START_TIME=$SECONDS
# Every run of every system stops here at the latest (the bound of the whole
# script is this plus one test's length).
DEADLINE=$((START_TIME + 40 * 60))

log() { echo "[$(date +%H:%M:%S)] $*"; }

{
  echo -e "command\t$COMMAND_LINE"
  # The commit that our programs were built from: the build's source tree.
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
  src=${src:-$ROOT}
  commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo "unknown")
  git -C "$src" diff --quiet HEAD -- client server protocol platform shell installer 2>/dev/null ||
    commit="$commit (with uncommitted changes in the sources)"
  echo -e "commit\t$commit"
  echo -e "source\t$src"
  echo -e "date\t$(date '+%Y-%m-%d %H:%M %Z')"
  echo -e "runs\t$RUNS"
  echo -e "seconds\t$SECONDS_PER_TEST"
  echo -e "pings\t$PINGS"
  echo -e "cores\t$(nproc)"
  echo -e "load_before\t$(cut -d' ' -f1-3 /proc/loadavg)"
  echo -e "kernel\t$(uname -r)"
  echo -e "versions\tiperf3 $(dpkg-query -W -f='${Version}' iperf3), tinc $(dpkg-query -W -f='${Version}' tinc), wireguard-go $(dpkg-query -W -f='${Version}' wireguard-go), OpenVPN $(dpkg-query -W -f='${Version}' openvpn)"
  echo -e "systems\t${SYSTEMS[*]}"
  echo -e "paths\t${PATHS[*]}"
} >"$OUT/meta.tsv"

# --- systems under test ---

declare -A SYS_LOCAL SYS_TARGET SYS_PCPIDS SYS_RELAYPIDS SYS_DSTNS SYS_LABEL
ACTIVE=()
PATH_NAME=""

# sys_register <system> <pc1's address> <pc2's address> <pc pids> <relay pids> <label> <notes>
sys_register() {
  local sys=$1
  SYS_LOCAL[$sys]=$2
  SYS_TARGET[$sys]=$3
  SYS_PCPIDS[$sys]=$4
  SYS_RELAYPIDS[$sys]=$5
  SYS_LABEL[$sys]=$6
  SYS_DSTNS[$sys]=${SYS_DSTNS[$sys]:-pc2}
  echo -e "$PATH_NAME\t$sys\tlabel\t$6" >>"$OUT/systems.tsv"
  echo -e "$PATH_NAME\t$sys\tnotes\t$7" >>"$OUT/systems.tsv"
}

# The interface that carries pc1's address of the system, and its MTU.
sys_record_mtu() {
  local sys=$1 dev mtu
  dev=$(netns_exec pc1 ip -o -4 addr show | awk -v a="${SYS_LOCAL[$sys]}" '{split($4, p, "/"); if (p[1] == a) print $2}' | head -n 1)
  mtu=$(netns_exec pc1 cat "/sys/class/net/$dev/mtu" 2>/dev/null || echo "?")
  echo -e "$PATH_NAME\t$sys\tmtu\t$mtu" >>"$OUT/systems.tsv"
  echo -e "$PATH_NAME\t$sys\tdevice\t$dev" >>"$OUT/systems.tsv"
}

NETWORK=benchnet
PASSWORD=bench-pass-42
SERVER_PORT=11118

bench_ctl() {
  local n=$1
  shift
  netns_exec "pc$n" env LUMO_ROOT="$NETNS_TMP/lumo/pc$n" "$LUMO_CTL" "$@"
}
bench_json_value() { grep -o "\"$1\":\"\{0,1\}[^\",}]*" | head -n 1 | sed 's/.*://; s/"//g'; }
bench_connected() { bench_ctl "$1" status --json | grep -q '"connected":true'; }
bench_on_channel() { bench_ctl "$1" status --json | grep -q "\"sendChannel\":$2"; }

# As tests/netns/e2e_test.sh: kenvar makes the TAP interface, lumoctl writes
# the settings, lumo runs in the console, pc1 creates a network, pc2 joins.
start_lumo() {
  local path=$1 channel n ip pids=""
  [ "$path" = lan ] && channel=3 || channel=1
  rm -rf "$NETNS_TMP/lumo"
  mkdir -p "$NETNS_TMP/lumo/server"
  netns_spawn server "$NETNS_TMP/lumo/server/console.log" env LUMO_DATA_DIR="$NETNS_TMP/lumo/server" \
    "$LUMO_SERVER" "-$SERVER_PORT"
  local server_pid=$NETNS_LAST_PID
  for n in 1 2; do
    ip=$(pc_ip "$n")
    mkdir -p "$NETNS_TMP/lumo/pc$n"
    netns_exec "pc$n" "$LUMO_KENVAR" install oemwin2k.inf LumoAdapter >/dev/null
    # Without a service installed lumoctl saves the settings and then reports
    # that it could not restart the service; the service starts below.
    bench_ctl "$n" config --server "$SERVER_IP" --port "$SERVER_PORT" --nickname "pc$n" >/dev/null 2>&1 || true
    netns_spawn "pc$n" "$NETNS_TMP/lumo/pc$n/console.log" env LUMO_ROOT="$NETNS_TMP/lumo/pc$n" \
      LUMO_DATA_DIR="$NETNS_TMP/lumo/pc$n" LUMO_LAN_IP="$ip" "$LUMO_CLIENT"
    pids="$pids $NETNS_LAST_PID"
  done
  for n in 1 2; do
    netns_wait_for 20 bench_connected "$n" || { echo "lumo on pc$n did not register" >&2; return 1; }
  done
  bench_ctl 1 create "$NETWORK" "$PASSWORD" >/dev/null
  bench_ctl 2 join "$NETWORK" "$PASSWORD" >/dev/null
  local vip1 vip2
  for n in 1 2; do
    netns_wait_for 30 bench_on_channel "$n" "$channel" || {
      echo "lumo on pc$n does not send on channel $channel:" >&2
      bench_ctl "$n" status --json >&2
      return 1
    }
  done
  vip1=$(bench_ctl 1 status --json | bench_json_value virtualIp)
  vip2=$(bench_ctl 2 status --json | bench_json_value virtualIp)
  log "lumo: pc1 $vip1, pc2 $vip2, both send on channel $channel"
  sys_register lumo "$vip1" "$vip2" "${pids# }" "$server_pid" "lumo" \
    "kenvar TAP, default settings; sends on channel $channel ($( [ "$path" = lan ] && echo "LAN address" || echo "relayed by LumoServer"))"
}

start_veth() {
  local path=$1
  if [ "$path" = lan ]; then
    sys_register veth "$PC1_IP" "$PC2_IP" "" "" "bare veth" "pc1 -> pc2 over veth pairs and the bridge, default offloads"
  else
    SYS_DSTNS[veth]=server
    sys_register veth "$PC1_IP" "$SERVER_IP" "" "" "bare veth" "pc1 -> server through NAT1: one leg of the relay path, default offloads"
  fi
}

# Waits until pc1 reaches the system's address of pc2.
sys_ready() {
  local sys=$1
  netns_wait_for 40 netns_exec pc1 ping -c 1 -W 1 "${SYS_TARGET[$sys]}"
}

# --- measurements ---

# cpu_ticks <pid...>: utime + stime of the processes so far, in clock ticks.
cpu_ticks() {
  local total=0 pid stat f
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # The fields after the command name: state is f[0], utime f[11], stime f[12].
    read -r -a f <<<"${stat##*) }"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

iperf_port=5201

# iperf_test <system> <file> [iperf3 client options...]: one iperf3 test from
# pc1 to the system's address on the destination, with a one-off server.
iperf_test() {
  local sys=$1 file=$2 dst=${SYS_DSTNS[$1]} server_pid pcs relay pc0 relay0
  shift 2
  iperf_port=$((iperf_port == 5201 ? 5202 : 5201))
  netns_spawn "$dst" "$file.server" timeout $((SECONDS_PER_TEST + 40)) iperf3 -s -1 -p "$iperf_port"
  server_pid=$NETNS_LAST_PID
  netns_wait_for 5 bash -c "ip netns exec $(netns_name "$dst") ss -Hltn 'sport = :$iperf_port' | grep -q ."
  # shellcheck disable=SC2086
  pc0=$(cpu_ticks ${SYS_PCPIDS[$sys]})
  # shellcheck disable=SC2086
  relay0=$(cpu_ticks ${SYS_RELAYPIDS[$sys]})
  netns_exec pc1 timeout $((SECONDS_PER_TEST + 30)) iperf3 -c "${SYS_TARGET[$sys]}" -p "$iperf_port" \
    -t "$SECONDS_PER_TEST" --connect-timeout 5000 -J "$@" >"$file.json" 2>"$file.err" || true
  # shellcheck disable=SC2086
  pcs=$(cpu_ticks ${SYS_PCPIDS[$sys]})
  # shellcheck disable=SC2086
  relay=$(cpu_ticks ${SYS_RELAYPIDS[$sys]})
  echo "$(((pcs - pc0))) $((relay - relay0)) $CLK_TCK" >"$file.cpu"
  netns_wait "$server_pid" 5
}

ping_test() {
  local sys=$1 file=$2 pc0 relay0 pcs relay
  # shellcheck disable=SC2086
  pc0=$(cpu_ticks ${SYS_PCPIDS[$sys]})
  # shellcheck disable=SC2086
  relay0=$(cpu_ticks ${SYS_RELAYPIDS[$sys]})
  netns_exec pc1 timeout $((PINGS / 50 + 30)) ping -n -i 0.01 -c "$PINGS" -W 1 "${SYS_TARGET[$sys]}" \
    >"$file.txt" 2>&1 || true
  # shellcheck disable=SC2086
  pcs=$(cpu_ticks ${SYS_PCPIDS[$sys]})
  # shellcheck disable=SC2086
  relay=$(cpu_ticks ${SYS_RELAYPIDS[$sys]})
  echo "$((pcs - pc0)) $((relay - relay0)) $CLK_TCK" >"$file.cpu"
}

measure() {
  local sys=$1 run=$2 dir="$RAW/$PATH_NAME/$1/run$2"
  mkdir -p "$dir"
  netns_exec pc1 ping -n -c 3 -i 0.2 -W 1 "${SYS_TARGET[$sys]}" >/dev/null 2>&1 || true
  local t
  for t in "${TESTS[@]}"; do
    case "$t" in
      tcp1) iperf_test "$sys" "$dir/tcp1" ;;
      tcp4) iperf_test "$sys" "$dir/tcp4" -P 4 ;;
      udp) iperf_test "$sys" "$dir/udp" -u -l 64 -b 0 ;;
      ping) ping_test "$sys" "$dir/ping" ;;
    esac
  done
  log "$PATH_NAME run $run $sys: $(python3 "$HERE/report.py" --brief "$dir")"
}

run_path() {
  PATH_NAME=$1
  local sys
  case "$PATH_NAME" in
    lan) topo_lan ;;
    relay) topo_nat_blocked ;;
    *) echo "unknown path $PATH_NAME" >&2; exit 2 ;;
  esac
  SYS_DSTNS=()
  ACTIVE=()
  for sys in "${SYSTEMS[@]}"; do
    log "$PATH_NAME: starting $sys"
    if "start_$sys" "$PATH_NAME"; then
      if sys_ready "$sys"; then
        sys_record_mtu "$sys"
        ACTIVE+=("$sys")
        continue
      fi
    fi
    echo -e "$PATH_NAME\t$sys\tfailed\tdid not come up (see the logs below)" >>"$OUT/systems.tsv"
    log "$PATH_NAME: $sys did not come up"
    tail -n 20 "$NETNS_TMP"/*/*.log "$NETNS_TMP"/*.log 2>/dev/null | tail -n 60 || true
  done
  local run i n=${#ACTIVE[@]}
  for ((run = 1; run <= RUNS; run++)); do
    # Each run starts with another system, so that slow drifts of the
    # machine's load do not always hit the same one.
    for ((i = 0; i < n; i++)); do
      sys=${ACTIVE[$(((i + run - 1) % n))]}
      if [ "$SECONDS" -ge "$DEADLINE" ]; then
        log "time is up: $PATH_NAME run $run $sys and later ones skipped"
        echo -e "$PATH_NAME\t$sys\tskipped\trun $run and later: time limit" >>"$OUT/systems.tsv"
        continue
      fi
      measure "$sys" "$run"
    done
  done
  # lumo's own account of the measurements: a peer that it deleted and made
  # again, and Data that it dropped meanwhile, cost throughput.
  if [[ " ${ACTIVE[*]} " == *" lumo "* ]]; then
    local deleted=0 unknown=0 noroute=0 f
    for f in "$NETNS_TMP"/lumo/pc[12]/lumo.log; do
      deleted=$((deleted + $({ grep -ao 'deleted, idle time' "$f" 2>/dev/null || true; } | wc -l)))
      unknown=$((unknown + $({ grep -ao 'cannot locate source' "$f" 2>/dev/null || true; } | wc -l)))
      noroute=$((noroute + $({ grep -ao '没有路由' "$f" 2>/dev/null || true; } | wc -l)))
    done
    echo -e "$PATH_NAME\tlumo\tevents\tlumo's logs over the whole path (start-up included): peer deleted (and made again) $deleted time(s), $unknown Data packet(s) dropped as from an unknown source, $noroute frame(s) without a peer to send to" >>"$OUT/systems.tsv"
  fi
  # Keep the tunnels' logs with the results.
  mkdir -p "$OUT/logs/$PATH_NAME"
  cp -r "$NETNS_TMP"/. "$OUT/logs/$PATH_NAME/" 2>/dev/null || true
  find "$OUT/logs/$PATH_NAME" \( -name '*.key' -o -name 'rsa_key.priv' -o -name '*.sock' \) -delete 2>/dev/null || true
  wg_cleanup
  netns_reset
  rm -rf "${NETNS_TMP:?}"/*
}

log "results in $OUT"
for p in "${PATHS[@]}"; do run_path "$p"; done
echo -e "load_after\t$(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/meta.tsv"
echo -e "elapsed\t$((SECONDS - START_TIME))" >>"$OUT/meta.tsv"

python3 "$HERE/report.py" "$OUT" | tee "$OUT/table.md"
cp "$OUT/table.md" "$BUILD_DIR/bench-tunnel/latest.md"
log "table saved in $OUT/table.md"
