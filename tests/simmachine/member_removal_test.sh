#!/usr/bin/env bash
# The operator's removal of the fast member, through a serving machine's client: the drive's init mode keeps
# the slow tier's capacity, its pages are migrated off the fast tier, and its mode made single (the fast
# tier given up). The conversion keeps every block below the drive's new end, as its code declares: the stop
# says so, and each of the next two starts finds the drive (with the slow tier on KIND, nvme or ahci: on the
# controller whose adapter shows it) and checks those blocks as written. Arguments: the machine, a work
# folder, qxmgmt, KIND.
set -u
. "$(dirname "$0")/lib.sh"
kind=$4
rm -rf "$dir"
serving_with "$3"

serve removal --fresh --slow-member "$kind" --ios 200 --no-trace
lines "-s c=50 t=0 s=0" "-s c=121 t=0" "-s c=87 t=0 s=6 f" "-s c=120 t=0" "-s c=88 t=0 s=1" "-s c=89 t=0 s=1"
migrate_fast_tier_off
lines "-s c=88 t=0 s=0" "-s c=92 t=0 m=15"
stop_serving removal
in_log removal "has 122880 blocks, 245760 before the management line \"-s c=120 t=0\": .*; blocks 0-122879 keep what they held and are checked" \
  "the stop does not say what the conversion keeps"
for n in 1 2; do
  run --ios 50 --no-trace --seed $((4 + n)) || fail "$kind: start $n after the removal"
  no_fault "$kind: start $n after the removal"
  expect_line "disk 0: tiered drive tdrive0 at [0-9:]* on controller 1 .*, 122880 blocks of 512 bytes.*(found on the images)" \
    "$kind: start $n: the drive not found on its slow member's controller"
  expect_line "checked 122880 blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
    "$kind: start $n: the blocks the conversion kept not checked"
done
echo "member removal ($kind): ok"
