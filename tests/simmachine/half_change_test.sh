#!/usr/bin/env bash
# A change of several members' metadata that one member's metadata refuses once (a NOT READY write past its
# data) is made on every member or on none: the line answers status 126 and says "taken back", or 127 and
# says the next start finishes it, never 0. The drive stays online on its host LUN (at its size when taken
# back) beside the stand-alone tier device on its own, and after the stop the next two starts find both,
# with every block the workload wrote, and offer no fresh start. One machine's images go through the cases
# in turn (a case finished by the next start is the last of its kind; the second start after a case is the
# next case's first session). The rule falls on the fast member, the slow one or both, as the case says
# (PELLMOR_SWEEP above 1: every case with each, on a copy of the images as the case found them).
# Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"
members=(nvme0n1 nvme1n1 both)

# The cases, one a line: NAME|MEMBER THE RULE FALLS ON|LINES THAT SET IT UP|LINES ANSWERED 0 BEFORE IT|THE
# LINE|LINES AFTER IT. The set-up runs in a session of its own (its metadata writes meet no rule); lines are
# separated by ";". Between them the members answer both ways: the delete and the conversion are taken back,
# the new layout (whose slow member refuses its map) and the tier given up (whose given-up fast member
# refuses it) are finished by the next start. An expansion, of the drive's device or the stand-alone one, is
# refused before it writes (each shares its member with the other): said, and nothing changes; each is sent
# before a line the rule meets.
offline="-s c=121 t=0" online="-s c=120 t=0"
cases=(
  "delete|nvme0n1|||-d t=0|"
  "init mode|both||$offline|-s c=87 t=0 s=6 f|$online"
  "new map layout|nvme1n1||-s c=152 v=0 s=2000;-s c=152 v=DEVICE s=2000;$offline|-r c=8 t=0 s=1|$online"
  "tier given up|nvme0n1|-s c=50 t=0 s=0;$offline;-s c=87 t=0 s=6 f;$online;-s c=88 t=0 s=1;-s c=89 t=0 s=1;MIGRATE;-s c=88 t=0 s=0||-s c=92 t=0 m=15|"
)

# split TEXT: the lines of TEXT (";" between them), DEVICE named, in the array `split`.
split() {
  local l
  split=()
  IFS=';' read -r -a l <<<"$1"
  for l in "${l[@]}"; do split+=("${l//DEVICE/$device}"); done
}
# set_up NAME TEXT: the lines of TEXT in a session without rules.
set_up() {
  local l
  split "$2"
  ((${#split[@]})) || return 0
  serve "set-up $1" --ios 20 --seed 7
  second_start "$socks/set-up $1"
  for l in "${split[@]}"; do
    if [ "$l" = MIGRATE ]; then migrate_fast_tier_off; else lines "$l"; fi
  done
  stop_serving "set-up $1"
}
# answered LINE WHAT: the last script's reply to LINE is 126 and says taken back, or 127 and says the next
# start finishes it; which, in `answer`.
answered() {
  local r
  r=$(reply "$1")
  if grep -q "^status 126, " <<<"$r" && grep -q -- "- it is taken back" <<<"$r"; then
    answer=126
  elif grep -q "^status 127, " <<<"$r" && grep -q -- "- it is finished at the next start" <<<"$r"; then
    answer=127
  else
    cat "$socks/reply"
    fail "$2: \"$1\" answered neither 126 (taken back) nor 127 (finished at the next start)"
  fi
}
# found_in LOG WHAT [BLOCKS]: the start that wrote LOG found the drive (of BLOCKS) and the device, checked
# every block the run before wrote, called nothing a fault and offered no fresh start.
found_in() {
  local out=$1  # what the checks of lib.sh read
  no_fault "$2"
  expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "$2"
  devices 1 "$2"
  devices_checked "$2"
  [ -z "${3:-}" ] || expect_line "disk 0: tiered drive tdrive0 .*, $3 blocks of 512 bytes" "$2: the drive's size"
}
# second_start LOG: the start that wrote LOG is the second after the last case (none before the first).
second_start() {
  [ -z "$last" ] || found_in "$1" "the second start after the $last" "$last_size"
  last=
}

# run_case MEMBER NAME SET-UP BEFORE LINE AFTER: the case with the rule on MEMBER (both: on each), on the
# images as they are.
run_case() {
  local rule="$1:write:2097000-4194303:not-ready:1" lun size l  # past the data of either member
  [ "$1" = both ] && rule=${rule#both:}
  local what="$2 (rule on $1)"
  shift 2
  set_up "$what" "$1"
  serve "$what" --ios 20 --seed 4 --faults "$rule"
  second_start "$socks/$what"
  # A start numbers the devices as it finds them.
  device=$(sed -n 's/^simmachine: disk 1: stand-alone tier device vdrive\([0-9]*\) at .*/\1/p' "$socks/$what")
  [ -n "$device" ] || { cat "$socks/$what"; fail "$what: the stand-alone tier device not found"; }
  ask socket "-g c=1 t=0" || { cat "$socks/reply"; fail "$what: the drive before the line"; }
  lun=$(reply "-g c=1 t=0" | grep -o ' lun=[0-9]*' | cut -d= -f2)
  size=$(reply "-g c=1 t=0" | grep -o 'usedsize=0x[0-9a-f]*')
  [ -n "$lun" ] && [ -n "$size" ] || { cat "$socks/reply"; fail "$what: the drive's LUN and size"; }
  split "$2"
  local before=("${split[@]}")
  split "$4"
  ask socket "${before[@]}" "$3" "${split[@]}" "${states[@]}" "-g c=1 t=0"
  for l in "${before[@]}"; do
    case "$l" in
    "-s c=152 "*) refusal_of "$l" "$what: the expansion" ;;
    *) reply "$l" | grep -q "^status 0, " || { cat "$socks/reply"; fail "$what: \"$l\""; } ;;
    esac
  done
  answered "$3" "$what"
  echo "$what: \"$3\" answered $answer"
  for l in "${split[@]}"; do
    reply "$l" | grep -q "^status 0, " || { cat "$socks/reply"; fail "$what: \"$l\" after the line"; }
  done
  online 0 "$lun" "$what: $answer"
  shows "vDrive $device" "$what: $answer"
  [ "$answer" = 127 ] || reply "-g c=1 t=0" | grep -q "$size " ||
    { cat "$socks/reply"; fail "$what taken back: the drive's size"; }
  stop_serving "$what"
  size=$((${size#usedsize=}))
  [ "$answer" = 127 ] && size=
  run --ios 20 --seed 5 || fail "the first start after the $what ($answer)"
  found_in "$out" "the first start after the $what ($answer)" "$size"
  # The next case's first session is the second start.
  last="$what ($answer)" last_size=$size
}

run --fresh --standalone --ios 20 --seed 3 || fail "the first run"
last=
for c in "${cases[@]}"; do
  IFS='|' read -r name member setup before line after <<<"$c"
  if ((${PELLMOR_SWEEP:-1} > 1)); then
    cp -a --sparse=always "$dir" "$dir.case"
    for m in "${members[@]}"; do
      rm -rf "$dir" && cp -a --sparse=always "$dir.case" "$dir"
      run_case "$m" "$name" "$setup" "$before" "$line" "$after"
      run --ios 20 --seed 6 || fail "the second start after the $last"
      second_start "$out"
    done
    rm -rf "$dir" && mv "$dir.case" "$dir"
  fi
  run_case "$member" "$name" "$setup" "$before" "$line" "$after"
done
run --ios 20 --seed 6 || fail "the second start after the $last"
second_start "$out"
echo "half change: ok"
