#!/usr/bin/env bash
# Host LUNs at a start go by number (drives, then devices on LUNs of their own), whatever order the members'
# controllers come in: on two drives' machine with the machine's device vDrive 4 on nvme0n1 (controller 0),
# drive 1 and its tier devices are deleted and a device made on nvme3n1 (controller 3, the last to come),
# which takes number 2, and shown. While the machine runs no LUN the host uses moves (vDrive 2 takes the
# next free one). Each of the next two starts shows vDrive 2 before vDrive 4, each with the identity it had,
# and the second checks what the first wrote on them.
# Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

run --fresh --drives 2 --standalone --ios 50 --seed 3 || fail "the first run"
serve serving --ios 20 --seed 4
acts socket "-d t=1" "-d v=2" "-d v=3" "-c v r=15 d=3 s=8000" "-s c=150 v=2"
reply "-c v r=15 d=3 s=8000" | grep -q "^Assigned Single-disk vDrive number 2$" ||
  { cat "$socks/reply"; fail "the device on nvme3n1 did not take number 2"; }
[[ "$(row "-g c=12 s=0" 1)" == "OK vDrive 4 "* && "$(row "-g c=12 s=0" 2)" == "OK vDrive 2 "* ]] ||
  { cat "$socks/reply"; fail "while running, vDrive 4 did not keep host LUN 1 or vDrive 2 did not take LUN 2"; }
product=$(row "-g c=12 s=0" 2 | awk '{ print $4 }')
stop_serving serving

# The stand-alone devices the last start found: "LUN vdriveN IDENTITY" each.
found() {
  sed -n 's/^simmachine: disk [0-9]*: stand-alone tier device \(vdrive[0-9]*\) at \([0-9]*\):1:0 on controller [0-9]* \("[^"]*" "[^"]*"\).*/\2 \1 \3/p' "$out"
}
for seed in 5 6; do
  whole "$seed" "start $seed"
  devices 2 "start $seed"
  now=$(found)
  [ "$(echo "$now" | awk '{ print $1, $2 }' | tr '\n' ' ')" = "1 vdrive2 2 vdrive4 " ] ||
    fail "start $seed: the devices' LUNs are not by number: $now"
  [[ "$(echo "$now" | sed -n 's/^1 vdrive2 //p')" == *"\"$product\"" ]] ||
    fail "start $seed: vDrive 2 does not show \"$product\": $now"
  [ "$seed" = 5 ] && first=$now
  [ "$now" = "$first" ] || fail "start $seed: the devices' LUNs or identities moved: $first / $now"
done
devices_checked "the second start"
echo "LUN order: ok"
