#!/usr/bin/env bash
# The default tiered drive with its slow tier on a member of another kind (KIND: ahci, a disk of the
# driver's own AHCI controller; disk, another driver's disk): made, run and restarted whole, the figures
# naming the member and its requests taking its model's time on the machine's clock; a folder made with one kind refused with another, saying which and changing nothing;
# a flush rule on the member under a volatile cache across the hibernation, and a power cut (drop on one
# kind, tear on the other), lose no acknowledged write: each start checks what the last run left (what it
# put in doubt as either), and the last start finds the drive whole.
set -u
. "$(dirname "$0")/lib.sh"
kind=$3
case $kind in
  ahci) member=ahci1p0 other=disk cut=drop ;;
  disk) member=disk1 other=nvme cut=tear ;;
  *) echo "usage: $0 SIMMACHINE DIR ahci|disk"; exit 2 ;;
esac
rm -rf "$dir"

run --fresh --slow-member "$kind" --ios 200 --cache 4096 || fail "$kind: the run that makes the drive"
no_fault "$kind: the first run"
expect_line "the slow tier on .* (--slow-member $kind)" "$kind: the machine says where the slow tier lies"
expect_line "^simmachine: tier slow ($member): " "$kind: the figures name the member"
[ -f "$dir/$member.img" ] || fail "$kind: no image $member.img in the folder"
# The member's requests take its model's time on the machine's clock (a slow SSD's read 0.12 ms and more):
# the host waits for them, and no request is charged the time of those queued before it.
read_latency() {  # the line's reads: "P50 MAX" in microseconds
  sed -n "s/^simmachine: $1: reads .* latency p50 \([0-9]*\) us, p99 [0-9]* us, max \([0-9]*\) us; writes .*/\1 \2/p" "$out"
}
read -r p50 max <<<"$(read_latency "tier slow ($member)")"
[ -n "$p50" ] && ((p50 >= 120 && max < 2000)) ||
  fail "$kind: the slow member's reads take p50 ${p50:-?} us, max ${max:-?} us: not its model's 0.12-0.3 ms"
read -r p50 max <<<"$(read_latency tdrive0)"
[ -n "$p50" ] && ((p50 >= 60)) || fail "$kind: the host's reads take p50 ${p50:-?} us: they do not wait for the members"

before=$(fingerprint)
run --slow-member "$other" --ios 10
[ $? = 1 ] || fail "$kind: a folder made with --slow-member $kind taken with --slow-member $other"
expect_line "were made with the slow tier on .* (--slow-member $kind), not on .* (--slow-member $other)" \
  "$kind: the refusal says which kinds"
unchanged_since "$before" || fail "$kind: the refused run changed the folder"

run --ios 300 --cache 4096 --faults "$member:flush:all" || fail "$kind: a flush rule on $member"
expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
  "$kind: the check of the first run"
expect_line "failed as injected: flush of tdrive0: SRB status 0x04, SCSI status 0x02, sense 3/" \
  "$kind: the member's failed flush reaches the host with its sense"
expect_line "blocks may hold their old or their new contents after the hibernation's power-off: $member's flush failed" \
  "$kind: the writes the hibernation may have lost are said"
expect_line "^simmachine: fault rule $member:flush:all: fired" "$kind: the rule fired on the member"

run --ios 300 --seed 5 --power-cut "$cut" || fail "$kind: the power cut ($cut)"
expect_line "checked [1-9][0-9]* blocks ([1-9][0-9]* in doubt, .*: all as written" \
  "$kind: the check of the blocks the flush rule put in doubt"
expect_line "POWER CUT ($cut)" "$kind: the cut ($cut) fell"
expect_line "power cut verdict: every write acknowledged as stable survived" "$kind: the cut's verdict ($cut)"
whole 4 "$kind: the restart after the power cut ($cut)"

# Two drives, each with its slow tier on a member of that kind of its own: both made, written and found
# by the next start (a restart after a run with a rule on the second drive's member), every block checked.
second=${member/1/3}
rm -rf "$dir"
run --fresh --drives 2 --slow-member "$kind" --size 1536 --ios 100 || fail "$kind: the run that makes two drives"
no_fault "$kind: two drives"
[ -f "$dir/$member.img" ] && [ -f "$dir/$second.img" ] || fail "$kind: the two drives' images $member.img, $second.img"
expect_line "^simmachine: tier slow ($second): " "$kind: the figures name the second drive's member"
run --ios 100 --faults "$second:write:0-122879:not-ready:4" || fail "$kind: a write rule on $second"
expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
  "$kind: the check of both drives"
expect_line "^simmachine: tdrive1: below it, on nvme2n1 and $second: 4 requests failed as injected" \
  "$kind: the rule failed the second drive's member"
whole 6 "$kind: the restart of two drives"
for i in 0 1; do expect_line "disk $i: tiered drive tdrive$i " "$kind: the restart finds tdrive$i"; done

# Where the kind goes with nothing else: large sectors, another machine.
# (--product refuses every geometry option as one.)
for args in "--sector 4096" "--plain-disks" "--product" "--controllers 3"; do
  # shellcheck disable=SC2086
  run --fresh --slow-member "$kind" $args
  [ $? = 2 ] || fail "$kind: --slow-member $kind $args was not refused as a usage error"
  expect_line "--slow-member $kind\|--product .*the geometry options" "$kind: the refusal of $args says why"
done
exit 0
