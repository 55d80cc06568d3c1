#!/usr/bin/env bash
# Runs CTest in the build folder given first, with the rest of the arguments.
#
# The tests that start the program share its fixed port, 59269, which lies inside the kernel's
# range of automatically picked ports: a test peer bound to "any port", or any connection of the
# run, can be given it, and another program on the machine may hold it. Where this user may make
# a network namespace, the run gets one of its own: its loopback belongs to this run alone, and
# the port is kept out of the kernel's automatic picks there. Elsewhere the tests run as they are.
set -euo pipefail
build="$1"
shift
cd "$build"

if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up &&
    { sysctl -qw net.ipv4.ip_local_reserved_ports=59269 2>/dev/null ||
      echo "run-tests: could not keep port 59269 out of automatic picks" >&2; } &&
    exec ctest "$@"' run-tests "$@"
fi
echo "run-tests: no network namespace of its own for this run; port 59269 must stay free" >&2
exec ctest "$@"
