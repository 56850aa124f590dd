#!/usr/bin/env bash
# A second drive over a member of the first: each member has room for one drive's page map, and the default
# drive's fills both. A drive over a tier device in a member's free space, single or tiered, is refused with
# its reason, on a serving machine and in a session booted from the images; the first drive stays online on
# its LUN, also after the engine restarts from the members' metadata, and the next two starts find it with
# its data. Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

serve first --fresh --ios 200 --seed 3
# A tier device in each member's free space is made: it is the drives over them that may not be.
acts socket "-c v r=15 d=0 b=100000 s=20000"
refuses socket "-c t m=15 v=2" "a single drive over a tier device on tDrive 0's fast member"
online 0 0 "after the single drive was refused"
acts socket "-c v r=15 d=1 b=100000 s=20000"
refuses socket "-c t m=32 v=2,3" "a tiered drive over tier devices on tDrive 0's members"
online 0 0 "after the tiered drive was refused"
[ -z "$(row "-g c=11" 1)" ] || { cat "$socks/reply"; fail "a refused drive is configured"; }
acts socket "-r c=99 t=0"
online 0 0 "after the engine restarted from the members' metadata"
stop_serving first

# Offline, the tier devices numbered as the session finds them: refused the same.
ask images "-g c=10" || { cat "$socks/reply"; fail "the tier devices offline"; }
fast=$(reply "-g c=10" | awk '$4 == "-" && $5 == 0 { print $1; exit }')
slow=$(reply "-g c=10" | awk '$4 == "-" && $5 == 1 { print $1; exit }')
[ -n "$fast" ] && [ -n "$slow" ] || { cat "$socks/reply"; fail "the stand-alone tier devices are not found offline"; }
ask images "-c t m=15 v=$fast" "-c t m=32 v=$fast,$slow" "${states[@]}"
refusal_of "-c t m=15 v=$fast" "a single drive offline"
refusal_of "-c t m=32 v=$fast,$slow" "a tiered drive offline"
online 0 0 "offline, after the refusals"

whole 4 "the first start after the refused drives"
whole 5 "the second start after the refused drives"
echo "second drive: ok"
