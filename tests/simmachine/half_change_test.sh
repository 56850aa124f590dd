#!/usr/bin/env bash
# A change the fast member's metadata refuses once (a NOT READY write past its data) is taken back on every
# member: the delete of the drive and its init-mode conversion each answer status 126 with "taken back", the
# drive stays on its host LUN at its size, and after the stop the next two starts find it whole with every
# block the workload wrote. Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"
rule="nvme0n1:write:2097000-4194303:not-ready:1"

# taken_back LINE WHAT: the last script's reply to LINE is status 126 and says it was taken back.
taken_back() {
  reply "$1" | grep -q "^status 126, " || { cat "$socks/reply"; fail "$2: \"$1\" did not answer 126"; }
  reply "$1" | grep -q -- "- it is taken back" || { cat "$socks/reply"; fail "$2: \"$1\" does not say taken back"; }
}

run --fresh --ios 20 --seed 3 || fail "the first run"
for change in delete convert; do
  serve "$change" --ios 20 --seed 4 --faults "$rule"
  ask socket "-g c=1 t=0" || { cat "$socks/reply"; fail "$change: the drive before the line"; }
  lun=$(reply "-g c=1 t=0" | grep -o ' lun=[0-9]*' | cut -d= -f2)
  [ -n "$lun" ] || { cat "$socks/reply"; fail "$change: the drive's LUN"; }
  if [ "$change" = delete ]; then
    ask socket "-d t=0" "${states[@]}" "-g c=1 t=0"
    taken_back "-d t=0" "the delete"
  else
    ask socket "-s c=121 t=0" "-s c=87 t=0 s=6" "-s c=120 t=0" "${states[@]}" "-g c=1 t=0"
    taken_back "-s c=87 t=0 s=6" "the conversion"
    reply "-s c=120 t=0" | grep -q "^status 0, " || { cat "$socks/reply"; fail "the drive back online"; }
  fi
  online 0 "$lun" "$change taken back"
  reply "-g c=1 t=0" | grep -q " init=0 .*" || { cat "$socks/reply"; fail "$change taken back: the drive's init mode"; }
  reply "-g c=1 t=0" | grep -q "usedsize=0x3c000 " || { cat "$socks/reply"; fail "$change taken back: the drive's size"; }
  stop_serving "$change"
  whole 5 "the first start after the $change was taken back"
  expect_line "245760 blocks" "the first start after the $change: the drive's size"
  whole 6 "the second start after the $change was taken back"
done
echo "half change: ok"
