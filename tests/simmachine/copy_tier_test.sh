#!/usr/bin/env bash
# What the host writes to a copy-tier drive's pages while the copy tier holds them reaches their slow copies:
# a start that cannot read the copy tier's member (nvme0n1) serves the drive from its slow tier with every
# block as last written, and takes the host's writes there; the next start, the member back, finds every
# block as the host last wrote it (never a copy of before), and the scan copies pages to the copy tier
# again. Writes over those copies, then the copy tier given up (-s c=92 m=15): every block kept.
# Arguments: the machine, a work folder, qxmgmt, the slow member's kind (nvme or ahci).
set -u
. "$(dirname "$0")/lib.sh"
serving_with "$3"
kind=${4:-nvme}
options=()
[ "$kind" = nvme ] || options=(--slow-member "$kind")
copies="^simmachine: tier: [1-9][0-9]* pages promoted and 0 demoted in [0-9]* scans while idle"
all_written="checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written"

# copied SEED WHAT: a run whose idle scan copies pages to the copy tier, then one writing over them.
copied() {
  run --ios 3000 --idle-periods 20 --seed "$1" || fail "$2: the run whose scan copies pages to the copy tier"
  no_fault "$2: the copies"
  expect_line "$copies" "$2: pages on the copy tier"
  run --ios 3000 --seed $(($1 + 1)) || fail "$2: the run writing over the copies"
  no_fault "$2: the writes over the copies"
}

rm -rf "$dir"
run --fresh --mode copy-tier "${options[@]}" --ios 3000 --seed 3 || fail "the run that makes the drive"
copied 4 "first"

# Every read of the copy tier's member fails at the start: the driver does not find it and serves the drive
# without it; the workload writes on.
run --ios 3000 --seed 6 --faults nvme0n1:read:all:not-ready || fail "the run without the copy tier"
no_fault "the run without the copy tier"
expect_line "^simmachine: nvme0n1 .* shown as a disk of its own" "the copy tier's member not found"
expect_line "$all_written" "the start without the copy tier"
expect_line "^simmachine: tdrive0: reads [1-9][0-9]* .* writes [1-9][0-9]* " "the host's writes without the copy tier"
whole 7 "the start with the copy tier back"

copied 8 "again"
acts images "-s c=50 t=0 s=0" "-s c=92 t=0 m=15" "-s c=50 t=0 s=1"
whole 10 "the start after the copy tier was given up"
whole 11 "the start after"
echo "copy tier: ok ($kind)"
