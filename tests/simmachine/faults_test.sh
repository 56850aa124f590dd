#!/usr/bin/env bash
# Fault rules: the requests they fail (flushes before the hibernation and at the end of the run included)
# are counted on the disk's line and in the JSON and printed as failed as injected, and the run passes;
# blocks whose reads they fail are said to be unchecked; a restart checks what the run left. Wrong data
# they cause is still a fault that fails the run.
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

run --fresh --size 4 --ios 300 --faults nvme0n1:flush:all --json "$json" || fail "every flush of nvme0n1 failed the run"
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

# A corrupted read is wrong data: a fault of the run.
run --fresh --size 4 --ios 200 --faults nvme0n1:read:all:corrupt
[ $? = 1 ] || fail "wrong data passed"
expect_line "FAULT: read during the workload: nvme0n1 LBA" "the wrong data"
echo "faults: ok"
