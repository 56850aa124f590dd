#!/usr/bin/env bash
# Members taken out while the machine serves, the machine stopped with them out: at the next start each is
# back with what the members that stayed say. On two drives' machine, drive 1 deleted (its tier devices
# vDrive 2 and vDrive 3 stay, off the host): the member of vDrive 3 unplugged and vDrive 3 deleted meanwhile
# is held out at the start (its device not brought back), shown unplugged for the operator's clear (f); the member of vDrive 2
# unplugged while nothing of its own changed comes back whole. Cleared as the way says, the member is blank
# at the next start, and the two starts after find the drive and vDrive 2, every block checked. Arguments:
# the machine, a work folder, qxmgmt, the slow members' kind (nvme or ahci).
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"
kind=${4:-nvme}
options=()
[ "$kind" = nvme ] || options=(--slow-member "$kind")

# holder V: the pDrive holding vDrive V in the members' table of the last script.
holder() { reply "-g c=9" | awk -v v="$1" '$1 ~ /^[0-9]+$/ && $4 == v { print $1; exit }'; }
member_row() { row "-g c=9" "$1"; }

run --fresh --drives 2 "${options[@]}" --ios 50 --seed 3 || fail "the first run"
serve serving --ios 20 --seed 4
acts socket "-d t=1"
ask socket "-g c=9"
p2=$(holder 2)
p3=$(holder 3)
[ -n "$p2" ] && [ -n "$p3" ] || { cat "$socks/reply"; fail "no members of vDrive 2 and vDrive 3"; }
acts socket "-d d=$p3 s=1" "-d v=3" "-d d=$p2 s=1"
stop_serving serving

ask images "-g c=9" "-g c=10" || { cat "$socks/reply"; fail "the start after the members were away"; }
[[ "$(member_row "$p3")" == "F9 "* ]] || { cat "$socks/reply"; fail "pDrive $p3 was taken back: $(member_row "$p3")"; }
[ -z "$(row "-g c=10" 3)" ] || { cat "$socks/reply"; fail "vDrive 3, deleted while its member was away, is back"; }
[[ "$(member_row "$p2")" == "2 -- 2 "* ]] || { cat "$socks/reply"; fail "pDrive $p2 is not back holding vDrive 2"; }
[[ "$(row "-g c=10" 2)" == "0 "* ]] || { cat "$socks/reply"; fail "vDrive 2 is not whole"; }
# Without f the clear is refused (the member is out), as after a rescan's refusal.
ask images "-s c=4 d=$p3"
refusal_of "-s c=4 d=$p3" "a clear of the held member without f"

ask images "-s c=4 d=$p3 f" "-s c=150 v=2" || { cat "$socks/reply"; fail "the way"; }
ask images "-g c=9" "-g c=10"
[[ "$(member_row "$p3")" == "0 -- -- "* ]] || { cat "$socks/reply"; fail "pDrive $p3 is not blank: $(member_row "$p3")"; }
[ -z "$(row "-g c=10" 3)" ] || { cat "$socks/reply"; fail "vDrive 3 is back after the clear"; }

for seed in 5 6; do
  whole "$seed" "start $seed"
  devices 1 "start $seed"
done
devices_checked "the second start"
echo "member away: ok ($kind)"
