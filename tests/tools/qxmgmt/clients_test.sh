#!/usr/bin/env bash
# Many qxmgmt programs at once on one serving machine, over both carriers, while its workload runs (or,
# on a fast host, just after it): each prints its own command's reply and exits with its own status (a
# refused page exchange is never answered with another command's status 0), whatever the others send and
# though some of them are killed in the middle of their command. Then the machine is killed while a long
# command runs: its client says the outcome is unknown and how to look (exit 203), never "not run", and
# the next start on the images checks what the killed run left.
set -uo pipefail
sim="$1" q="$2" dir="$3"
rm -rf "$dir" && mkdir -p "$dir/out"
img=$dir/images sock=$dir/mgmt.sock
. "$(dirname "$0")/../../support/serving.sh"
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT
fail() { echo "FAILED: $*"; [ -f "$dir/machine.log" ] && tail -n 20 "$dir/machine.log"; exit 1; }

"$sim" --images "$img" --fresh --ios 40 --no-trace >"$dir/first.log" 2>&1 || { cat "$dir/first.log"; fail "first run"; }
"$sim" --images "$img" --ios 3000 --no-trace --mgmt-socket "$sock" --serve >"$dir/machine.log" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q "stage: workload" "$dir/machine.log" && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
grep -q "stage: workload" "$dir/machine.log" || fail "the machine did not start its workload"

# command line | exit status | a line its output holds | text no line of its output holds (another's reply)
cases=(
  "-s c=147 t=0 p=1D b=1E|2|Error [   2] Bad Command|Tiered Disks"
  "-g c=0 s=0|0|  Tiered Disks        : 1|Error ["
  "-r c=5 t=9|22|Error [  22] Bad Command|Tiered Disks"
)
rounds=6
n=0
killed=()
for round in $(seq "$rounds"); do
  for carrier in wetvly ata; do
    for c in "${cases[@]}"; do
      IFS='|' read -r line _ <<<"$c"
      n=$((n + 1))
      echo "$carrier|$c" >"$dir/out/$n.case"
      # shellcheck disable=SC2086
      ( "$q" --socket "$sock" --carrier "$carrier" -- $line >"$dir/out/$n" 2>&1; echo $? >"$dir/out/$n.rc" ) &
    done
    # A client killed somewhere in its command, maybe between its write and its read.
    "$q" --socket "$sock" --carrier "$carrier" -- -g c=11 >/dev/null 2>&1 &
    killed+=($!)
  done
  sleep 0.$((2 + round % 6))
  { kill -KILL "${killed[@]}"; wait "${killed[@]}"; } 2>/dev/null
  killed=()
done
wait_clients() { for _ in $(seq 1200); do [ "$(ls "$dir"/out/*.rc 2>/dev/null | wc -l)" = "$n" ] && return 0; sleep 0.05; done; return 1; }
wait_clients || fail "the clients did not all end"
for i in $(seq "$n"); do
  IFS='|' read -r carrier line want has hasnot <"$dir/out/$i.case"
  rc=$(cat "$dir/out/$i.rc")
  [ "$rc" = "$want" ] || fail "$carrier $line: exit $rc, expected $want: $(cat "$dir/out/$i")"
  grep -qxF -- "$has" "$dir/out/$i" || fail "$carrier $line: no line \"$has\": $(cat "$dir/out/$i")"
  grep -qF -- "$hasnot" "$dir/out/$i" && fail "$carrier $line: another command's reply: $(cat "$dir/out/$i")"
done
wait_serving "$dir/machine.log" $pid || fail "the machine does not serve"

# The machine dies while a command runs: its client waits for the answer when the kill comes.
"$q" --socket "$sock" -- -s c=111 d=0 s=60000 m=1 >"$dir/long.out" 2>&1 &
long=$!
for _ in $(seq 1200); do grep -q unix_stream "/proc/$long/wchan" 2>/dev/null && break; sleep 0.05; done
sleep 1
kill -KILL $pid
wait $pid 2>/dev/null
pid=
wait $long
rc=$?
[ "$rc" = 203 ] || fail "a command whose machine died: exit $rc, expected 203: $(cat "$dir/long.out")"
grep -q "not run" "$dir/long.out" && fail "a command that may have run is said not run: $(cat "$dir/long.out")"
grep -qF "qxmgmt: outcome unknown: the command page was sent, but the machine closed the connection before answering; the command may have run" \
  "$dir/long.out" || fail "no unknown outcome: $(cat "$dir/long.out")"
grep -qF "qxmgmt: once the machine runs again on its images, look at what the command changes with a get" "$dir/long.out" ||
  fail "no advice how to look: $(cat "$dir/long.out")"
"$sim" --images "$img" --ios 20 --no-trace >"$dir/after.log" 2>&1 || { tail -n 20 "$dir/after.log"; fail "the start after the kill"; }
echo "clients: $n commands at once, each with its own reply; a machine killed mid-command left its client's outcome unknown"
