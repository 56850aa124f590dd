#!/usr/bin/env bash
# Deleting one drive leaves the others: a drive over each member (the default drive deleted by its name, a
# single drive made over its fast tier device and written by the next run, a second one over the slow
# member). Each delete of the second drive that acts (plain, f, and s=2, which clears its member) leaves the first online on its
# LUN; with a stand-alone device on a host LUN beside the second drive, the deletes that would clear that
# member (s=2, s=1 f) are refused with their reason, its sectors kept. The next two starts find the first
# drive with its data and the device on its LUN, a disk of the run the second start checks. Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

serve made --fresh --ios 20 --seed 3
ask socket "-g c=11" || { cat "$socks/reply"; fail "the drives"; }
name=$(row "-g c=11" 0 | awk '{ print $2 }')
[ -n "$name" ] || { cat "$socks/reply"; fail "the default drive's name"; }
# Deleted by its name, the drive is the line's to remove: the machine ends cleanly.
acts socket "-d t=241 n=$name" "-c t m=15 v=0"
stop_serving made
serve second --ios 200 --seed 4
in_log second "disk 0: tiered drive tdrive0 .*, 122880 blocks" "the single drive is not the run's disk"
ask socket "-g c=1 t=0" "-g c=10" || { cat "$socks/reply"; fail "the first drive and the tier devices"; }
lun=$(reply "-g c=1 t=0" | grep -o ' lun=[0-9]*' | cut -d= -f2)
slow=$(reply "-g c=10" | awk '$4 == "-" && $5 == 1 { print $1; exit }')
[ -n "$lun" ] && [ -n "$slow" ] || { cat "$socks/reply"; fail "the first drive's LUN or the slow tier device"; }
# Alone on its member, the second drive may clear it.
acts socket "-c t m=15 v=$slow" "-d t=1 s=2"
online 0 "$lun" "after \"-d t=1 s=2\" cleared the second drive's member"
made() { reply "$1" | grep -o 'Assigned Single-disk vDrive number [0-9]*' | awk '{print $NF}'; }
acts socket "-i c=1" "-c v r=15 d=1 s=20000" "-c v r=15 d=1 b=20000 s=20000"
slow=$(made "-c v r=15 d=1 s=20000") device=$(made "-c v r=15 d=1 b=20000 s=20000")
acts socket "-c t m=15 v=$slow" "-s c=150 v=$device"
shows "vDrive $device" "the stand-alone device"
# Its extent: 64 MiB of pDrive 1 from 64 MiB on, behind the second drive's tier device.
sectors=$(extent nvme1n1.img 64 64)
kept() { [ "$(extent nvme1n1.img 64 64)" = "$sectors" ] || fail "$1: the sectors of the device on its host LUN changed"; }
whole_beside() {
  online 0 "$lun" "$1"
  shows "vDrive $device" "$1"
  kept "$1"
}
for line in "-d t=1" "-d t=1 f"; do
  acts socket "$line"
  whole_beside "after \"$line\""
  acts socket "-c t m=15 v=$slow"
done
for line in "-d t=1 s=2" "-d t=1 s=1 f"; do
  refuses socket "$line" "a delete that clears the member where a device the host reads lies"
  whole_beside "after \"$line\" was refused"
done
acts socket "-d t=1"
whole_beside "after the second drive was deleted"
stop_serving second

whole 5 "the first start after the deletes"
devices 1 "the first start after the deletes"
whole 6 "the second start after the deletes"
devices 1 "the second start after the deletes"
devices_checked "the second start after the deletes"
echo "delete drive: ok"
