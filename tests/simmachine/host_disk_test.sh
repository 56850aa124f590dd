#!/usr/bin/env bash
# A namespace the host reads as a disk of its own (--plain-disks) is a drive the host reads: on a machine
# serving after its workload, a line that lays records, a tier device or a drive on it, fills or clears it,
# or removes it is refused with its reason and the way, and its sectors stay (its end, where a GPT disk
# keeps its backup header, its start and its middle); the pDrive list names it. A session booted from the
# images (the machine not running) knows the host's disks from the manifest and refuses the same lines.
# The next start finds the disks and calls nothing a fault.
# Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

serve first --fresh --plain-disks --ios 200 --seed 3
# The disks are 128 MiB: their first, middle and last 2 MiB.
ends() { echo "$(extent nvme0n1.img 0 2)$(extent nvme0n1.img 63 2)$(extent nvme0n1.img 126 2)"; }
before=$(ends)
takes=("-i c=1 d=0" "-i c=1" "-c v r=15 d=0 s=1000" "-c t m=15 d=0" "-s c=246 d=0 f" "-s c=81 d=0 b=0 n=1 s=170"
  "-s c=70 s=0" "-s c=71" "-d d=0")
# refused_for_the_host LINE WHERE: the last script refused LINE with the host's disk as its reason, and the way.
refused_for_the_host() {
  refusal_of "$1" "$2: a line that writes or takes the host's own disk"
  reply "$1" | grep -q "^Error, pDrive\[0\] is the host's own disk - take it off the host first" ||
    { cat "$socks/reply"; fail "$2: \"$1\" refused without the host's disk as its reason"; }
  reply "$1" | grep -q "^  The way: -s c=167 d=0 s=0 m=1 takes it off the host" ||
    { cat "$socks/reply"; fail "$2: \"$1\" refused without the way"; }
}
for line in "${takes[@]}"; do
  ask socket "$line"
  refused_for_the_host "$line" socket
  [ "$(ends)" = "$before" ] || fail "after \"$line\": the host's disk changed"
done
ask socket "-g c=9"
reply "-g c=9" | grep -q "^ 0  0  -- -- hidden" && { cat "$socks/reply"; fail "the host's disk listed as hidden"; }
stop_serving first

# Booted from the images: one session, every line refused, the disk as it was.
ask images "${takes[@]}"
for line in "${takes[@]}"; do refused_for_the_host "$line" "the session booted from the images"; done
[ "$(ends)" = "$before" ] || fail "the session booted from the images changed the host's disk"

run --plain-disks --ios 20 --seed 4 || fail "the start after the refused lines"
no_fault "the start after the refused lines"
echo "host's disk: ok"
