#!/usr/bin/env bash
# Attacks on a virtual LAN, each with the result it must have. A server and
# two PCs share network "office"; a fourth namespace, "attacker", runs no
# Lumo program, does not know the password, and sends what netns_probe
# forges (attack.cpp):
#
#   attack_test.sh forge       Data in clear forged as pc2 -> pc1, through the
#                              server and straight to pc1's port, and Data under
#                              a wrong password: nothing reaches pc1's adapter
#                              (watched on the TAP), no forged echo is
#                              answered, and the server relays nothing forged
#                              (Data, Probe, password notice) to pc1.
#   attack_test.sh registers   230 Registers with made-up physical MACs, each
#                              once: a real new PC (pc3) still gets an address
#                              within a minute, and none of them is stored.
#   attack_test.sh nicknames   a registered stranger sends 80 Nickname
#                              requests of 400 names each: the nicknames table
#                              stays within one name per PC of the directory.
#   attack_test.sh flood       20,000 unroutable or malformed datagrams at the
#                              server and 20,000 at pc1: each log grows by a few
#                              kilobytes, every line ends, logs are their
#                              owner's only and hold no password.
#   attack_test.sh local       (attack_local.sh) a local user (nobody) and the
#                              stranger send ShellHello and StopService to
#                              pc1's service: no answer, it keeps running;
#                              root is still answered; the settings are not
#                              readable by others.
#   attack_test.sh names       (attack_local.sh) names and passwords with a
#                              colon are refused by lumoctl and by the service;
#                              a restart keeps every network.
#   attack_test.sh disk        (attack_local.sh) the server's data on a full
#                              disk: whatever it answered as done survives a
#                              kill -9 and a restart.
#
#       server 198.18.0.1   pc1 198.18.0.2   pc2 198.18.0.3   attacker 198.18.0.66
#       LumoServer          lumo, lumo0      lumo, lumo0      netns_probe only
#            |                   |                |                |
#       +----+-------------------+----------------+----------------+----+
#       |                    sw: bridge br0 (topo_lan)                  |
#       +---------------------------------------------------------------+
#             (pc3 198.18.0.4 joins the segment where a scenario needs it)
#
# Each check prints "ok: ..." or "FAILED: ..."; the run ends with the count.
# Needs root, ip netns, /dev/net/tun and nftables; the programs as e2e_test.sh,
# and sqlite3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun nft
lumo_require_programs
scenario=${1:?usage: attack_test.sh forge|registers|nicknames|flood|local|names|disk}
case "$scenario" in
  forge | registers | nicknames | flood | local | names | disk) ;;
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac
command -v sqlite3 >/dev/null || netns_skip "sqlite3 is not installed"
netns_init 270

NETWORK=office
PASSWORD=office42pw
ATTACKER_IP=198.18.0.66
SERVER_DB="$NETNS_TMP/server/lumoSvr.db"
# What the attacker's packets carry, so that they can be told from pc2's.
MARKER="atk$$"

topo_lan
topo_lan_host attacker "$ATTACKER_IP"

attacker() { netns_exec attacker "$LUMO_PROBE" "$@"; }

# The server, both PCs registered, and both in network "office"; VIP1, VIP2
# and MAC1, MAC2 their virtual addresses and MACs.
start_office() {
  lumo_start_all
  check "pc1 creates network $NETWORK" lumo_ctl 1 create "$NETWORK" "$PASSWORD"
  check "pc2 joins it" lumo_ctl 2 join "$NETWORK" "$PASSWORD"
  VIP1=$(lumo_vip 1)
  VIP2=$(lumo_vip 2)
  MAC1=$(lumo_status 1 | json_value mac)
  MAC2=$(lumo_status 2 | json_value mac)
  echo "pc1 $VIP1 $MAC1, pc2 $VIP2 $MAC2"
  check "pc1 pings pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$VIP2" 20000
  lumo_go_on
}

# sql <database> <statement>: one value from a database file.
sql() { sqlite3 -batch -noheader "$1" "$2"; }

# The size of a file in bytes, 0 when it is missing.
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# ---- 1: forged Data, through the server and straight to pc1 --------------------

# watch_start <host> <if> <out> [<mac>...]: netns_probe watch in the
# background; WATCH_PID is its pid.
watch_start() {
  local host=$1 ifname=$2 out=$3
  shift 3
  netns_spawn "$host" "$out" "$LUMO_PROBE" watch "$ifname" 120 "$MARKER" "$@"
  WATCH_PID=$NETNS_LAST_PID
  netns_wait_for 5 grep -q '^watching' "$out" || echo "the watch on $host $ifname did not start" >&2
}

