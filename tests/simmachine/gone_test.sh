#!/usr/bin/env bash
# A drive a client's management command takes away while the machine serves (reset code 99 unloads the
# drives) stays in the manifest: the next start checks every block it held where the drive is there again,
# and never passes a check that read nothing for one that found it all. A drive a client deletes is gone
# on purpose: the next start makes the default drive again over the vDrives it left and checks it as new,
# or, where the members hold what the machine does not take, refuses saying what to do. A drive lost under
# fault rules that never reached its metadata is not said to be hidden by them. Arguments: the machine, a
# work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

serve reset --fresh --ios 100
lines "-r c=99 t=0"
stop_serving reset
grep -q "^disk 0 245760 " "$dir/simmachine.manifest" || fail "the drive left the manifest"
run --ios 20 || fail "the start after the reset"
expect_line "checked 245760 blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
  "the drive's data were not checked after the reset"

# Deleted: the next start takes both vDrives the drive left for the new one, whose old contents are not
# checked (nor the deleted drive's), and the start after checks what the new drive was given.
serve delete --ios 20 --seed 2
lines "-d t=0"
stop_serving delete
old=$(grep -o '^disk 0 245760 id [^ ]*' "$dir/simmachine.manifest" | awk '{print $5}')
grep -q "^disk 0 245760 id $old .*gone [0-9]*" "$dir/simmachine.manifest" || fail "the deleted drive is not recorded as gone"
run --ios 20 --seed 3 || fail "the start after the deletion"
for v in "0 on nvme0n1" "1 on nvme1n1"; do
  expect_line "vDrive $v, left by a drive deleted earlier, becomes a tier of the new drive" "vDrive $v not taken"
done
expect_line "disk 0: tiered drive tdrive0 .* 245760 blocks .*(made now)" "no drive made in the deleted one's place"
expect_line "the drive the manifest recorded as gone at the end of run [0-9]* (serial \"$old\", 245760 blocks) is not found: what it held is not checked" \
  "the deleted drive's data went unmentioned"
expect_line "tdrive0: 245760 of 245760 blocks not checked: the drive was made anew at run [0-9]*" \
  "the new drive was checked as the deleted one"
run --ios 20 --seed 4 || fail "the start after the drive was made again"
expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
  "the new drive's data were not checked"

# A drive lost from under a manifest that still records it (a manifest restored, a drive deleted since),
# at a start whose fault rules only reached the members' data (reads below their first 64 MiB): the drive
# is lost, and the rules are not said to have hidden its metadata, which they never reached.
cp "$dir/simmachine.manifest" "$dir.live"
serve hide --ios 20 --seed 7
lines "-d t=0"
stop_serving hide
running() { sed 's/^generation \([0-9]*\) done /generation \1 running /' "$1" >"$dir/simmachine.manifest"; }
cp "$dir/simmachine.manifest" "$dir.gone"
running "$dir.live"
run --ios 20 --faults nvme0n1:read:0-131071:read-error && fail "a lost drive passed"
expect_line "FAILED: the tiered drive run [0-9]* made and wrote through is gone after that run was stopped" \
  "the lost drive"
grep -q "may have hidden its metadata" "$out" && fail "rules that only read the members' data said to hide the drive"
running "$dir.gone"
rm -f "$dir.live" "$dir.gone"

# Deleted, and one of its vDrives mounted as a disk of its own: that vDrive is the operator's; the start
# refuses to make the drive, touching nothing, and says what to do.
serve mount --ios 20 --seed 5
lines "-d t=0" "-s c=150 v=0"
stop_serving mount
before=$(fingerprint)
run --ios 20 --seed 6 && fail "a drive made over a mounted vDrive"
expect_line "FAILED: the default tiered drive cannot be made: nvme0n1 holds vDrive 0, mounted or not usable (status 1); make the drive with qxmgmt --images $dir (-c t m=32 v=FAST,SLOW), delete what is in the way (-d v=N), or start afresh" \
  "the refusal does not say what to do"
offers_fresh || fail "starting afresh not offered"
grep -q "made now" "$out" && fail "a drive was made"
unchanged_since "$before" || fail "the refused start changed the images"
echo "gone: ok"
