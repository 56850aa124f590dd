#!/usr/bin/env bash
# A member the operator takes out while the machine serves comes back at the operator's rescan, without a
# restart: on two drives' machine, drive 1 deleted (its tier devices vDrive 2 on pDrive 2 and vDrive 3 on
# pDrive 3 stay, off the host). pDrive 2 unplugged (-d d=2 s=1) returns at a rescan from the members
# (-s c=97 s=1) with vDrive 2 whole again; pDrive 3 unplugged and its vDrive 3 deleted meanwhile returns with
# records the driver no longer agrees with: the rescan refuses it, naming why and the way (clear it, f);
# cleared and removed (-d d=3), it returns at a rescan (-s c=97 s=0) as a blank member that takes a new
# device. Both devices, shown on host LUNs, and the drive are found by the next two starts, every block
# checked. Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

# member_row N: pDrive N's row of the members' table in the last script ("" when it is not listed).
member_row() { row "-g c=9" "$1"; }

run --fresh --drives 2 --ios 50 --seed 3 || fail "the first run"
serve serving --ios 20 --seed 4
acts socket "-d t=1"

ask socket "-d d=2 s=1" "-s c=97 s=1" "-g c=9" "-g c=10" || { cat "$socks/reply"; fail "pDrive 2 unplugged and rescanned"; }
reply "-s c=97 s=1" | grep -q "^Found 1 pDrive(s) again$" || { cat "$socks/reply"; fail "the rescan did not find pDrive 2"; }
[[ "$(member_row 2)" == "2 -- 2 "* ]] || { cat "$socks/reply"; fail "pDrive 2 is not back holding vDrive 2"; }
[[ "$(row "-g c=10" 2)" == "0 "* ]] || { cat "$socks/reply"; fail "vDrive 2 is not whole again"; }
acts socket "-s c=150 v=2"
shows "vDrive 2" "vDrive 2 after its member came back"

ask socket "-d d=3 s=1" "-d v=3" "-s c=97 s=0" "-g c=9"
refusal_of "-s c=97 s=0" "a member whose tier device was deleted while it was away"
reply "-s c=97 s=0" | grep -q "pDrive\[3\] holds vDrive ref .*, deleted or moved while it was away - not taken back" ||
  { cat "$socks/reply"; fail "the refusal does not say why"; }
reply "-s c=97 s=0" | grep -q "The way: -s c=4 d=3 f " || { cat "$socks/reply"; fail "the refusal gives no way"; }
[[ "$(member_row 3)" == "F9 "* ]] || { cat "$socks/reply"; fail "pDrive 3 was taken back: $(member_row 3)"; }

acts socket "-s c=4 d=3 f" "-d d=3"
ask socket "-s c=97 s=0" "-g c=9" || { cat "$socks/reply"; fail "the rescan after pDrive 3 was removed"; }
reply "-s c=97 s=0" | grep -q "^Found 1 pDrive(s) again$" || { cat "$socks/reply"; fail "the rescan did not find pDrive 3"; }
[[ "$(member_row 3)" == "0 -- -- "* ]] || { cat "$socks/reply"; fail "pDrive 3 is not back blank: $(member_row 3)"; }
acts socket "-i c=1 d=3" "-c v r=15 d=3 s=8000" "-s c=150 v=3"
shows "vDrive 3" "a device on pDrive 3 after it came back"
stop_serving serving

for seed in 5 6; do
  whole "$seed" "start $seed"
  devices 2 "start $seed"
done
devices_checked "the second start"
echo "member return: ok"
