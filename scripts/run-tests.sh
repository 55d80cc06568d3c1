#!/usr/bin/env bash
# Runs CTest in the build folder given first, with the rest of the arguments.
#
# The whole run gets a loopback of its own where this user may make one (scripts/own-loopback.sh),
# so no program of the machine holds the program's port 59269 and no connection of the run takes
# it; inside it each test that starts the program gets its own again and those tests run side by
# side. Elsewhere they take turns on the machine's loopback and the port must stay free.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
build="$1"
shift
cd "$build"
exec "$here/own-loopback.sh" --temp ctest "$@"
