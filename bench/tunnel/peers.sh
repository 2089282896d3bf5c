# The other VPNs that the tunnel benchmark measures beside lumo, sourced by
# run.sh after lib.sh and a topology. Each start_<system> <path> brings the
# system up between pc1 and pc2 (path "lan": directly over the segment;
# path "relay": through a hub in the "server" namespace, which sits on the
# Internet segment while direct UDP between the PCs' NATs is dropped) and
# registers it with sys_register (run.sh).
#
# Virtual subnets, more specific than lumo's 10.0.0.0/8 so that all systems
# can run side by side in the same namespaces:
#   tinc 10.71.0.0/24, wireguard-go 10.72.0.0/24, OpenVPN 10.73.0.0/24
# pc1 is .2 and pc2 is .3 in each; a hub has no address (tinc, OpenVPN:
# layer 2) or .1 (wireguard-go: it routes).

TINC_NET=10.71.0
WG_NET=10.72.0
OVPN_NET=10.73.0

# The underlay address that a PC's tunnel is reached at, for the LAN path.
pc_ip() { if [ "$1" = 1 ]; then echo "$PC1_IP"; else echo "$PC2_IP"; fi; }

# --- tinc 1.0, Mode = switch (a layer-2 VPN like ours), default cipher ---

# tinc_node <dir> <name> <address or ""> <tinc-up body> [tinc.conf lines...]
tinc_node() {
  local dir=$1 name=$2 address=$3 up=$4
  shift 4
  mkdir -p "$dir/hosts"
  {
    echo "Name = $name"
    echo "Mode = switch"
    echo "DeviceType = tap"
    echo "Interface = tinc0"
    echo "AddressFamily = ipv4"
    echo "Port = 655"
    local line
    for line in "$@"; do echo "$line"; done
  } >"$dir/tinc.conf"
  {
    [ -n "$address" ] && echo "Address = $address"
    echo "Port = 655"
  } >"$dir/hosts/$name"
  printf '#!/bin/sh\nip link set "$INTERFACE" up\n%s\n' "$up" >"$dir/tinc-up"
  chmod +x "$dir/tinc-up"
  tincd -c "$dir" -K2048 </dev/null >/dev/null 2>&1
}

# tinc_pmtu_known <log> <pid> <node>: tincd <pid> has found the path MTU to
# <node>, its next hop over UDP. Until then tinc 1.0 sends every packet
# longer than the known minimum (0 at first) through its TCP meta connection;
# measuring before would measure that fallback. SIGUSR2 makes tincd write
# its node list to the log.
tinc_pmtu_known() {
  local log=$1 pid=$2 node=$3
  kill -USR2 "$pid" 2>/dev/null || return 1
  sleep 0.2
  grep -E "^ $node at " "$log" | tail -n 1 | grep -qE "\(min [1-9][0-9]* max"
}

# The cipher and digest that tinc chose, from the same dump (OpenSSL NIDs).
tinc_cipher_note() {
  local line
  line=$(grep -E "^ $2 at .* cipher [1-9]" "$1" | tail -n 1)
  case "$line" in
    *"cipher 427 digest 672 maclength 4"*) echo "AES-256-CBC, HMAC-SHA256 cut to 4 bytes" ;;
    *"cipher 91 digest 64 maclength 4"*) echo "Blowfish-CBC, HMAC-SHA1 cut to 4 bytes" ;;
    *) echo "$(echo "$line" | grep -oE 'cipher [0-9]+ digest [0-9]+ maclength [0-9]+') (OpenSSL NIDs)" ;;
  esac
}

