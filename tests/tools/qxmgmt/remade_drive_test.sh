#!/usr/bin/env bash
# The images' check follows the drive's identity across management commands: a drive moved page by page
# is the same drive (its serial unchanged) and is checked block by block on the next start; a drive
# deleted and made again over the same tier devices (here on a machine serving after its workload) is a
# new one (a new serial), whose blocks hold whatever the old drive's page map left where the new map
# looks: nothing of it is checked, and the check says so; a drive whose serial is not the manifest's
# after a clean end means the recorded one is lost, a failure.
set -uo pipefail
sim="$1" q="$2" dir="$3"
rm -rf "$dir" && mkdir -p "$dir"
img=$dir/images
. "$(dirname "$0")/../../support/serving.sh"
fail() { echo "FAILED: $*"; exit 1; }
machine() {  # log name, then the machine's options
    local log=$dir/$1.log
    shift
    "$sim" --images "$img" --no-trace "$@" >"$log" 2>&1 || { tail -n 30 "$log"; fail "machine run $(basename "$log" .log)"; }
}
manage() {  # log name, then the command lines
    local log=$dir/$1.log
    shift
    printf '%s\n' "$@" >"$dir/script"
    "$q" --images "$img" --script "$dir/script" >"$log" 2>&1 || { tail -n 30 "$log"; fail "qxmgmt: $*"; }
}
serial() { grep -o '^disk 0 [0-9]* id .*' "$img/simmachine.manifest" | awk '{print $5}'; }

machine first --fresh --ios 200
first=$(serial)
[ -n "$first" ] || fail "the manifest records no identity of the drive"
# Page 0x10 (slow tier) and page 0 (fast tier) change places; the next run writes through the new map.
manage exchange "-s c=50 t=0 s=0" "-s c=147 t=0 p=10 b=0"
grep -q "Exchanging pages 10 and 0" "$dir/exchange.log" || fail "no exchange"
machine moved --ios 200 --seed 2
grep -q "checked 245760 blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "$dir/moved.log" ||
    fail "the drive found again after the exchange was not checked block by block"
[ "$(serial)" = "$first" ] || fail "the drive's identity changed with an exchange of pages"

# Made again while a machine serves, after its workload: the manifest it leaves is the new drive's.
sock=$dir/mgmt.sock
"$sim" --images "$img" --no-trace --ios 20 --seed 6 --mgmt-socket "$sock" --serve >"$dir/remade.log" 2>&1 &
pid=$!
wait_serving "$dir/remade.log" $pid || { tail -n 30 "$dir/remade.log"; fail "the machine does not serve"; }
for line in "-d t=0" "-c t m=32 v=0,1"; do
    # shellcheck disable=SC2086
    "$q" --socket "$sock" $line >>"$dir/remade.replies" 2>&1 || { kill $pid; cat "$dir/remade.replies"; fail "qxmgmt $line"; }
done
"$q" --socket "$sock" --stop >/dev/null || { kill $pid; fail "stop"; }
wait $pid || { tail -n 30 "$dir/remade.log"; fail "the serving machine failed"; }
grep -q "is not one the session began with: the next run does not check its old contents" "$dir/remade.log" ||
    fail "the re-made drive was taken for the old one"
grep -q "tdrive0 (serial \"$first\") was removed by the management line \"-d t=0\", as the operator asked" \
    "$dir/remade.log" || fail "the old drive's end was not said"
machine after --ios 50 --seed 3
grep -q "FAULT" "$dir/after.log" && fail "the re-made drive was checked as the old one"
[ "$(serial)" != "$first" ] || fail "the re-made drive has the old drive's identity"
# A check that reads nothing of what the manifest recorded says what it left out, and why.
grep -q "the drive the manifest recorded as gone at the end of run 3 (serial \"$first\", 245760 blocks) is not found" \
    "$dir/after.log" || fail "the old drive's data went unmentioned"
grep -q "tdrive0: 245760 of 245760 blocks not checked: the drive was made anew at run 3" "$dir/after.log" ||
    fail "the new drive's unchecked blocks went unmentioned"
grep -q "checked 0 blocks .*nothing the manifest recorded could be read back" "$dir/after.log" ||
    fail "the empty check was not said to be empty"
grep -q "all as written" "$dir/after.log" && fail "a check that read nothing passed as all as written"
# The new drive's own writes are checked from now on.
machine again --ios 20 --seed 4
grep -q "all as written" "$dir/again.log" || fail "the re-made drive's data was not checked"
# A drive found with another identity than the manifest recorded after a clean end: the recorded drive
# and its data are lost, which fails the run (and no new drive is taken in its place).
second=$(serial)
sed -i "s/^disk 0 \([0-9]*\) id .*/disk 0 \1 id PMOTHER1/" "$img/simmachine.manifest"
"$sim" --images "$img" --no-trace --ios 20 --seed 5 >"$dir/other.log" 2>&1 && fail "a lost drive passed"
grep -q "tdrive0: serial \"$second\", not one the manifest recorded (\"PMOTHER1\" here)" \
    "$dir/other.log" || fail "a drive of another identity than the manifest's was taken for it"
grep -q "FAILED: the drive the manifest recorded as its disk 0 (serial \"PMOTHER1\", .*ended cleanly: its data are lost" \
    "$dir/other.log" || fail "the lost drive was not a failure"
# A drive deleted by a management session stays in the manifest as gone; one the manifest records as there
# after a clean end and that is not found is lost data, not a drive to make again.
sed -i "s/^disk 0 \([0-9]*\) id PMOTHER1/disk 0 \1 id $second/" "$img/simmachine.manifest"
manage delete "-d t=0"
grep -q "^disk 0 245760 id $second .*gone [0-9]*" "$img/simmachine.manifest" || fail "the deleted drive is not recorded as gone"
sed -i "s/ gone [0-9]*//" "$img/simmachine.manifest"
"$sim" --images "$img" --no-trace --ios 20 --seed 6 >"$dir/lost.log" 2>&1 && fail "a drive lost after a clean end passed"
grep -q "FAILED: the tiered drive the manifest recorded (serial \"$second\", 245760 blocks) is not on the images after run [0-9]* ended cleanly: its data are lost (it is not made again)" \
    "$dir/lost.log" || fail "the lost drive was not a failure"
grep -q "(made now)" "$dir/lost.log" && fail "a drive was made in the lost one's place"
echo "remade drive: passed"
