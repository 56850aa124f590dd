#!/usr/bin/env bash
# A namespace the host reads as a disk of its own (--plain-disks) is a drive the host reads: on a machine
# serving after its workload, each line of the code table that lays records, a tier device or a drive on it,
# fills or clears it, moves pages over it, shows it on a LUN of its own or removes it is refused with its
# reason and the way (or by its code's own check first), and its sectors stay (its end, where a GPT disk
# keeps its backup header, its start and its middle); the pDrive list names it. A session booted from the
# images (the machine not running) knows the host's disks from the manifest and refuses the same lines, and
# those over a disk it shows on a LUN of its own.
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
# Every line of the code table that writes a member's sectors, lays something on it, moves its pages, shows
# it on a LUN of its own or removes it, made for pDrive 0 with a usual value for each of its options; then the
# creates and the lines that reach every blank member.
table_lines() {
  "$q" --codes | awk -F'  ' '
    $1 ~ /^-(g|c) / { next }
    { base = $2; sub(/;.*/, "", base) }
    base ~ /^(settings|reads only|the engine restarts)/ { next }
    { opts = $3; gsub(/[()]|options /, "", opts); if (opts !~ /(^| )d( |$)/) next
      line = $1; sub(/ \(.*/, "", line); sub(/d=N/, "d=0", line)
      split("s=1 b=0 n=1 m=0 t=0 v=0 e=1 p=0 i=0", given, " ")
      n = split(opts, o, " ")
      for (i = 1; i <= n; i++) {
        if (o[i] == "d") { if (line !~ /d=0/) line = line " d=0"; continue }
        if (line ~ ("(^| )" o[i] "=")) continue
        for (g in given) if (substr(given[g], 1, 2) == o[i] "=") line = line " " given[g]
      }
      print line }'
}
mapfile -t takes < <(table_lines)
((${#takes[@]} > 15)) || fail "the code table gave ${#takes[@]} lines that write a member"
takes+=("-s c=246 d=0 f" "-i c=1" "-c v r=15 d=0 s=1000" "-c t m=15 d=0" "-c h d=0" "-c x d=0" "-s c=70 s=0" "-s c=71")
# Lines their codes refuse before they would reach the disk, each with its own reason: the slot is the disk's,
# no host LUN to take it off, no drive 0.
own_refusal=("-s c=36 d=0 n=1" "-s c=162 d=0" "-s c=241 t=0 d=0")
# refused_for_the_host LINE WHERE: the last script refused LINE with the host's disk as its reason, and the way.
refused_for_the_host() {
  refusal_of "$1" "$2: a line that writes or takes the host's own disk"
  [[ " ${own_refusal[*]/%/,} " == *" $1, "* ]] && return 0
  reply "$1" | grep -q "^Error, pDrive\[0\] is the host's own disk - take it off the host first" ||
    { cat "$socks/reply"; fail "$2: \"$1\" refused without the host's disk as its reason"; }
  reply "$1" | grep -q "^  The way: -s c=167 d=0 s=0 m=1 takes it off the host" ||
    { cat "$socks/reply"; fail "$2: \"$1\" refused without the way"; }
}
# The second disk, taken off the host and shown whole on a host LUN of its own (-s c=161 d=1), is what the host
# reads there: the lines over it are refused with that reason and the way; taken off the LUN and given back to
# the host, it is kept.
ends1() { echo "$(extent nvme1n1.img 0 2)$(extent nvme1n1.img 63 2)$(extent nvme1n1.img 126 2)"; }
before1=$(ends1)
on_lun=("-i c=1 d=1" "-c v r=15 d=1 s=1000" "-c t m=15 d=1" "-s c=246 d=1 f" "-s c=81 d=1 b=0 n=1 s=170" "-s c=4 d=1"
  "-s c=112 d=1 s=1" "-d d=1")
shown_on_lun=("-s c=167 d=1 s=0 m=1" "-s c=108 s=1" "-s c=161 d=1" "${on_lun[@]}" "-s c=162 d=1" "-s c=108 s=0"
  "-s c=167 d=1 s=1 m=1")
refused_on_its_lun() {
  local line
  for line in "${on_lun[@]}"; do
    refusal_of "$line" "$1: the second disk on a LUN of its own"
    reply "$line" | grep -q "^Error, pDrive\[1\] is on host LUN [0-9]* - take it off the host first" ||
      { cat "$socks/reply"; fail "$1: \"$line\" refused without the host LUN as its reason"; }
    reply "$line" | grep -q "^  The way: -s c=162 d=1 takes it off the host" ||
      { cat "$socks/reply"; fail "$1: \"$line\" refused without the way"; }
  done
  [ "$(ends1)" = "$before1" ] || fail "$1: the lines changed the second disk on its host LUN"
}
ask socket "${takes[@]}" "${shown_on_lun[@]}"
for line in "${takes[@]}"; do refused_for_the_host "$line" socket; done
[ "$(ends)" = "$before" ] || fail "the lines changed the host's disk"
refused_on_its_lun socket
ask socket "-g c=9"
reply "-g c=9" | grep -q "^ 0  0  -- -- hidden" && { cat "$socks/reply"; fail "the host's disk listed as hidden"; }
stop_serving first

# Booted from the images: one session, every line refused, the disk as it was.
ask images "${takes[@]}" "${shown_on_lun[@]}"
for line in "${takes[@]}"; do refused_for_the_host "$line" "the session booted from the images"; done
[ "$(ends)" = "$before" ] || fail "the session booted from the images changed the host's disk"

refused_on_its_lun "the session booted from the images"

run --plain-disks --ios 20 --seed 4 || fail "the start after the refused lines"
no_fault "the start after the refused lines"
echo "host's disk: ok"