start_tinc() {
  local path=$1 base="$NETNS_TMP/tinc" n
  rm -rf "$base"
  if [ "$path" = lan ]; then
    tinc_node "$base/pc1" pc1 "$PC1_IP" "ip addr add $TINC_NET.2/24 dev \"\$INTERFACE\"" "ConnectTo = pc2"
    tinc_node "$base/pc2" pc2 "$PC2_IP" "ip addr add $TINC_NET.3/24 dev \"\$INTERFACE\""
    cp "$base/pc1/hosts/pc1" "$base/pc2/hosts/"
    cp "$base/pc2/hosts/pc2" "$base/pc1/hosts/"
  else
    # The PCs reach only the hub (their NATs drop unsolicited packets), and
    # IndirectData tells every node to send to them through the node it has
    # a meta connection with, the hub, which switches the frames on.
    tinc_node "$base/hub" hub "$SERVER_IP" ":"
    tinc_node "$base/pc1" pc1 "" "ip addr add $TINC_NET.2/24 dev \"\$INTERFACE\"" \
      "ConnectTo = hub" "IndirectData = yes"
    tinc_node "$base/pc2" pc2 "" "ip addr add $TINC_NET.3/24 dev \"\$INTERFACE\"" \
      "ConnectTo = hub" "IndirectData = yes"
    for n in pc1 pc2; do
      cp "$base/$n/hosts/$n" "$base/hub/hosts/"
      cp "$base/hub/hosts/hub" "$base/$n/hosts/"
    done
    netns_spawn server "$base/hub.log" tincd -c "$base/hub" -D --pidfile="$base/hub/pid"
    TINC_HUB_PID=$NETNS_LAST_PID
  fi
  netns_spawn pc2 "$base/pc2.log" tincd -c "$base/pc2" -D --pidfile="$base/pc2/pid"
  local pid2=$NETNS_LAST_PID
  netns_spawn pc1 "$base/pc1.log" tincd -c "$base/pc1" -D --pidfile="$base/pc1/pid"
  local pid1=$NETNS_LAST_PID
  local relay="" hop1=pc2 hop2=pc1
  if [ "$path" = relay ]; then
    relay=$TINC_HUB_PID
    hop1=hub
    hop2=hub
  fi
  # Traffic makes tinc exchange keys and probe the path MTU.
  netns_wait_for 30 netns_exec pc1 ping -c 1 -W 1 "$TINC_NET.3" || return 1
  netns_spawn pc1 /dev/null ping -c 300 -i 0.1 -W 1 "$TINC_NET.3"
  local pinger=$NETNS_LAST_PID
  netns_wait_for 60 tinc_pmtu_known "$base/pc1.log" "$pid1" "$hop1" &&
    netns_wait_for 60 tinc_pmtu_known "$base/pc2.log" "$pid2" "$hop2" &&
    { [ "$path" = lan ] || { netns_wait_for 60 tinc_pmtu_known "$base/hub.log" "$relay" pc1 &&
      netns_wait_for 60 tinc_pmtu_known "$base/hub.log" "$relay" pc2; }; } || {
    echo "tinc did not find the path MTU over UDP" >&2
    netns_stop "$pinger" 1
    return 1
  }
  netns_stop "$pinger" 1
  sys_register tinc "$TINC_NET.2" "$TINC_NET.3" "$pid1 $pid2" "$relay" "tinc 1.0 switch mode" \
    "Mode = switch, default cipher: $(tinc_cipher_note "$base/pc1.log" "$hop1"); measured once the path MTU to the next hop was known (before that, tinc 1.0 sends large packets over its TCP meta connection); $( [ "$path" = relay ] && echo "PCs ConnectTo the hub, IndirectData = yes so that packets go through the hub over UDP" || echo "pc1 ConnectTo pc2" )"
}

# --- wireguard-go (userspace WireGuard), keys and settings from wg(8) ---

# The UAPI socket of wireguard-go lives in /var/run/wireguard/<interface>.sock,
# a directory that all namespaces share: the interface names carry the run's
# pid so that they never meet another run's.
wg_if() { echo "wgb$$-$1"; }

# wg_node <ns> <ifname> <address/len or ""> <dir>: starts wireguard-go with a
# fresh key; WG_PID is its pid, the public key is in <dir>/<ifname>.pub.
wg_node() {
  local ns=$1 ifname=$2 address=$3 dir=$4
  netns_spawn "$ns" "$dir/$ifname.log" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    LOG_LEVEL=error wireguard-go -f "$ifname"
  WG_PID=$NETNS_LAST_PID
  WG_SOCKETS+=("/var/run/wireguard/$ifname.sock")
  netns_wait_for 10 test -S "/var/run/wireguard/$ifname.sock" || {
    echo "wireguard-go did not start in $ns" >&2
    cat "$dir/$ifname.log" >&2
    return 1
  }
  (umask 077 && wg genkey >"$dir/$ifname.key")
  wg pubkey <"$dir/$ifname.key" >"$dir/$ifname.pub"
  netns_exec "$ns" wg set "$ifname" private-key "$dir/$ifname.key" listen-port 51820
  [ -n "$address" ] && netns_exec "$ns" ip addr add "$address" dev "$ifname"
  netns_exec "$ns" ip link set "$ifname" up
}

WG_SOCKETS=()

