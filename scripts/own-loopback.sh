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
#
# The command runs in a process group of its own. SIGTERM, SIGHUP or SIGINT to this script (a
# stop of the test run, a closed terminal, Ctrl-C) goes on to that whole group as SIGTERM; what is
# left of it after STOP_GRACE seconds (30 by default) is killed. The temporary folder goes on
# every way out but SIGKILL; a folder made inside another run of this script's folder (the test
# run is given one) goes with that one even then, as after a CTest time-out. So do the commands a
# run killed with SIGKILL leaves running: a run inside another's folder writes its command's group
# in that folder (KEZ_RUN_GROUPS), and the outer run, as it ends, ends every such group that still
# holds a process of its folder (SIGTERM, then SIGKILL after STOP_GRACE).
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

dir=
group=
# Where the run whose folder this one lies in keeps the groups started inside it.
outer_groups=${KEZ_RUN_GROUPS-}
unset KEZ_RUN_GROUPS

# Whether process group $1 holds a process started inside this run's folder (its TMPDIR there): a
# group id whose processes all ended may name someone else's group since.
inside() {
  local stat pgrp p entry
  kill -0 -- "-$1" 2>/dev/null || return 1
  for p in /proc/[0-9]*; do
    { read -r stat <"$p/stat"; } 2>/dev/null || continue
    stat=${stat##*) }
    read -r _ _ pgrp _ <<<"$stat"
    [ "$pgrp" = "$1" ] || continue
    while IFS= read -r -d '' entry; do
      case "$entry" in "TMPDIR=$dir" | "TMPDIR=$dir/"*) return 0 ;; esac
    done 2>/dev/null <"$p/environ" || true
  done
  return 1
}

# Ends the groups of the runs inside this one's folder that are still there (their own run was
# killed with SIGKILL: a CTest time-out), then the folder goes.
clean_up() {
  [ -n "$dir" ] || return 0
  local g left=() deadline
  for g in $(cat "$dir"/.groups "$dir"/*/.groups 2>/dev/null | sort -u); do
    if inside "$g"; then
      left+=("$g")
      kill -TERM -- "-$g" 2>/dev/null || true
    fi
  done
  deadline=$((SECONDS + ${STOP_GRACE:-30}))
  for g in "${left[@]}"; do
    while kill -0 -- "-$g" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
    kill -KILL -- "-$g" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap clean_up EXIT

# Ends the command's group: SIGTERM, a grace to stop cleanly (a test stops the servers and the
# program it started), then SIGKILL to what is left; the exit trap removes the folder.
stop() {
  trap '' INT TERM HUP
  if [ -n "$group" ]; then
    kill -TERM -- "-$group" 2>/dev/null || true
    local deadline=$((SECONDS + ${STOP_GRACE:-30}))
    while kill -0 -- "-$group" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  exit $((128 + $1))
}
trap 'stop 1' HUP
trap 'stop 2' INT
trap 'stop 15' TERM

if [ -n "$temp" ]; then
  # The folder is kept apart from every other command's: what the command or the program it
  # starts leaves in its temporary folder, or clears there, is its own. Services that drop their
  # privileges (Dovecot) pass through it.
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kez-run-XXXXXX")
  chmod 0711 "$dir"
  export TMPDIR=$dir
  export KEZ_RUN_GROUPS=$dir/.groups
fi
# Job control gives the command its own process group; its standard input stays this script's.
set -m
run "$@" <&0 &
group=$!
set +m
if [ -n "$outer_groups" ] && [ -d "$(dirname "$outer_groups")" ]; then
  echo "$group" >>"$outer_groups" || true
fi
rc=0
wait "$group" || rc=$?
group=
exit "$rc"
