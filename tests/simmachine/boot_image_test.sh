#!/usr/bin/env bash
# A boot image for one drive never lands on what the host reads of another: with the first drive's tier
# devices left at the start of the members (the drive deleted) and shown on host LUNs of their own, and a
# new drive over tier devices further in, the new drive's boot image (GPT, MBR), which writes the start of
# each of its members, is refused with its reason and the devices' sectors stay. The next two starts find
# the new drive and its data, and the devices on their LUNs as disks of the run, the second checking them. Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

serve first --fresh --ios 200 --seed 3
acts socket "-d t=0" "-s c=150 v=0" "-s c=150 v=1" "-c v r=15 d=0 b=100000 s=20000" \
  "-c v r=15 d=1 b=100000 s=20000" "-c t m=32 v=2,3"
shows "vDrive 0" "the first drive's fast tier device"
shows "vDrive 1" "the first drive's slow tier device"
drive=$(reply "-g c=11" | awk '$1 ~ /^[0-9]+$/ && $2 == "OK" { print $1; exit }')
ask socket "-g c=1 t=${drive:-0}" || { cat "$socks/reply"; fail "the new drive's settings"; }
ref=$(grep -o 'tref=[0-9a-fA-F]*' "$socks/reply" | cut -d= -f2 | tr a-f A-F)
[ -n "$ref" ] || { cat "$socks/reply"; fail "the new drive's reference"; }
# The tier devices' extents: the first 64 MiB of each member, the boot image's sectors among them.
fast=$(extent nvme0n1.img 0 64) slow=$(extent nvme1n1.img 0 64)
kept() {
  [ "$(extent nvme0n1.img 0 64)" = "$fast" ] || fail "$1: the sectors of vDrive 0 on its host LUN changed"
  [ "$(extent nvme1n1.img 0 64)" = "$slow" ] || fail "$1: the sectors of vDrive 1 on its host LUN changed"
}
for mode in 1 2; do
  refuses socket "-i c=3 s=$ref m=$mode" "a boot image (m=$mode) over the tier devices the host reads"
  kept "after the boot image m=$mode"
  shows "vDrive 0" "after the boot image m=$mode"
  shows "vDrive 1" "after the boot image m=$mode"
done
stop_serving first

run --ios 20 --seed 4 || fail "the first start after the boot images"
no_fault "the first start after the boot images"
devices 2 "the first start after the boot images"
whole 5 "the second start after the boot images"
devices 2 "the second start after the boot images"
devices_checked "the second start after the boot images"
echo "boot image: ok"
