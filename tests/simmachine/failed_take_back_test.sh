#!/usr/bin/env bash
# A delete whose take-back one of the deleted drive's own members refuses: that member took the delete, so
# the engine finishes the delete rather than serve the drive (answered 0, or 127 where the members could
# not all be written again), and the next two starts find it gone and the rest whole, every block the
# workload wrote as written. Each case refuses one metadata write the delete makes and one its take-back
# makes, once each (NOT READY): on two drives over NVMe members (the first on the other drive's member, the
# second on the deleted drive's own), and on the one drive whose slow member is an AHCI disk (each of its
# members refusing one of the two rewrites), and on two drives over AHCI slow members. Arguments: the
# machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
serving_with "$3"

# The metadata records of a member of 1536 MiB: where a drive leaves them (the take-back writes them there)
# and where a member without a drive holds them (the delete writes them there), up to its VD config records.
with_drive=1048468-1048507 without_drive=3145623-3145650

# run_case NAME MACHINE LINE RULE...: a fresh machine (MACHINE: its options), LINE sent while it serves under
# the rules, then two starts without them: the first finds the drive gone and every other drive whole (a
# machine left without its drives makes them anew).
run_case() {
  local name=$1 machine=$2 line=$3 status seed
  shift 3
  local rules=()
  for r in "$@"; do rules+=(--faults "$r"); done
  rm -rf "$dir"
  # shellcheck disable=SC2086
  run --fresh $machine --size 1536 --ios 20 --seed 3 || fail "$name: the first run"
  serve "$name" --ios 20 --seed 4 "${rules[@]}"
  ask socket "$line" "${states[@]}"
  status=$(reply "$line" | sed -n 's/^status \(-\{0,1\}[0-9]*\), .*/\1/p')
  case "$status" in
  0 | 127) ;;
  *)
    cat "$socks/reply"
    fail "$name: \"$line\" answered $status, not 0 (deleted) or 127 (finished at the next start)" ;;
  esac
  reply "$line" | grep -q "kept the delete when it was taken back - the delete is finished" ||
    { cat "$socks/reply"; fail "$name: the reply does not say the delete is finished"; }
  reply "-g c=12 s=0" | grep -q "OK tDrive ${line##*t=} " &&
    { cat "$socks/reply"; fail "$name: a host LUN still shows the deleted drive"; }
  stop_serving "$name"
  for r in "$@"; do in_log "$name" "fault rule $r: fired 1 of 1 time" "$name: $r did not fire once"; done
  for seed in 5 6; do
    run --ios 20 --seed "$seed" || fail "$name: start $seed after the delete ($status)"
    no_fault "$name: start $seed after the delete ($status)"
    grep -q "is not on the images" "$out" && fail "$name: a start lost a drive"
    [ "$seed" = 6 ] || [ "$line" = "-d t=0" ] || {
      expect_line "disk 0: tiered drive tdrive0 .*(found on the images)" "$name: the other drive"
      expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "$name"
    }
  done
  echo "$name: \"$line\" answered $status"
}

# Two drives: the other drive's member refuses the delete, the deleted drive's fast member its take-back;
# the first start checks the other drive whole.
run_case "two drives" "--drives 2" "-d t=1" \
  "nvme0n1:write:$with_drive:not-ready:1" "nvme2n1:write:$with_drive:not-ready:1"
# The same over AHCI slow members: the other drive's slow member refuses the delete, the deleted drive's
# slow member its take-back.
run_case "two drives over AHCI" "--drives 2 --slow-member ahci" "-d t=1" \
  "ahci1p0:write:$with_drive:not-ready:1" "ahci3p0:write:$with_drive:not-ready:1"
# One drive over an AHCI slow member: that member refuses the delete, the fast one the take-back.
run_case "AHCI slow member" "--slow-member ahci" "-d t=0" \
  "ahci1p0:write:$without_drive:not-ready:1" "nvme0n1:write:$with_drive:not-ready:1"
echo "failed take-back: ok"
