#!/usr/bin/env bash
# Fault rules: the requests they fail (flushes before the hibernation and at the end of the run included)
# are counted on the disk's line and in the JSON and printed as failed as injected, and the run passes;
# blocks whose reads they fail are said to be unchecked; a restart checks what the run left. Wrong data
# they cause is still a fault that fails the run. Each rule is said with where it fired, stage by stage;
# one that never fired fails the run. On the default machine they act on the tiered drive's members: a
# request the drive cannot serve fails to the host with the member's sense, the page moves and metadata
# writes meet them too, and every acknowledged write is found by the restart.
set -u
. "$(dirname "$0")/lib.sh"
json="$dir.json"
trap 'rm -f "$out" "$json"' EXIT

no_fault_lines() { grep -q "FAULT" "$out" && fail "$1: a failure the rules asked for printed as a fault"; true; }
# The count on the disk's line: what the JSON counts.
counted() {  # DISK
  local line json_n
  line=$(sed -n "s/^simmachine: $1: .* \([0-9][0-9]*\) requests failed as injected, over .*/\1/p" "$out")
  json_n=$(jq -r --arg d "$1" '.disks[] | select(.name == $d) | .errors' "$json")
  [ -n "$line" ] && [ "$line" = "$json_n" ] || fail "$1: the disk's line counts ${line:-no} failed requests, the JSON $json_n"
}

# Every flush of nvme0n1 fails, under a volatile cache: what no flush made stable goes with the cache at the
# hibernation (the controller cannot write it back either), and is not expected after it.
run --fresh --size 4 --ios 300 --cache 4096 --faults nvme0n1:flush:all --json "$json" || fail "every flush of nvme0n1 failed the run"
expect_line "failed as injected: flush of nvme0n1: " "a failed flush of the workload"
expect_line "failed as injected: flush of nvme0n1 at the end of the run: " "the last flush"
expect_line "hibernate: resumed at .* hibernating$" "the hibernation, whose flush failed, went through"
no_fault_lines "flushes"
counted nvme0n1
grep -q "^simmachine: nvme1n1: .*failed" "$out" && fail "nvme1n1 counts failures it did not have"
run --ios 0 || fail "the restart after failed flushes"
expect_line "all as written" "the restart's check"

# Faults on a range of one member and on a few reads of every member, under the write checkers.
run --fresh --size 4 --ios 300 --write-check --faults nvme0n1:write:0-2000:write-fault \
  --faults read:6000-7000:read-error:3 --json "$json" || fail "write and read faults"
expect_line "failed as injected: write of nvme0n1 LBA [0-9]* x[0-9]*: " "a failed write"
no_fault_lines "writes"
counted nvme0n1

# Every read of one disk fails: nothing of it is checked, and the run says so.
run --fresh --size 4 --ios 200 --faults nvme1n1:read:all:read-error --json "$json" || fail "read faults"
expect_line "^simmachine: 8192 blocks not read back: their reads failed as injected; they are not checked" \
  "the unchecked blocks"
no_fault_lines "reads"
run --ios 0 || fail "the restart after failed reads"
expect_line "all as written" "the restart checks what the failed reads left unchecked"
# The check and the verify pass each say their own failed reads, not the other's again.
run --ios 50 --faults nvme1n1:read:all:read-error || fail "read faults at a restart"
verify_lines=$(sed -n '/stage: verify pass/,$p' "$out")
grep -q "check read" <<<"$verify_lines" && fail "the verify pass said the check's failures again"
grep -q "failed as injected: verify read of nvme1n1" <<<"$verify_lines" || fail "the verify pass did not say its own failures"

# Blocks that failed trims left unknown, then written by requests a crash leaves in flight (seed 4 has
# such writes in flight): the next start takes each for anything it may hold, never for a fault.
run --fresh --seed 4 --size 1 --ios 400 --queue-depth 16 --max-kib 256 --no-hibernate --faults trim:all:write-fault \
  --crash-after 700
[ $? = 137 ] || fail "the crash after failed trims"
run --ios 0 || fail "the restart after a crash over blocks that failed trims left unknown"
expect_line "all as written" "blocks that failed trims left unknown, with writes in flight over them"

