# The scenarios of attack_test.sh that act on one machine: a local user at
# pc1's control channel, names the settings cannot hold, and the server's
# disk running full. Sourced by attack_test.sh, whose helpers they use.

# ---- 5: the control channel and the settings, seen by others ----------------------

# as_nobody <command...>: inside pc1, as the user nobody without any group.
as_nobody() {
  netns_exec pc1 setpriv --reuid nobody --regid "$(id -g nobody)" --clear-groups "$@"
}

# pc1's service runs and is registered.
pc1_serves() { kill -0 "${LUMO_PC_PID[1]}" 2>/dev/null && lumo_connected 1; }

# A service that a check above has stopped is started again, so that the
# next check meets a running one.
revive_pc1() {
  pc1_serves && return 0
  echo "  (pc1's service is started again for the checks that follow)"
  netns_stop "${LUMO_PC_PID[1]}" 5
  lumo_start_pc 1
  netns_wait_for 30 lumo_connected 1 || true
}

scenario_local() {
  start_office
  # nobody runs its own copy of the probe, from a directory it may enter;
  # everything else under the run's directory keeps its own modes.
  chmod 0711 "$NETNS_TMP"
  mkdir -m 0755 "$NETNS_TMP/bin"
  install -m 0755 "$LUMO_PROBE" "$NETNS_TMP/bin/netns_probe"
  local probe="$NETNS_TMP/bin/netns_probe" out="$NETNS_TMP/hello"

  check "root gets a StateReport from pc1's service that lists $NETWORK" \
    bash -c "ip netns exec '$(netns_name pc1)' '$probe' shell-hello 127.0.0.1 10101 5000 | grep -q '^network $NETWORK '"
  as_nobody "$probe" shell-hello 127.0.0.1 10101 4000 >"$out" 2>&1 || true
  echo "  nobody's ShellHello: $(head -n 2 "$out" | tr '\n' ' ')"
  check "nobody gets no StateReport (and so no password) from pc1's service" test ! -s "$out"
  install -m 0755 "$LUMO_CTL" "$NETNS_TMP/bin/lumoctl"
  as_nobody env LUMO_ROOT="$NETNS_TMP/nobody" "$NETNS_TMP/bin/lumoctl" --timeout 1000 status >"$out" 2>&1 || true
  echo "  nobody's lumoctl status: $(head -n 1 "$out")"
  check "lumoctl tells nobody who the service answers" grep -q "only root and members of the group lumo" "$out"
  as_nobody "$probe" shell-stop 127.0.0.1 10101 >/dev/null 2>&1 || true
  sleep 3
  check "pc1's service runs on after nobody's StopService" pc1_serves
  revive_pc1

  attacker shell-hello "$PC1_IP" 10101 4000 >"$out" 2>&1 || true
  echo "  the attacker's ShellHello to $PC1_IP: $(head -n 2 "$out" | tr '\n' ' ')"
  check "the attacker gets no StateReport from pc1's port" test ! -s "$out"
  attacker shell-stop "$PC1_IP" 10101 >/dev/null 2>&1 || true
  sleep 3
  check "pc1's service runs on after the attacker's StopService" pc1_serves
  revive_pc1
  check "root is still answered after all that" \
    bash -c "ip netns exec '$(netns_name pc1)' '$probe' shell-hello 127.0.0.1 10101 5000 | grep -q '^network $NETWORK '"

  local store="$NETNS_TMP/pc1/etc/lumo" readable
  readable=$(find "$store" -perm -o=r -type f 2>/dev/null)
  echo "  settings files: $(find "$store" -type f -printf '%m %P, ' 2>/dev/null)"
  check "no settings file of pc1 is readable by others" test -z "$readable"
  check "the settings store exists (so the check above saw files)" test -n "$(find "$store" -type f 2>/dev/null)"
  local values
  values=$(find "$store" -type f -name values | head -n 1)
  check_fails "nobody cannot read pc1's settings" as_nobody cat "$values"
}

# ---- 6: names and passwords that the stored settings cannot hold ---------------------

# The names of pc1's networks, sorted, one line.
pc1_networks() { lumo_status 1 | grep -o '{"name":"[^"]*"' | sed 's/.*:"//; s/"$//' | sort | tr '\n' ' '; }

