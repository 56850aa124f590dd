#!/usr/bin/env bash
# A stand-alone tier device on a host LUN is a drive the host reads: with it on a member that holds no
# tiered drive's tier in use (the drive deleted), a line that fills its sectors, clears the member's
# metadata (its records among them), makes a drive over the whole member or deletes the device itself is
# refused with its reason, and its sectors stay, on the serving machine and in a session booted from its
# images. The next two starts find it on its LUN, beside a drive made again, as a disk of the run:
# the second checks what the first wrote on it.
# Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

serve first --fresh --ios 200 --seed 3
acts socket "-c v r=15 d=0 b=100000 s=20000" "-s c=150 v=2"
[[ "$(row "-g c=12 s=0" 1)" == "OK vDrive 2 "* ]] || { cat "$socks/reply"; fail "host LUN 1 does not show vDrive 2"; }
acts socket "-d t=0"
# vDrive 2's extent: blocks 100000h-11FFFFh of pDrive 0, 512 MiB on.
device=$(extent nvme0n1.img 512 64)
kept() {
  [ "$(extent nvme0n1.img 512 64)" = "$device" ] || fail "$1: the sectors of vDrive 2 on its host LUN changed"
}
takes=("-s c=81 d=0 b=100000 n=1 s=170" "-s c=4 d=0" "-s c=246 d=0 f" "-d v=2" "-d v=2 f")
for line in "${takes[@]}"; do
  refuses socket "$line" "a line that writes or clears what the host reads of vDrive 2"
  kept "after \"$line\""
  shows "vDrive 2" "after \"$line\""
done
acts socket "-c t m=32 v=0,1"
stop_serving first
# A session booted from the images finds the device on its LUN, under its number, as the machine left it: the
# same lines refused.
ask images "-g c=9" "${states[@]}"
v=$(reply "-g c=12 s=0" | awk '$2 == "OK" && $3 == "vDrive" { print $4; exit }')
[ -n "$v" ] || { cat "$socks/reply"; fail "the session booted from the images: no host LUN shows the device"; }
offline=("-s c=81 d=0 b=100000 n=1 s=170" "-s c=4 d=0" "-s c=246 d=0 f" "-d v=$v" "-d v=$v f")
ask images "${offline[@]}" "${states[@]}"
for line in "${offline[@]}"; do refusal_of "$line" "the session booted from the images"; done
kept "the session booted from the images"
shows "vDrive $v" "the session booted from the images"

run --ios 20 --seed 4 || fail "the first start after the refused lines"
no_fault "the first start after the refused lines"
devices 1 "the first start after the refused lines"
whole 5 "the second start after the refused lines"
devices 1 "the second start after the refused lines"
devices_checked "the second start after the refused lines"
echo "LUN device: ok"
