#!/usr/bin/env bash
# A power cut inside a management copy whose placement writes the slow member refuses (another driver's
# disk, every write to its data area not ready): the restart under the same rule settles the cut move where
# its data are (a refused place is not needed for them), so the drive comes back with every acknowledged
# write and nothing is said lost or offered a fresh start; the next start without the rule finds them too.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
copies=$dir.copies
trap 'rm -f "$out" "$copies"' EXIT
printf '%s\n' "-s c=50 t=0 s=0" "-s c=86 t=0 p=0 e=10 n=2 m=2 s=0" "-s c=86 t=0 p=2 e=12 n=2 m=2 s=0" >"$copies"

"$sim" --images "$dir" --fresh --seed 1 --ios 300 --size 1536 --slow-member disk >"$out" 2>&1 ||
  fail "the run that makes the drive"
"$sim" --images "$dir" --seed 2843 --processors 4 --ios 3000 --no-hibernate \
  --faults disk1:write:0-122879:not-ready --mgmt-script "$copies" --power-cut tear --cut-apart \
  --cut-in-moves 17 >"$out" 2>&1
[ $? = 0 ] || fail "the cut under the rule: the restart under the same rule did not bring the drive back whole"
expect_line "POWER CUT (tear, controllers apart)" "the cut fell"
expect_line "was under way at the power cut" "the cut fell inside the copy"
expect_line "checked [1-9][0-9]* blocks (.*) in .*: all as written" "the restart under the rule checks every block"
grep -q "its data are lost" "$out" && fail "a drive the restart settled said lost"
offers_fresh && fail "--fresh offered for a drive the restart settled"
run --ios 20 --seed 102843 || fail "the start without the rule"
no_fault "the start without the rule"
expect_line "checked [1-9][0-9]* blocks (.*) in .*: all as written" "the start without the rule checks every block"
exit 0