# The networks of pc1's StateReport with the lengths of their passwords.
pc1_passwords() {
  netns_exec pc1 "$LUMO_PROBE" shell-hello 127.0.0.1 10101 5000 | grep '^network ' | sort | tr '\n' ' '
}

# refused_by_lumoctl <name> <password>: lumoctl refuses with a message about the colon.
refused_by_lumoctl() {
  local out="$NETNS_TMP/create.out" status=0
  lumo_ctl 1 create "$1" "$2" --wait 5000 >"$out" 2>&1 || status=$?
  echo "  lumoctl create $1 $2: exit $status: $(head -n 1 "$out")"
  [ "$status" -eq 1 ] || [ "$status" -eq 3 ] || return 1
  grep -qE "colon|':'|\":\"" "$out"
}

# not_taken_by_service <name> <password>: the same sent as a shell sends it,
# straight to pc1's service, does not become a network.
not_taken_by_service() {
  local out
  out=$(netns_exec pc1 "$LUMO_PROBE" shell-create 127.0.0.1 10101 "$1" "$2" 8000 2>&1 || true)
  echo "  a shell's CreateNetwork $1 $2 to pc1's service: $out"
  [ -n "$out" ] && [ "$out" != listed ]
}

scenario_names() {
  start_office
  check "pc1 creates a second network" lumo_ctl 1 create goodnet secret22
  check "lumoctl refuses the network name colon:net" refused_by_lumoctl colon:net secret11
  check "lumoctl refuses the password pass:word" refused_by_lumoctl pwnet pass:word
  check "pc1's service refuses the network name svc:net" not_taken_by_service svc:net secret11
  check "pc1's service refuses the password pass:word" not_taken_by_service pwnet2 pass:word
  local before after passwords
  before=$(pc1_networks)
  passwords=$(pc1_passwords)
  echo "  pc1's networks before the restart: $before"
  echo "  as its StateReport has them: $passwords"
  check "pc1 has exactly $NETWORK and goodnet" test "$before" = "goodnet $NETWORK "

  lumo_stop_checked 1
  lumo_start_pc 1
  check "pc1 registers again after the restart" netns_wait_for 30 lumo_connected 1
  netns_wait_for 15 lumo_member 1 goodnet || true
  after=$(pc1_networks)
  echo "  pc1's networks after the restart: $after"
  check "the restart keeps every network pc1 had" test "$after" = "$before"
  echo "  as its StateReport has them: $(pc1_passwords)"
  check "the restart keeps the length of every network's password" test "$(pc1_passwords)" = "$passwords"
  check "pc1 pings pc2 after the restart (the password of $NETWORK survived)" \
    netns_exec pc1 "$LUMO_PROBE" ping "$VIP2" 20000
  check "the server holds no network with a colon in its name" \
    test "$(sql "$SERVER_DB" "SELECT count(*) FROM networks WHERE name LIKE '%:%'")" = 0
}

# ---- 7: the server's data on a full disk ----------------------------------------------

DISK_HOLDER=""
DISK_DIR=""

on_disk() { nsenter -t "$DISK_HOLDER" -m "$@"; }

# The server with its data on the small disk.
start_server_on_disk() {
  lumo_next_log server
  netns_spawn server "$LUMO_LOG" nsenter -t "$DISK_HOLDER" -m \
    env LUMO_DATA_DIR="$DISK_DIR" "$LUMO_SERVER" "-$LUMO_SERVER_PORT"
  LUMO_SERVER_PID=$NETNS_LAST_PID
}

disk_sql() { on_disk sqlite3 -batch -noheader "$DISK_DIR/lumoSvr.db" "$1"; }