# watch_result <pid> <out>: stops the watch; IN OUT FOREIGN KNOWN its counts.
watch_result() {
  netns_stop "$1" 5
  read -r _ IN _ OUT _ FOREIGN _ KNOWN < <(grep '^in ' "$2" || echo "in - out - foreign - known -")
  echo "  $(basename "$2"): with the marker in $IN, out $OUT; from other MACs $FOREIGN, from pc2 $KNOWN"
}

# forge_path <name> <ip> <port> <channel>: the attacker's forged Data as
# pc2 -> pc1 to <ip>:<port>, in clear and under a wrong password, while
# pc1's adapter is watched.
forge_path() {
  local name=$1 ip=$2 port=$3 channel=$4 tap="$NETNS_TMP/tap.$1"
  watch_start pc1 lumo0 "$tap" "$MAC2"
  local tap_watch=$WATCH_PID
  # pc2's own frames show on the watch, so it sees what lumo writes.
  netns_exec pc2 "$LUMO_PROBE" ping "$VIP1" 5000 || true
  attacker forge-data "$ip" "$port" "$channel" 20 "$NETWORK" - "$VIP2" "$MAC2" "$VIP1" "$MAC1" "$MARKER"
  # A wrong key passes the padding check once in about 256 packets.
  attacker forge-data "$ip" "$port" "$channel" 1500 "$NETWORK" wrong-pass "$VIP2" "$MAC2" "$VIP1" "$MAC1" "$MARKER"
  if [ "$name" = server ]; then attacker forge-relay "$ip" "$port" 5 "$NETWORK" "$VIP2" "$VIP1" "$MARKER"; fi
  sleep 2
  watch_result "$tap_watch" "$tap"
  check "the watch on pc1's adapter sees pc2's frames" test "$KNOWN" -gt 0 2>/dev/null
  check "$name: no forged frame (clear or wrong password) reaches pc1's adapter" \
    test "$IN" = 0 -a "$FOREIGN" = 0
  check "$name: pc1 answers no forged echo" test "$OUT" = 0
}

scenario_forge() {
  start_office
  # The relay itself: nothing the attacker forged leaves the server for pc1.
  watch_start pc1 eth0 "$NETNS_TMP/wire.server"
  local wire_watch=$WATCH_PID
  forge_path server "$SERVER_IP" "$LUMO_SERVER_PORT" 1
  watch_result "$wire_watch" "$NETNS_TMP/wire.server"
  check "the server relays nothing forged as pc2 to pc1 (Data, Probe, password notice)" test "$IN" = 0
  forge_path direct "$PC1_IP" 10101 3
  check "pc1 and pc2 still reach each other" netns_exec pc2 "$LUMO_PROBE" ping "$VIP1" 10000
}

# ---- 2: forged Registers -----------------------------------------------------------

scenario_registers() {
  lumo_start_all
  check "the attacker sends 230 Registers with made-up physical MACs" \
    attacker forge-register "$SERVER_IP" "$LUMO_SERVER_PORT" 230 $((RANDOM % 256))
  topo_lan_host pc3 198.18.0.4
  lumo_install_pc 3
  lumo_start_pc 3
  local started=$SECONDS
  check "a new PC (pc3) registers within a minute" netns_within 60 lumo_connected 3
  local vip3
  vip3=$(lumo_vip 3)
  echo "  pc3: address $vip3 after $((SECONDS - started)) s"
  check "pc3 has a virtual address of its own" \
    bash -c "[[ '$vip3' == 10.* && '$vip3' != '$(lumo_vip 1)' && '$vip3' != '$(lumo_vip 2)' ]]"
  check "pc1 is still registered" lumo_connected 1
  lumo_stop_checked server
  local stored
  stored=$(sql "$SERVER_DB" "SELECT count(*) FROM peers")
  echo "  the server stored $stored PCs"
  check "the server stored none of the forged PCs (at most pc1, pc2, pc3)" test "$stored" -le 3
  lumo_start_server
  check "pc3 registers again after the server's restart" netns_within 30 lumo_connected 3
  if [[ $vip3 == 10.* ]]; then check "pc3 keeps its address $vip3" test "$(lumo_vip 3)" = "$vip3"; fi
}

# ---- 3: a nickname flood from a registered stranger -------------------------------

