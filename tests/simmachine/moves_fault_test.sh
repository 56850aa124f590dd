#!/usr/bin/env bash
# Page moves that fail on a member, and the members' commands after a resume, on the machine, each run
# followed by starts that check every block. The management copies of the fault mixes, sent right after
# the mid-workload hibernation: no member command goes to a controller still coming back, and every copy
# is done. Copies while every write of the slow member's data area fails NOT READY: a pair left half
# moved settles in place at once, and no read of the host fails (the rule names writes). Copies after a hibernation whose write-back of the fast member the rules failed: the driver refuses
# that member's flushes since, and each copy's failure names it and is tied to the rule. One flipped read
# of the fast member's anchor at bring-up, and two NOT READY writes of the slow member's page map while
# the start recovers a move cut by power: the drive is found all the same. An exchange whose roll-back could
# not be recorded: its pages held until the next start, their failed requests the rules'.
set -u
. "$(dirname "$0")/lib.sh"
script="$dir.lines"
trap 'rm -f "$out" "$script"' EXIT
{
  echo "-s c=50 t=0 s=0"
  for p in 0 2 4 6 8 10; do printf -- "-s c=86 t=0 p=%X e=%X n=2 m=2 s=0\n" $p $((16 + p)); done
} >"$script"
no_fault() { ! grep -q "^simmachine: FAULT" "$out" || fail "$1: wrong data"; }

# The copies after the hibernation. They once failed (status 13) where the slow member's controller had
# not made its queues again yet: its counter-record writes were refused.
run --fresh --seed 1 --ios 300 --size 1536 --processors 4 || fail "the drive for the copies"
run --seed 7 --cache 256 --ios 3000 --mgmt-script "$script" || fail "copies beside the hibernation"
expect_line "hibernate: resumed" "the hibernation"
for p in 0 2 4 6 8 A; do
  expect_line "management: -s c=86 t=0 p=$p .* -> answered, status 0" "the copy of tpage $p after the resume"
done
run --seed 107 --ios 0 --no-hibernate || fail "the start after the copies"
expect_line "all as written" "the start after the copies"

# The copies under the slow member's failing writes (its data area; its metadata takes them): the first is
# given up half way (13) and its pair settles in place, its first page keeping the spare slot that holds
# its data; the others fail at the spare slot's copy (13) and move nothing. The rule names writes: no read
# of the host fails, in the run or in its verify pass, and no block reads back another's data.
run --fresh --size 1536 --seed 5262 --processors 3 --ios 3000 --no-hibernate \
  --faults nvme1n1:write:0-122879:not-ready --mgmt-script "$script"
[ $? = 1 ] || fail "copies under failing writes passed"
no_fault "copies under failing writes"
expect_line "management: -s c=86 t=0 p=0 .* -> answered, status 13" "the copy given up half way"
expect_line "management: -s c=86 t=0 p=2 .* -> answered, status 13" "the copy after it"
grep -q "not read back\|failed as injected: \(verify \)\{0,1\}read of" "$out" && fail "host reads failed under a rule of writes"
expect_line "failed: the driver answered status 13 .*; the fault rules failed [0-9]* of its own requests" \
  "the copy's failure tied to the rule"
for s in 105262 205262; do
  run --seed $s --processors 3 --ios 0 --no-hibernate || fail "start $s after the copies under failing writes"
  expect_line "all as written" "start $s after the copies under failing writes"
done

# Every flush of the fast member fails: its write-back at the hibernation too, so its controller may have
# lost its cache, and the driver refuses its flushes from then on without sending them. The copies fail on
# that refusal; their answers name the member, and the machine ties them to the rule.
run --fresh --seed 1 --ios 300 --size 1536 || fail "the drive for the copies under failing flushes"
run --seed 1113 --ios 3000 --cache 256 --faults nvme0n1:flush:all:read-error --mgmt-script "$script"
[ $? = 1 ] || fail "copies under failing flushes passed"
no_fault "copies under failing flushes"
expect_line "management: -s c=86 t=0 p=A .* -> answered, status 13" "the last copy under failing flushes"
expect_line "member p0 of tier 0 refuses flushes: its write cache may have lost writes" "the refusing member named"
[ "$(grep -c "failed: the driver answered status 13 .*; the fault rules failed [0-9]* flushes of the members \
before its answer, and the driver has refused that member's flushes since (member p0 " "$out")" = 6 ] ||
  fail "every copy's failure tied to the failed flushes"
run --seed 101113 --ios 0 --no-hibernate || fail "the start after the copies under failing flushes"
expect_line "all as written" "the start after the copies under failing flushes"

# One flipped read of the fast member's anchor at bring-up.
run --fresh --seed 709460 --ios 300 || fail "the drive for the flipped anchor"
run --seed 709460 --ios 300 --faults nvme0n1:read:4194255-4194255:corrupt:1 || fail "a flipped read of the anchor"
expect_line "fired 1 of 1 time on nvme0n1 (bring-up 1)" "the flipped read"
expect_line "all as written" "the start past the flipped anchor"

# Two NOT READY writes of the slow member's page map while the start recovers a move cut by power.
run --fresh --seed 554130 --ios 300 || fail "the drive for the cut move"
run --seed 554130 --faults nvme1n1:write:2097040-2097090:not-ready:2 --idle-periods 23 --power-cut tear \
  --cut-in-moves 5 || fail "the recovery under NOT READY writes"
expect_line "fired 2 of 2 times on nvme1n1 (bring-up after the cut 2)" "the failed recovery writes"
expect_line "power cut verdict: every write acknowledged as stable survived" "the recovery under NOT READY writes"
run --seed 554131 --ios 0 || fail "the start after the recovery"
expect_line "all as written" "the start after the recovery"
# Every write of the fast member's primary header fails in the idle periods: an exchange and then its
# roll-back cannot record themselves, so the drive holds the pair's pages for the next start's recovery and
# refuses every host request on them. Those failures are the rules' (said apart), not the driver's; the next
# start without rules recovers the pair and finds every block as written.
run --fresh --seed 1 --ios 300 --size 1536 --standalone || fail "the drive for the broken exchange"
run --seed 40071 --processors 4 --ios 150 --no-hibernate --faults nvme0n1:write:1048468-1048507:write-fault \
  --idle-periods 8 --standalone || fail "a broken exchange's held pages failed the run"
no_fault "the broken exchange"
expect_line "failed on held pages: verify read of tdrive0 .*(tDrive\[0\] holds tpage [0-9A-F]*h for" \
  "the held pages' reads said"
expect_line "tdrive0: below it, .*; [1-9][0-9]* more failed on pages the driver holds for the next start's recovery" \
  "the held pages' failures counted apart"
run --seed 140071 --ios 0 --no-hibernate || fail "the start after the broken exchange"
expect_line "all as written" "the start after the broken exchange"
echo "moves under faults: ok"
