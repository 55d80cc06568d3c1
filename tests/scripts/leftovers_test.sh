#!/usr/bin/env bash
# What the test machinery leaves behind: scripts/own-loopback.sh passes its command's exit code on,
# ends the command's whole process group on SIGTERM, SIGHUP and SIGINT (a command that ignores
# SIGTERM after the grace), and removes its temporary folder on every way out; a run killed with
# SIGKILL inside another leaves neither its folder nor its command behind once the outer run ends;
# the fake peers remove their test CA (its key) when they are stopped by a signal.
#
#   leftovers_test.sh SOURCE_DIR FAKE_PEERS_BINARY
set -uo pipefail
src=$1
peers=$2
own="$src/scripts/own-loopback.sh"
base=$(mktemp -d "${TMPDIR:-/tmp}/kez-leftovers-XXXXXX")
trap 'rm -rf "$base"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Waits up to $2 seconds for the command $1 to succeed.
within() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Exit code, and the folder given as TMPDIR goes.
TMPDIR=$base "$own" --temp sh -c 'echo "$TMPDIR" > "$TMPDIR/../seen"; touch "$TMPDIR/left"; exit 7'
rc=$?
[ "$rc" = 7 ] || fail "the command's exit code 7 came back as $rc"
seen=$(cat "$base/seen" 2>/dev/null)
case "$seen" in "$base"/kez-run-*) ;; *) fail "the command's TMPDIR was '$seen'" ;; esac
[ ! -e "$seen" ] || fail "the temporary folder $seen was left"

# A signal to the script: the command and what it started end, the folder goes.
# signal, command, exit code of the script
cases=(
  "TERM|trap 'exit 0' TERM; sleep 300 & echo \$! > \"\$TMPDIR/../child\"; wait|143"
  "HUP|sleep 300 & echo \$! > \"\$TMPDIR/../child\"; wait|129"
  "INT|sleep 300 & echo \$! > \"\$TMPDIR/../child\"; wait|130"
  "TERM|trap '' TERM; sleep 300 & echo \$! > \"\$TMPDIR/../child\"; wait|143"
)
for c in "${cases[@]}"; do
  IFS='|' read -r sig cmd want <<<"$c"
  rm -f "$base/child"
  # Started as a job of its own: a shell without job control would start it ignoring SIGINT.
  set -m
  STOP_GRACE=2 TMPDIR=$base "$own" --temp sh -c "$cmd" &
  script=$!
  set +m
  within '[ -s "$base/child" ]' 20 || fail "$sig: the command did not start"
  child=$(cat "$base/child")
  kill -"$sig" "$script"
  wait "$script"
  rc=$?
  [ "$rc" = "$want" ] || fail "$sig ($cmd): the script ended with $rc, not $want"
  within '! kill -0 "$child" 2>/dev/null' 5 || { fail "$sig ($cmd): what the command started still runs"; kill -9 "$child"; }
  left=$(find "$base" -mindepth 1 -maxdepth 1 -name 'kez-run-*')
  [ -z "$left" ] || fail "$sig ($cmd): the temporary folder was left: $left"
done

# A run killed with SIGKILL inside an outer run (a CTest time-out kills the test's own-loopback.sh)
# leaves its folder in the outer run's, which goes, and its command running, which the outer run
# ends as it ends.
rm -f "$base/child"
STOP_GRACE=2 TMPDIR=$base "$own" --temp sh -c '
  "$0" --temp sh -c "touch \"\$TMPDIR/left\"; sleep 300 & echo \$! > \"\$TMPDIR/../../child\"; wait" &
  inner=$!
  i=0
  while [ ! -s "$TMPDIR/../child" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$inner"' "$own"
if [ -s "$base/child" ]; then
  child=$(cat "$base/child")
  within '! kill -0 "$child" 2>/dev/null' 5 || { fail "SIGKILL: the killed run's command still runs"; kill -9 "$child"; }
else
  fail "SIGKILL: the inner run's command did not start"
fi
left=$(find "$base" -mindepth 1 -maxdepth 1 -name 'kez-run-*')
[ -z "$left" ] || fail "SIGKILL: the folder of a run killed inside another was left: $left"

# The fake peers stopped by a signal remove their test CA's folder.
for sig in TERM INT HUP; do
  mkdir -p "$base/peers"
  coproc PEERS { TMPDIR=$base/peers exec "$peers"; }
  pid=$PEERS_PID
  read -r hello <&"${PEERS[0]}"
  ca=$(printf '%s' "$hello" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("service_ca", ""))')
  case "$ca" in "$base/peers"/kez-test-ca-*) ;; *) fail "$sig: the test CA is not in the peers' TMPDIR: '$ca'" ;; esac
  [ -f "$ca" ] || fail "$sig: the test CA file $ca is not there while the peers run"
  kill -"$sig" "$pid"
  within '! kill -0 "$pid" 2>/dev/null' 10 || { fail "$sig: the fake peers did not stop"; kill -9 "$pid"; }
  wait "$pid" 2>/dev/null
  left=$(find "$base/peers" -mindepth 1)
  [ -z "$left" ] || fail "$sig: the fake peers left $left"
  rm -rf "$base/peers"
done

[ "$failed" = 0 ] && echo "passed"
exit "$failed"
