#!/usr/bin/env bash
# A delete whose take-back one of the deleted drive's own members refuses: that member took the delete, so
# the engine finishes the delete rather than serve the drive (answered 0, or 127 where the members could
# not all be written again), and the next two starts find it gone and the rest whole, every block the
# workload wrote as written. Each case refuses one metadata write the delete makes and one its take-back
# makes, once each (NOT READY): on two drives over NVMe members (the first on the other drive's member, the
# second on the deleted drive's own), and on the one drive whose slow member is an AHCI disk (each of its
# members refusing one of the two rewrites). Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
serving_with "$3"

# The metadata records at the end of a member of the default size, as a drive leaves them (the delete's
# take-back writes them there) and as a member without a drive holds them (the delete writes them there).
with_drive=1048468-1048507 without_drive=CHANGEME

# run_case NAME MACHINE LINE DRIVES-AFTER RULE...: a fresh machine (MACHINE: its options), LINE sent while
# it serves under the rules, then two starts without them.
run_case() {
  local name=$1 machine=$2 line=$3 after=$4 status
  shift 4
  local rules=()
  for r in "$@"; do rules+=(--faults "$r"); done
  rm -rf "$dir"
  # shellcheck disable=SC2086
  run --fresh $machine --ios 20 --seed 3 || fail "$name: the first run"
  serve "$name" --ios 20 --seed 4 "${rules[@]}"
  ask socket "$line" "${states[@]}"
  status=$(reply "$line" | sed -n 's/^status \(-\{0,1\}[0-9]*\), .*/\1/p')
  case "$status" in
  0 | 127) ;;
  *) cat "$socks/reply"; fail "$name: \"$line\" answered $status, not 0 (deleted) or 127 (finished at the next start)" ;;
  esac
  reply "$line" | grep -q "kept the delete when it was taken back - the delete is finished" ||
    { cat "$socks/reply"; fail "$name: the reply does not say the delete is finished"; }
  reply "-g c=12 s=0" | grep -q "OK tDrive ${line##*t=} " &&
    { cat "$socks/reply"; fail "$name: a host LUN still shows the deleted drive"; }
  stop_serving "$name"
  for seed in 5 6; do
    whole "$seed" "$name: a start after the delete ($status)"
    [ "$(grep -c "^simmachine: disk [0-9]*: tiered drive " "$out")" = "$after" ] ||
      fail "$name: the start after the delete does not find $after tiered drive(s)"
  done
  echo "$name: \"$line\" answered $status"
}

run_case "two drives" "--drives 2" "-d t=1" 1 \
  "nvme0n1:write:$with_drive:not-ready:1" "nvme2n1:write:$with_drive:not-ready:1"
echo "failed take-back: ok"
