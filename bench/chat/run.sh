#!/usr/bin/env bash
# File transfer benchmark: a large file sent with `lumoctl send` to
# `lumoctl receive --accept` (the shells' TCP data connection on port 10108
# of the virtual IPs) beside iperf3 single-stream TCP of the same size
# through the same tunnel, between two PCs in network namespaces, in the
# same run, the two interleaved. Goal: the file moves at 80 % or more of the
# tunnel's TCP rate.
#
#   bench/chat/run.sh [options] [BUILD_DIR]   (default: $BUILD_DIR, else the repository's build/)
#     --runs N        pairs of measurements per path, the median is reported (default 3)
#     --size MB       the file and the iperf3 transfer (default 1024)
#     --paths LIST    lan,relay (default lan)
#     --shm           keep the files in /dev/shm instead of the run's temporary directory
#
# Paths, from tests/netns/lib.sh's topologies: lan (topo_lan, lumo sends on
# channel 3) and relay (topo_nat_blocked, relayed by LumoServer, channel 1).
# The file's rate is lumoctl send's own: from the receiver's accept to its
# confirmation that the whole file arrived (the file read on pc1 and written
# on pc2, both in the page cache). iperf3 runs with -n of the same size.
# Results are printed and saved in BUILD_DIR/bench-chat/<time>/ with the raw
# output. Needs root; everything runs inside namespaces named lumo-<pid>-*,
# which the exit trap deletes after ending every process it started, by pid.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
COMMAND_LINE="bench/chat/run.sh${*:+ $*}"

RUNS=3
SIZE_MB=1024
PATHS=(lan)
SHM=0
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

usage() { sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=${2:?}; shift ;;
    --size) SIZE_MB=${2:?}; shift ;;
    --paths) IFS=, read -r -a PATHS <<<"${2:?}"; shift ;;
    --shm) SHM=1 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    *) BUILD_DIR=$1 ;;
  esac
  shift
done
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
[ "$(id -u)" -eq 0 ] || { echo "run.sh needs root (network namespaces)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is needed (scripts/setup.sh installs it)" >&2; exit 1; }

LUMO_CLIENT="$BUILD_DIR/client/lumo"
LUMO_SERVER="$BUILD_DIR/server/LumoServer"
LUMO_CTL="$BUILD_DIR/shell/lumoctl"
LUMO_KENVAR="$BUILD_DIR/installer/kenvar/kenvar"
LUMO_PROBE="$BUILD_DIR/tests/netns/netns_probe"
for program in "$LUMO_CLIENT" "$LUMO_SERVER" "$LUMO_CTL" "$LUMO_KENVAR" "$LUMO_PROBE"; do
  [ -x "$program" ] || { echo "$program is missing; build $BUILD_DIR first" >&2; exit 1; }
done
export LUMO_CLIENT LUMO_SERVER LUMO_CTL LUMO_KENVAR LUMO_PROBE

source "$ROOT/tests/netns/lib.sh"
netns_require tun nft
# Each run of the two measurements is bounded by its time-outs; the whole
# script ends itself after 40 minutes.
netns_init 2400
FILES="$NETNS_TMP"
if [ "$SHM" -eq 1 ]; then
  FILES=$(mktemp -d /dev/shm/lumo-bench-chat-XXXXXX)
  trap 'rm -rf "$FILES"; netns_cleanup' EXIT
fi

STAMP=$(date +%Y%m%d-%H%M%S)
OUT="$BUILD_DIR/bench-chat/$STAMP"
mkdir -p "$OUT"
SIZE=$((SIZE_MB * 1024 * 1024))
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
src=${src:-$ROOT}
commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$src" diff --quiet HEAD -- client server protocol platform shell 2>/dev/null ||
  commit="$commit (with uncommitted changes in the sources)"
{
  echo "command: $COMMAND_LINE"
  echo "commit: $commit, source $src"
  echo "date: $(date '+%Y-%m-%d %H:%M %Z'); $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "size: $SIZE_MB MiB; runs: $RUNS; files in: $([ "$SHM" -eq 1 ] && echo /dev/shm || echo "the run's temporary directory")"
} | tee "$OUT/meta.txt"

log() { echo "[$(date +%H:%M:%S)] $*"; }

