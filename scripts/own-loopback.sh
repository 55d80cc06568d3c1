#!/usr/bin/env bash
# Runs a command on a loopback of its own.
#
#   own-loopback.sh --can                  exits 0 when this user may make a network namespace here
#   own-loopback.sh [--temp] COMMAND ARG…  runs the command, with --temp in a temporary folder
#                                          (TMPDIR) of its own that goes once it ends
#
# The program listens on a fixed port, 59269, which lies inside the kernel's range of
# automatically picked ports: a peer bound to "any port", or any connection, may be given it, and
# another program on the machine may hold it. In a network namespace of its own (`unshare -n`,
# loopback only) the command has a loopback nobody else uses, with the port kept out of the
# automatic picks there, so commands that each start the program can run side by side; nested
# namespaces are fine (the test run gets one, and each test that starts the program one inside
# it). Where no namespace can be made the command runs as it is and the port must stay free: the
# tests that start the program then take turns (tests/port_turns).
set -euo pipefail

can() { unshare -n sh -c 'ip link set lo up' 2>/dev/null; }

if [ "${1-}" = --can ]; then
  can
  exit
fi
temp=
if [ "${1-}" = --temp ]; then
  temp=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 --can | [--temp] COMMAND [ARG...]" >&2; exit 2; }

run() {
  if can; then
    unshare -n sh -c 'ip link set lo up &&
      { sysctl -qw net.ipv4.ip_local_reserved_ports=59269 2>/dev/null ||
        echo "own-loopback: could not keep port 59269 out of automatic picks" >&2; } &&
      exec "$@"' own-loopback "$@"
  else
    echo "own-loopback: no network namespace of its own; port 59269 must stay free" >&2
    "$@"
  fi
}

if [ -z "$temp" ]; then
  run "$@"
  exit
fi
# The folder is kept apart from every other command's: what the command or the program it starts
# leaves in its temporary folder, or clears there, is its own. Services that drop their
# privileges (Dovecot) pass through it.
dir=$(mktemp -d "${TMPDIR:-/tmp}/kez-run-XXXXXX")
chmod 0711 "$dir"
rc=0
TMPDIR=$dir run "$@" || rc=$?
rm -rf "$dir"
exit "$rc"
