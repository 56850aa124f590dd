#!/usr/bin/env bash
# A machine ended by a signal keeps its word: SIGINT and SIGTERM stop a machine serving after its run as a
# client's stop does, and one in the middle of its workload in order once what it wrote is checked (exit
# 128 + the signal); SIGKILL leaves images the next start takes and checks. The signal comes once the
# drive's scan has moved pages on the images while the machine served; the next start checks every block
# the run recorded. Arguments: the machine, a work folder, the signal (INT, TERM or KILL), qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
sig=$3 q=$4
rm -rf "$dir"
socks=$(mktemp -d)
trap 'rm -rf "$out" "$socks"' EXIT

# Starts the machine with the arguments in the background, in a process group of its own: a shell leaves
# SIGINT ignored for a command it runs in the background otherwise, as it should be for one typed so.
start() {
  : >"$out"  # now, not in the background: wait_line must not find a line of the run before
  set -m
  "$sim" --images "$dir" --processors 2 "$@" >"$out" 2>&1 &
  pid=$!
  set +m
}
# Waits until the machine's output holds a line matching $1: false when the machine ends first, or after
# three minutes.
wait_line() {
  local _
  for _ in $(seq 3600); do
    grep -q -- "$1" "$out" && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q -- "$1" "$out"; return; }
    sleep 0.05
  done
  return 1
}
stop() { kill "-$1" "$pid"; wait "$pid"; }

start --fresh --ios 300 --no-hibernate --mgmt-socket "$socks/mgmt" --serve
wait_line "tier: while serving, at .* virtual: [1-9][0-9]* pages promoted" ||
  { kill -KILL "$pid"; fail "the scan moved no page while the machine served"; }
stop "$sig"
rc=$?
if [ "$sig" = KILL ]; then
  [ $rc = 137 ] || fail "SIGKILL: exit $rc"
  grep -q "^generation 1 running " "$dir/simmachine.manifest" || fail "the images of a killed machine are not journaled as in use"
  [ "$dir/nvme0n1.img" -nt "$dir/simmachine.manifest" ] || fail "the images did not change after their manifest"
else
  [ $rc = 0 ] || fail "SIG$sig while serving: exit $rc"
  expect_line "SIG$sig received while serving: the machine stops as a client's stop makes it" "the stop is said"
  [ "$(tail -n 1 "$out")" = "simmachine: all stages passed; stopped by SIG$sig while serving, as a client's stop does; shut down cleanly" ] ||
    fail "the last line does not say what happened: $(tail -n 1 "$out")"
  grep -q "^generation 1 done " "$dir/simmachine.manifest" || fail "the images were not closed"
  [ ! -e "$dir/simmachine.journal" ] || fail "the journal of a closed run is left"
fi
run --ios 50 || fail "the start after SIG$sig while serving"
expect_line "checked 245760 blocks (0 in doubt, 0 torn across sectors) in .* real: all as written" \
  "the start after SIG$sig did not check every block"
if [ "$sig" = KILL ]; then
  # A client makes the drive again while the machine serves, then the machine is killed: the manifest said
  # at once that the old drive went and a new one came, so the next start takes the new one and says what
  # it leaves out, instead of taking the old one for lost.
  start --ios 20 --mgmt-socket "$socks/mgmt" --serve
  wait_line "until a client says stop" || { kill -KILL "$pid"; fail "the machine does not serve"; }
  for line in "-d t=0" "-c t m=32 v=0,1"; do
    # shellcheck disable=SC2086
    "$q" --socket "$socks/mgmt" $line >>"$socks/replies" 2>&1 || { kill -KILL "$pid"; cat "$socks/replies"; fail "qxmgmt $line"; }
  done
  stop KILL
  run --ios 20 || fail "the start after the drive was made again and the machine killed"
  expect_line "the drive the manifest recorded as gone at the end of run 3 (serial .*) is not found: what it held is not checked" \
    "the old drive went unmentioned"
  expect_line "tdrive0: 245760 of 245760 blocks not checked: the drive was made anew at run 3" "the new drive"
  expect_line "checked 0 blocks .*: nothing the manifest recorded could be read back" "the empty check"
  echo "signals ($sig): ok"
  exit 0
fi

# In the middle of the workload: the workload stops, what it wrote is checked, the images are closed and
# the exit status is the signal's.
start --fresh --size 16 --ios 1000000
wait_line "stage: workload (run 1)" || { kill -KILL "$pid"; fail "no workload"; }
stop "$sig"
rc=$?
want=$((128 + $(kill -l "$sig")))
[ $rc = $want ] || fail "SIG$sig in the workload: exit $rc, not $want"
expect_line "SIG$sig received during the workload after [0-9]* of 2000000 requests: the machine stops in order; what it wrote is checked" \
  "the stop is said"
expect_line "verify: [1-9][0-9]* blocks read back" "what the workload wrote was not checked"
[ "$(tail -n 1 "$out")" = "simmachine: STOPPED by SIG$sig during the workload: what the run wrote was checked and the images were closed in order; the run did not do all it was asked" ] ||
  fail "the last line does not say what happened: $(tail -n 1 "$out")"
grep -q "^generation 1 done " "$dir/simmachine.manifest" || fail "the images were not closed"
run --ios 50 || fail "the start after SIG$sig in the workload"
expect_line "checked 65536 blocks .*: all as written" "the start after SIG$sig in the workload"
echo "signals ($sig): ok"
