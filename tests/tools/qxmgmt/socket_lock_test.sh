#!/usr/bin/env bash
# One machine per management socket: a second machine given the socket a running machine answers on is
# refused with the exit code of a folder in use (3), says which socket, touches nothing, and the first
# serves on and stops when told; a socket a killed machine left (nobody answers) is replaced; of two
# machines started at once on one path, one serves and the other is refused, making nothing; a run whose
# clients are at work at its end passes; a path longer than a socket's is a usage error.
set -uo pipefail
sim="$1" q="$2" dir="$3"
rm -rf "$dir" && mkdir -p "$dir"
sock=$dir/mgmt.sock
. "$(dirname "$0")/../../support/serving.sh"
fail() { echo "FAILED: $*"; exit 1; }
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done' EXIT
serve() {  # images folder, log, further options: a machine that serves on $sock until told to stop; its pid in $serving
  "$sim" --images "$1" --no-trace --ios 20 --mgmt-socket "$sock" --serve "${@:3}" >"$2" 2>&1 &
  serving=$!
  pids+=("$serving")
  wait_serving "$2" "$serving" || { tail -n 20 "$2"; fail "the machine on $1 does not serve"; }
}
stop() {  # pid, log: the machine on $sock stops when told and passes
  "$q" --socket "$sock" --stop >/dev/null || fail "stop"
  wait "$1" || { tail -n 20 "$2"; fail "the machine stopped by its client failed"; }
  grep -q "all stages passed" "$2" || fail "the machine stopped by its client did not pass"
}
in_use_line="simmachine: management socket in use: a running machine answers on $sock"

serve "$dir/a" "$dir/a.log" --fresh --size 4
first=$serving
# Refused before anything is touched: not even the folder for its new images is made.
"$sim" --images "$dir/b" --fresh --size 4 --no-trace --ios 20 --mgmt-socket "$sock" --serve >"$dir/second.log" 2>&1 &
second=$!
pids+=("$second")
# One that takes the socket over serves on: stopped here, it fails the case.
wait_serving "$dir/second.log" "$second" && fail "a second machine took over the socket a running machine answers on"
wait "$second"
rc=$?
[ "$rc" = 3 ] || { cat "$dir/second.log"; fail "a second machine on a live socket: exit $rc, expected 3"; }
grep -qF "$in_use_line" "$dir/second.log" || { cat "$dir/second.log"; fail "no line naming the socket in use"; }
[ -e "$dir/b" ] && fail "the refused machine made its images folder"
out=$("$q" --socket "$sock" -- -g c=0 s=0) || fail "the first machine does not answer after the refusal: $out"
stop "$first" "$dir/a.log"
[ -e "$sock" ] && fail "the socket is left behind"

# A killed machine leaves its socket: nobody answers there, and the next machine takes the path.
serve "$dir/a" "$dir/a-killed.log"
kill -KILL "$serving"
wait "$serving" 2>/dev/null
[ -S "$sock" ] || fail "the killed machine left no socket (the case is not tried)"
serve "$dir/b" "$dir/b.log" --fresh --size 4
stop "$serving" "$dir/b.log"

# Two at once on a path nobody serves on: one serves, the other is refused as beside a running machine
# (exit 3), making nothing (its socket is made before anything else), and the one that serves is the one
# the socket reaches.
"$sim" --images "$dir/c" --fresh --size 4 --no-trace --ios 20 --mgmt-socket "$sock" --serve >"$dir/race-c.log" 2>&1 &
pa=$!
"$sim" --images "$dir/d" --fresh --size 4 --no-trace --ios 20 --mgmt-socket "$sock" --serve >"$dir/race-d.log" 2>&1 &
pb=$!
pids+=("$pa" "$pb")
for _ in $(seq 1200); do
  grep -q "$serving_line" "$dir/race-c.log" "$dir/race-d.log" && break
  sleep 0.05
done
if grep -q "$serving_line" "$dir/race-c.log"; then winner=$pa wlog=race-c loser=$pb llog=race-d
else winner=$pb wlog=race-d loser=$pa llog=race-c; fi
wait "$loser"
rc=$?
{ [ "$rc" = 3 ] && grep -qF "$in_use_line" "$dir/$llog.log"; } ||
  { tail -n 20 "$dir/$llog.log"; fail "the second of two machines at once: exit $rc, expected 3"; }
[ -e "$dir/${llog#race-}" ] && fail "the second of two machines at once made its images folder"
stop "$winner" "$dir/$wlog.log"

# Clients at work on the socket till the run's end, each with a command that waits for the scan: the run
# whose workload and verify passed waits for them or says a client is at work, never failing for it.
"$sim" --images "$dir/a" --no-trace --ios 400 --mgmt-socket "$sock" >"$dir/busy.log" 2>&1 &
busy=$!
pids+=("$busy")
for _ in $(seq 600); do [ -S "$sock" ] && break; sleep 0.05; done
while kill -0 "$busy" 2>/dev/null; do
  "$q" --socket "$sock" -r c=13 t=0 >/dev/null 2>&1 &
  "$q" --socket "$sock" -r c=13 t=0 >/dev/null 2>&1
done
wait "$busy" || { tail -n 20 "$dir/busy.log"; fail "a run failed for the clients at work on its socket"; }

# A path longer than a socket's can be is a usage error at once, making nothing.
long=$dir/$(printf 'x%.0s' $(seq 120))
"$sim" --images "$dir/e" --no-trace --ios 20 --mgmt-socket "$long" >"$dir/long.log" 2>&1
rc=$?
[ "$rc" = 2 ] || { cat "$dir/long.log"; fail "a socket path over the limit: exit $rc, expected 2"; }
grep -q -- "--mgmt-socket .*: [0-9]* bytes, and a socket's path holds 107 at most" "$dir/long.log" ||
  { cat "$dir/long.log"; fail "the refusal of a long socket path does not say why"; }
[ -e "$dir/e" ] && fail "a usage error made the images folder"
echo "socket lock: passed"