# iperf3 of $SIZE bytes from pc1 to pc2's virtual IP; prints Gbit/s.
iperf_run() {
  local vip=$1 raw=$2 server
  netns_spawn pc2 "$raw.server" timeout 120 iperf3 -s -1 -B "$vip" -p 5201
  server=$NETNS_LAST_PID
  netns_wait_for 5 bash -c "ip netns exec $(netns_name pc2) ss -Hltn 'sport = :5201' | grep -q ."
  netns_exec pc1 timeout 120 iperf3 -c "$vip" -p 5201 -n "$SIZE" --connect-timeout 5000 -J >"$raw.json" 2>&1 || true
  netns_wait "$server" 5
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' \
    "$raw.json" 2>/dev/null || echo "nan"
}

# lumoctl send of the file from pc1 to pc2's lumoctl receive; prints Gbit/s.
file_run() {
  local vip=$1 raw=$2 result
  result=$(lumo_ctl 1 send "$vip" "$FILES/pc1-file.bin" --json --wait 30000 2>"$raw.err" || true)
  echo "$result" >"$raw.json"
  rm -f "$FILES/inbox/pc1-file"*.bin
  python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["bytesPerSecond"] * 8 / 1e9))' \
    "$raw.json" 2>/dev/null || echo "nan"
}

median() { printf '%s\n' "$@" | grep -v nan | sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2] + a[NR/2+1]) / 2}'; }

log "writing the $SIZE_MB MiB file"
head -c "$SIZE" /dev/urandom >"$FILES/pc1-file.bin"
mkdir -p "$FILES/inbox"

RESULTS=()
for path in "${PATHS[@]}"; do
  # Each path starts from nothing: no server database, no PC settings.
  netns_reset
  rm -rf "$NETNS_TMP/server" "$NETNS_TMP/pc1" "$NETNS_TMP/pc2"
  case "$path" in
    lan) topo_lan; channel=3 ;;
    relay) topo_nat_blocked; channel=1 ;;
    *) echo "unknown path $path" >&2; exit 2 ;;
  esac
  log "$path: starting the server and both PCs"
  lumo_start_all
  lumo_ctl 1 create lumonet secret42 >/dev/null || { echo "$path: pc1 could not create the network" >&2; exit 1; }
  lumo_ctl 2 join lumonet secret42 >/dev/null || { echo "$path: pc2 could not join the network" >&2; exit 1; }
  vip2=$(lumo_vip 2)
  netns_wait_for 30 lumo_has_peer 1 "$vip2" "$channel" || { echo "$path: no channel $channel to pc2" >&2; exit 1; }
  netns_wait_for 30 lumo_has_peer 2 "$(lumo_vip 1)" "$channel" || { echo "$path: no channel $channel to pc1" >&2; exit 1; }
  netns_spawn pc2 "$OUT/$path.receive.log" env LUMO_ROOT="$NETNS_TMP/pc2" "$LUMO_CTL" \
    receive --accept --dir "$FILES/inbox" --json --for 2000
  receiver=$NETNS_LAST_PID
  netns_wait_for 10 bash -c "ip netns exec $(netns_name pc2) ss -Hlnt 'sport = :10108' | grep -q ."
  tcp=()
  file=()
  for ((run = 1; run <= RUNS; run++)); do
    t=$(iperf_run "$vip2" "$OUT/$path.iperf.$run")
    f=$(file_run "$vip2" "$OUT/$path.file.$run")
    log "$path run $run: iperf3 TCP $t Gbit/s, file $f Gbit/s"
    tcp+=("$t")
    file+=("$f")
  done
  netns_stop "$receiver"
  mt=$(median "${tcp[@]}")
  mf=$(median "${file[@]}")
  ratio=$(awk -v f="$mf" -v t="$mt" 'BEGIN { if (t > 0) printf "%.2f", f / t; else print "nan" }')
  RESULTS+=("| $path | ${tcp[*]} | $mt | ${file[*]} | $mf | $ratio |")
done

{
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| path | iperf3 TCP 1 stream, Gbit/s (runs) | median | file by lumoctl send, Gbit/s (runs) | median | file ÷ TCP |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${RESULTS[@]}"
  echo
  echo "Goal: file ÷ TCP ≥ 0.80."
} | tee "$OUT/results.md"