scenario_disk() {
  DISK_DIR="$NETNS_TMP/server-disk"
  mkdir -p "$DISK_DIR"
  # A small tmpfs in a mount namespace of its own, held by a process that
  # outlives the server: nothing shows in the host's mounts, and the files
  # stay between the server's runs. The cleanup ends the holder, and the
  # tmpfs goes with its namespace.
  netns_spawn server "$NETNS_TMP/disk-holder.log" unshare -m --propagation private \
    sh -c 'mount -t tmpfs -o size=8m,mode=0755 lumo-disk "$1" && echo mounted && exec sleep 600' sh "$DISK_DIR"
  DISK_HOLDER=$NETNS_LAST_PID
  check "the server's disk is mounted in its own namespace" \
    netns_wait_for 5 grep -q mounted "$NETNS_TMP/disk-holder.log"
  check "the host does not see it" bash -c "! grep -qF ' $DISK_DIR ' /proc/self/mountinfo"
  lumo_go_on

  start_server_on_disk
  lumo_install_pc 1
  lumo_start_pc 1
  lumo_install_pc 2
  lumo_start_pc 2
  check "pc1 registers" netns_wait_for 20 lumo_connected 1
  check "pc2 registers" netns_wait_for 20 lumo_connected 2
  check "pc1 creates network $NETWORK" lumo_ctl 1 create "$NETWORK" "$PASSWORD"
  check "pc2 joins it" lumo_ctl 2 join "$NETWORK" "$PASSWORD"
  lumo_go_on
  local vip1 vip2
  vip1=$(lumo_vip 1)
  vip2=$(lumo_vip 2)

  # Full to the last page.
  on_disk sh -c 'dd if=/dev/zero of="$1/fill.1" bs=64k; dd if=/dev/zero of="$1/fill.2" bs=4k' sh "$DISK_DIR" \
    >/dev/null 2>&1 || true
  echo "  the server's disk: $(on_disk df -k --output=used,avail "$DISK_DIR" | tail -n 1) (KiB used, free)"
  sleep 3

  local created=0 vip3=""
  lumo_ctl 1 create later secret33 --wait 8000 || created=$?
  echo "  lumoctl create later on the full disk: exit $created"
  topo_lan_host pc3 198.18.0.4
  lumo_install_pc 3
  lumo_start_pc 3
  if netns_wait_for 20 lumo_connected 3; then vip3=$(lumo_vip 3); fi
  echo "  pc3 on the full disk: address '${vip3:-none}'"
  check "the server serves on with a full disk (pc1 stays registered)" netns_wait_for 10 lumo_connected 1
  check "the server serves on with a full disk (pc2 stays registered)" netns_wait_for 10 lumo_connected 2

  lumo_kill server
  on_disk rm -f "$DISK_DIR/fill.1" "$DISK_DIR/fill.2"
  echo "  killed the server and made room on its disk"
  # What the server stored, as its next start finds it.
  check "the database keeps pc1's address $vip1" test "$(disk_sql "SELECT count(*) FROM peers WHERE ip='$vip1'")" -ge 1
  check "the database keeps pc2's address $vip2" test "$(disk_sql "SELECT count(*) FROM peers WHERE ip='$vip2'")" -ge 1
  check "the database keeps network $NETWORK" test "$(disk_sql "SELECT count(*) FROM networks WHERE name='$NETWORK'")" = 1
  if [ "$created" -eq 0 ]; then
    check "network later, answered as created, is in the database" \
      test "$(disk_sql "SELECT count(*) FROM networks WHERE name='later'")" = 1
  else
    check "the create on the full disk was answered with a refusal (lumoctl exit 3), not success" test "$created" -eq 3
  fi
  if [ -n "$vip3" ]; then
    check "pc3's address $vip3, given on the full disk, is in the database" \
      test "$(disk_sql "SELECT count(*) FROM peers WHERE ip='$vip3'")" -ge 1
  fi

  start_server_on_disk
  check "pc1 registers again with the server restarted" netns_wait_for 30 lumo_connected 1
  check "pc2 registers again" netns_wait_for 20 lumo_connected 2
  check "pc1 keeps its address $vip1" test "$(lumo_vip 1)" = "$vip1"
  check "pc2 keeps its address $vip2" test "$(lumo_vip 2)" = "$vip2"
  check "pc1 is in $NETWORK again" netns_wait_for 10 lumo_member 1 "$NETWORK"
  if [ "$created" -eq 0 ]; then check "pc1 is in network later again" netns_wait_for 10 lumo_member 1 later; fi
  check "pc3 registers" netns_wait_for 30 lumo_connected 3
  if [ -n "$vip3" ]; then check "pc3 keeps its address $vip3" test "$(lumo_vip 3)" = "$vip3"; fi
  check "pc1 pings pc2's virtual address" netns_exec pc1 "$LUMO_PROBE" ping "$vip2" 20000
}