# Blocks a power cut left old or new, which the restart's check cannot read (every read of nvme0n1
# fails): recorded as unknown, not as their older version, so that the next start takes the newer too.
run --fresh --seed 1 --size 4 --ios 300 --power-cut tear --cache 64 --faults nvme0n1:read:all:read-error ||
  fail "the power cut under failing reads"
run --ios 0 || fail "the start after a check that could not read the blocks a power cut left in doubt"
expect_line "all as written" "blocks a power cut left in doubt, unread"

# A corrupted read is wrong data: a fault of the run.
run --fresh --size 4 --ios 200 --faults nvme0n1:read:all:corrupt
[ $? = 1 ] || fail "wrong data passed"
expect_line "FAULT: read during the workload: nvme0n1 LBA" "the wrong data"

# Rules whose every failure falls before the workload (the driver's reads at bring-up) are said, a read
# error and a flipped byte alike, not passed over as if the workload had met them.
for rule in nvme0n1:read:all:read-error:3 nvme0n1:read:all:corrupt:3; do
  run --fresh --size 4 --ios 200 --faults "$rule" --json "$json" || fail "$rule: the run failed"
  expect_line "^simmachine: fault rule $rule: fired 3 of 3 times on nvme0n1 (bring-up 3)$" "$rule: where it fired"
  expect_line "^simmachine: warning: fault rule $rule fired only outside the workload (bring-up 3)" "$rule: not in the workload"
  [ "$(jq -c '.fault_rules' "$json")" = "[{\"rule\":\"$rule\",\"member\":\"nvme0n1\",\"asked\":3,\"fired\":3,\"stages\":{\"bring-up\":3}}]" ] ||
    fail "$rule: the JSON says $(jq -c '.fault_rules' "$json")"
done
# A rule that fired fewer times than asked is warned of; one that never fired fails the run: it tried nothing.
run --fresh --size 4 --ios 200 --faults nvme0n1:flush:all:write-fault:100000 --faults nvme1n1:trim:8191-8191
[ $? = 1 ] || fail "a rule that never fired passed"
expect_line "^simmachine: warning: fault rule nvme0n1:flush:all:write-fault:100000 fired fewer times than it asked: [0-9]* of 100000 on nvme0n1$" \
  "the rule that fell short"
expect_line "^simmachine: FAILED: fault rule nvme1n1:trim:8191-8191 never fired: no request of nvme1n1 matched it" "the rule never fired"

# --plain-disks keeps the namespaces as disks under the rules (clear of the blocks the bring-up reads, whose
# metadata reads are tried again until the rule has fired out).
run --fresh --plain-disks --ios 100 --faults nvme1n1:read:4096-100000:read-error:5 || fail "faults on plain disks"
expect_line "^simmachine: disk 1: nvme1n1 at " "the namespace as a disk"
expect_line "^simmachine: nvme1n1: 5 requests failed as injected (.*); the host saw [0-9]* of its requests fail" "the disk's line"

# The tiered drive: reads failing on its slow member fail to the host with the member's sense, and so do
# flushes; the run counts them per member and says which the host saw. The flushes fail on the drive once
# made: a member that fails every flush cannot take the metadata that makes it.
run --fresh --size 1536 --ios 300 --faults nvme1n1:read:0-131071:read-error:20 \
  --json "$json" || fail "faults on the tiered drive's slow member"
expect_line "^simmachine: disk 0: tiered drive tdrive0 " "the tiered drive under the rules"
expect_line "failed as injected: read of tdrive0 LBA [0-9]* x[0-9]*: SRB status 0x04, SCSI status 0x02, sense 3/11/00$" \
  "a read the member failed, with its sense"
expect_line "^simmachine: fault rule nvme1n1:read:0-131071:read-error:20: fired 20 of 20 times on nvme1n1 (.*workload [0-9]*" \
  "the read rule's stages"
expect_line "^simmachine: tdrive0: below it, on nvme0n1 and nvme1n1: [0-9]* requests failed as injected (.*); the host saw [0-9]* of its requests fail (workload [0-9]*" \
  "what the host saw of them"
