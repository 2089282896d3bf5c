#!/usr/bin/env bash
# Runs the TapAdapter test program (tests/platform/tap_test.cpp) inside a
# namespace of its own: it creates its TAP interfaces and 10.x addresses
# there, and checks frames both ways against real sockets.
#
#   [ tap ]  lo, lumoN (TAP, 10.0.0.5/8), neighbour 10.0.0.7
#
# Needs root, ip netns and /dev/net/tun; LUMO_TAP_TEST names the program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
netns_require tun
: "${LUMO_TAP_TEST:?LUMO_TAP_TEST must name the tap_test program}"
netns_init
netns_add tap

# The program skips unless LUMO_TEST_NETNS names the namespace it runs in.
LUMO_TEST_NETNS=$(netns_name tap) netns_exec tap "$LUMO_TAP_TEST" --gtest_brief=1