scenario_nicknames() {
  start_office
  local out="$NETNS_TMP/nick-flood"
  attacker nick-flood "$SERVER_IP" "$LUMO_SERVER_PORT" 80 400 150000 >"$out" 2>&1 || true
  sed 's/^/  stranger: /' "$out"
  check "the stranger registered by itself" grep -q '^registered 10\.' "$out"
  check "the stranger's requests were answered" grep -q '^requests 80 answered [1-9]' "$out"
  check "pc2 is still registered after the flood" lumo_connected 2
  lumo_stop_checked server
  local names pcs indexes
  names=$(sql "$SERVER_DB" "SELECT count(*) FROM nicknames")
  pcs=$(sql "$SERVER_DB" "SELECT count(*) FROM peers")
  indexes=$(sql "$SERVER_DB" "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='nicknames'")
  echo "  nicknames rows: $names; PCs in the directory: $pcs; indexes on nicknames: $indexes"
  check "the nicknames table holds at most one name per PC of the directory" test "$names" -le "$pcs"
  check "the nicknames table has an index" test "$indexes" -ge 1
}

# ---- 4: a flood of unroutable and malformed datagrams ------------------------------

FLOOD_COUNT=20000
FLOOD_RATE=4000
# "A few kilobytes" of log for the whole flood.
LOG_GROWTH_LIMIT=8192

# Every entry of a client log starts a line with its time stamp, so one that
# shows up inside a line followed an entry that did not end its line.
entries_end_lines() {
  [ ! -s "$1" ] || [ -z "$(tail -c 1 "$1")" ] || return 1
  ! grep -aqE '.[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$1"
}

# The server's log has no time stamps; entries run together make long lines.
server_lines_end() {
  [ ! -s "$1" ] || [ -z "$(tail -c 1 "$1")" ] || return 1
  ! grep -aqE '^.{300}' "$1"
}

# Neither group nor others may read the file.
owner_only() { [ $(($(stat -c '0%a' "$1") & 044)) -eq 0 ]; }

scenario_flood() {
  start_office
  # A change of the network's settings passes its password through pc1's service.
  check "pc1 changes a setting of $NETWORK" lumo_ctl 1 set "$NETWORK" --approval on
  local server_log="$NETNS_TMP/server/lumoSvr.log" pc1_log="$NETNS_TMP/pc1/lumo.log"
  local server_console="$NETNS_TMP/server/console.log" pc1_console="$NETNS_TMP/pc1/console.log"
  local -A before
  local log
  for log in "$server_log" "$pc1_log" "$server_console" "$pc1_console"; do before[$log]=$(file_size "$log"); done
  check "the attacker sends $FLOOD_COUNT bad datagrams to the server" \
    attacker flood "$SERVER_IP" "$LUMO_SERVER_PORT" "$FLOOD_COUNT" "$FLOOD_RATE" "$VIP1" "$VIP2"
  check "the attacker sends $FLOOD_COUNT bad datagrams to pc1" \
    attacker flood "$PC1_IP" 10101 "$FLOOD_COUNT" "$FLOOD_RATE" "$VIP1" "$VIP2"
  # Counted lines come out once a second.
  sleep 3
  for log in "$server_log" "$pc1_log" "$server_console" "$pc1_console"; do
    echo "  $(basename "$(dirname "$log")")/$(basename "$log"): +$(($(file_size "$log") - ${before[$log]})) bytes"
  done
  check "lumoSvr.log grew by at most $LOG_GROWTH_LIMIT bytes" \
    test $(($(file_size "$server_log") - ${before[$server_log]})) -le "$LOG_GROWTH_LIMIT"
  check "pc1's lumo.log grew by at most $LOG_GROWTH_LIMIT bytes" \
    test $(($(file_size "$pc1_log") - ${before[$pc1_log]})) -le "$LOG_GROWTH_LIMIT"
  check "every entry of pc1's lumo.log ends its line" entries_end_lines "$pc1_log"
  check "every line of lumoSvr.log ends" server_lines_end "$server_log"
  check "the server still runs" kill -0 "$LUMO_SERVER_PID"
  check "pc1's service still runs" kill -0 "${LUMO_PC_PID[1]}"
  check "pc1 is still registered" netns_wait_for 10 lumo_connected 1
  check "pc1 still reaches pc2" netns_exec pc1 "$LUMO_PROBE" ping "$VIP2" 10000
  check "lumoSvr.log is readable by its owner only" owner_only "$server_log"
  check "pc1's lumo.log is readable by its owner only" owner_only "$pc1_log"
  check "pc2's lumo.log is readable by its owner only" owner_only "$NETNS_TMP/pc2/lumo.log"
  local logs=("$server_log" "$NETNS_TMP"/pc*/lumo.log "$server_console" "$NETNS_TMP"/pc*/console.log)
  check_fails "no log holds the network password" grep -aqF "$PASSWORD" "${logs[@]}"
}

source "$(dirname "$0")/attack_local.sh"

"scenario_$scenario"
check "no program and no lumoctl run reported a race, leak or memory error" lumo_sanitizer_check
lumo_finish
