#!/usr/bin/env bash
# The operator's own changes: a management line whose declared effect changes what a drive holds (a copy
# of page runs that trades their contents, offline; a drive deleted through the socket while the workload
# runs, the machine then killed) is named by the next start, which leaves what it changed unchecked, takes
# a removed drive as removed, and passes; a line the driver refuses records nothing, and the next start
# checks everything. Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

run --fresh --ios 300 --seed 3 || fail "the first run"
# Refused (the drive is online): nothing recorded, everything checked.
"$q" --images "$dir" -s c=86 t=0 p=4 e=12 n=6 m=3 s=0 f >"$socks/refused" 2>&1 && fail "a refused line passed"
grep -q "^operator " "$dir/simmachine.manifest" && fail "a refused line was recorded"
run --ios 20 --seed 4 || fail "the start after a refused line"
no_fault "a refused line"
expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "a refused line"

# Offline, the inner pairs of the page runs trade contents: the operator's, named, not a fault.
printf -- '-s c=121 t=0\n-s c=86 t=0 p=4 e=12 n=6 m=3 s=0 f\n' >"$socks/script"
"$q" --images "$dir" --script "$socks/script" >"$socks/copy" 2>&1 || { cat "$socks/copy"; fail "the copy"; }
run --ios 20 --seed 5 || fail "the start after the copy"
no_fault "the copy"
expect_line "the management line \"-s c=86 t=0 p=4 e=12 n=6 m=3 s=0 f\" of run [0-9]* changed its page map of the drive" \
  "the copy is not named"
# The copy's code keeps every page outside its pairs (its declaration in the driver's table): checked.
expect_line "the pages of its pairs are not checked, the others are" "the copy's kept pages not named"
expect_line "checked [1-9][0-9]* blocks .*: all as written" "the copy's kept pages not checked"
run --ios 20 --seed 6 || fail "the start after the copy was named"
expect_line "checked [1-9][0-9]* blocks .*: all as written" "the run after the named copy"
grep -q "the management line \"" "$out" && fail "the copy named again a run later"

# Deleted through the socket during the workload: the drive's requests fail as the operator asked, the run
# passes; and again with the machine killed after the deletion. The next start takes it as removed.
serve_workload() {
  # Emptied here, not by the background start's redirection: the wait below must not find the last run's line.
  : >"$socks/workload"
  "$sim" --images "$dir" --processors 2 --mgmt-socket "$socks/mgmt" --ios "$1" --seed 7 >"$socks/workload" 2>&1 &
  pid=$!
  for _ in $(seq 1200); do grep -q "stage: workload" "$socks/workload" && break; sleep 0.05; done
  "$q" --socket "$socks/mgmt" -d t=0 >"$socks/delete" 2>&1 || { cat "$socks/delete"; fail "the deletion"; }
}
serve_workload 300000
wait "$pid" || { cat "$socks/workload"; fail "a run whose drive the operator deleted"; }
pid=
in_log workload "failed as the operator asked: .* (\"-d t=0\" removed the drive)" "the removed drive's requests"
in_log workload "was removed by the management line \"-d t=0\", as the operator asked" "the removal at the end"
grep -q "FAULT" "$socks/workload" && { cat "$socks/workload"; fail "the removed drive's requests called faults"; }
run --ios 20 --seed 8 || fail "the start after the drive was deleted in a run"
no_fault "the deletion in a run"
expect_line "the management line \"-d t=0\" of run [0-9]* removed the drive .*: taken as removed" "the deletion not named"
expect_line "(made now)" "the default drive not made again"

# Killed after the deletion: the journal names it.
serve_workload 300000
kill -KILL "$pid"
wait "$pid" 2>/dev/null
pid=
run --ios 20 --seed 8 || fail "the start after the drive was deleted"
no_fault "the deletion"
expect_line "the management line \"-d t=0\" of run [0-9]* removed the drive .*: taken as removed" "the deletion not named"
expect_line "(made now)" "the default drive not made again"
echo "operator: ok"