start_wg() {
  local path=$1 dir="$NETNS_TMP/wg" if1 if2 ifh pid1 pid2 relay=""
  rm -rf "$dir"
  mkdir -p "$dir"
  if1=$(wg_if 1)
  if2=$(wg_if 2)
  wg_node pc1 "$if1" "$WG_NET.2/24" "$dir"
  pid1=$WG_PID
  wg_node pc2 "$if2" "$WG_NET.3/24" "$dir"
  pid2=$WG_PID
  if [ "$path" = lan ]; then
    netns_exec pc1 wg set "$if1" peer "$(cat "$dir/$if2.pub")" allowed-ips "$WG_NET.3/32" \
      endpoint "$PC2_IP:51820"
    netns_exec pc2 wg set "$if2" peer "$(cat "$dir/$if1.pub")" allowed-ips "$WG_NET.2/32" \
      endpoint "$PC1_IP:51820"
  else
    # The hub routes between its two peers (forwarding on in its namespace);
    # the PCs send everything of the subnet to it and keep their NAT
    # mappings open with a keepalive.
    ifh=$(wg_if h)
    netns_exec server sysctl -qw net.ipv4.ip_forward=1
    wg_node server "$ifh" "$WG_NET.1/24" "$dir"
    relay=$WG_PID
    netns_exec server wg set "$ifh" peer "$(cat "$dir/$if1.pub")" allowed-ips "$WG_NET.2/32" \
      peer "$(cat "$dir/$if2.pub")" allowed-ips "$WG_NET.3/32"
    local n ifn
    for n in 1 2; do
      ifn=$(wg_if $n)
      netns_exec "pc$n" wg set "$ifn" peer "$(cat "$dir/$ifh.pub")" allowed-ips "$WG_NET.0/24" \
        endpoint "$SERVER_IP:51820" persistent-keepalive 1
    done
  fi
  sys_register wg "$WG_NET.2" "$WG_NET.3" "$pid1 $pid2" "$relay" "wireguard-go" \
    "wg-tools keys, default MTU; $( [ "$path" = relay ] && echo "hub routes between its peers, PCs keepalive 1 s" || echo "direct peers" )"
}

# Removes the UAPI sockets that a killed wireguard-go may leave behind.
wg_cleanup() {
  local s
  for s in "${WG_SOCKETS[@]}"; do rm -f "$s"; done
}

# --- OpenVPN 2.6, TAP, static key, AES-128-CBC ---

# ovpn_node <ns> <dev> <key> <lport> <log> [options...]; OVPN_PID is its pid.
ovpn_node() {
  local ns=$1 dev=$2 key=$3 lport=$4 log=$5
  shift 5
  netns_spawn "$ns" "$log" openvpn --dev "$dev" --dev-type tap --secret "$key" \
    --cipher AES-128-CBC --lport "$lport" --ping 2 --verb 3 "$@"
  OVPN_PID=$NETNS_LAST_PID
}

start_ovpn() {
  local path=$1 dir="$NETNS_TMP/ovpn" pid1 pid2 relay=""
  rm -rf "$dir"
  mkdir -p "$dir"
  openvpn --genkey secret "$dir/static.key" >/dev/null 2>&1
  if [ "$path" = lan ]; then
    ovpn_node pc1 ovpn0 "$dir/static.key" 1194 "$dir/pc1.log" --local "$PC1_IP" \
      --remote "$PC2_IP" 1194 --ifconfig "$OVPN_NET.2" 255.255.255.0
    pid1=$OVPN_PID
    ovpn_node pc2 ovpn0 "$dir/static.key" 1194 "$dir/pc2.log" --local "$PC2_IP" \
      --remote "$PC1_IP" 1194 --ifconfig "$OVPN_NET.3" 255.255.255.0
    pid2=$OVPN_PID
  else
    # Static-key OpenVPN is point to point: the hub runs one tunnel per PC
    # (no --remote: it answers whoever proves the key) and bridges the two
    # TAP devices, a layer-2 relay like tinc's hub.
    local hub1 hub2
    ovpn_node server ovpn1 "$dir/static.key" 1194 "$dir/hub1.log" --local "$SERVER_IP"
    hub1=$OVPN_PID
    ovpn_node server ovpn2 "$dir/static.key" 1195 "$dir/hub2.log" --local "$SERVER_IP"
    hub2=$OVPN_PID
    relay="$hub1 $hub2"
    netns_wait_for 10 netns_exec server ip link show ovpn1 || return 1
    netns_wait_for 10 netns_exec server ip link show ovpn2 || return 1
    netns_exec server ip link add brovpn type bridge
    netns_exec server ip link set ovpn1 master brovpn
    netns_exec server ip link set ovpn2 master brovpn
    netns_exec server ip link set ovpn1 up
    netns_exec server ip link set ovpn2 up
    netns_exec server ip link set brovpn up
    ovpn_node pc1 ovpn0 "$dir/static.key" 1194 "$dir/pc1.log" --remote "$SERVER_IP" 1194 \
      --ifconfig "$OVPN_NET.2" 255.255.255.0
    pid1=$OVPN_PID
    ovpn_node pc2 ovpn0 "$dir/static.key" 1194 "$dir/pc2.log" --remote "$SERVER_IP" 1195 \
      --ifconfig "$OVPN_NET.3" 255.255.255.0
    pid2=$OVPN_PID
  fi
  sys_register ovpn "$OVPN_NET.2" "$OVPN_NET.3" "$pid1 $pid2" "$relay" "OpenVPN TAP" \
    "--dev-type tap --secret static.key --cipher AES-128-CBC (HMAC SHA1), default MTU; $( [ "$path" = relay ] && echo "hub: one tunnel per PC, TAPs bridged" || echo "point to point" )"
}