no_fault_lines "the tiered drive's failed reads"
counted tdrive0
run --ios 100 --faults nvme1n1:flush:all:write-fault || fail "failed flushes on the tiered drive's slow member"
expect_line "failed as injected: flush of tdrive0[^:]*: SRB status 0x04, SCSI status 0x02, sense 3/03/00$" \
  "a failed flush, with the member's sense"
no_fault_lines "the tiered drive's failed flushes"
# The restart idles while the scan exchanges pages, with the fast member refusing every data write and its
# first metadata write: the moves fail, the data stay where they were, and the check after finds them all.
run --ios 40 --no-hibernate --idle-periods 12 --faults nvme0n1:write:0-131071:write-fault \
  --faults nvme0n1:write:131072-3145727:write-fault:1 || fail "faults on the page moves"
expect_line "all as written" "the restart's check of the first run"
expect_line "failed as injected: write of tdrive0 LBA [0-9]* x[0-9]*: SRB status 0x04, SCSI status 0x02, sense 3/03/00$" \
  "a write the member refused, with its sense"
expect_line "^simmachine: fault rule nvme0n1:write:0-131071:write-fault: fired [0-9]* times on nvme0n1 (workload [0-9]*, idle scan periods [0-9]*)$" \
  "the page moves met the rule"
expect_line "^simmachine: fault rule nvme0n1:write:131072-3145727:write-fault:1: fired 1 of 1 time on nvme0n1 (idle scan periods 1)$" \
  "a metadata write of the moves failed"
# Reads failing at bring-up hide the drive: said so, and the images are not offered to be started afresh.
run --ios 0 --faults nvme1n1:read:all:read-error
[ $? = 1 ] || fail "a drive hidden by the rules passed"
expect_line "is not found; the fault rules had failed [0-9]* requests of the members by then: they may have hidden" \
  "the hidden drive"
offers_fresh && fail "a drive the rules hid offered --fresh"
# Bytes flipped in the check's reads are wrong data the drive passed on: a fault of the check, which leaves
# the images to a check without the rules instead of offering to destroy them.
run --ios 0 --faults nvme1n1:read:2048-131071:corrupt:5
[ $? = 1 ] || fail "flipped bytes in the check passed"
expect_line "FAULT: check: tdrive0 LBA" "the flipped bytes"
expect_line "while the fault rules flipped a byte of 5 reads of the members: check the images again without the rules" \
  "why the check failed"
offers_fresh && fail "flipped bytes in the check offered --fresh"
run --ios 0 || fail "the check after the faults"
expect_line "all as written" "every acknowledged write after the faults"

# Trims the fast member refuses: the unmap fails to the host, never passes as done over blocks that still
# hold their data.
run --fresh --size 1536 --ios 600 --max-kib 1024 --faults nvme0n1:trim:0-131071 || fail "refused trims"
expect_line "failed as injected: unmap of tdrive0 LBA [0-9]* x[0-9]*: SRB status 0x04, SCSI status 0x02, sense 3/03/00$" \
  "an unmap a member refused, with its sense"
no_fault_lines "refused trims"
run --ios 0 || fail "the restart after refused trims"
expect_line "all as written" "the restart after refused trims"

# A flipped byte the drive passes on is wrong data, as on a disk; the images themselves are sound.
run --fresh --size 1536 --ios 300 --faults nvme1n1:read:0-131071:corrupt:10
[ $? = 1 ] || fail "wrong data from the tiered drive passed"
expect_line "FAULT: read during the workload: tdrive0 LBA" "the flipped byte"
run --ios 0 || fail "the restart after flipped bytes"
expect_line "all as written" "the restart after flipped bytes"

# A metadata write failing while the drive is made: the drive cannot be made, and the run says the rules
# had failed requests by then.
run --fresh --size 1536 --ios 100 --faults nvme1n1:write:131072-3145727:write-fault:1
[ $? = 1 ] || fail "a drive made over a failed metadata write"
expect_line "^simmachine: FAILED: management: .* failed: the driver answered status .*; the fault rules had failed 1 requests of the members by then; the drive is not made: .*$" \
  "the failed creation"
echo "faults: ok"
