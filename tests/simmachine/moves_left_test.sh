#!/usr/bin/env bash
# Page moves of every kind the machine makes (the scan's exchanges in idle periods, directed exchanges 147,
# promote-immediate 142, the copies 86 and 85) under NOT READY writes of a member: the one the move writes
# its data to or the one it reads them from, in its data area (a move gives up and rolls back) or in its
# page map (the roll-back's own writes fail: the move is left, its pages held), once or twelve times (the
# move's own tries and a placement's or two), after which the rule passes. The scan's next period places a
# move left: every read of the host's verify pass answers its data; requests to held pages that failed
# while the rule held are the driver's (the run says so), never the rule's (it names writes); the next
# start finds every block as written. The table is generated: move kind x member (fast, slow) x area x
# once/twelve times x slow-member kind (nvme, ahci); CI runs a sample of it, PELLMOR_SWEEP > 1 the whole.
#   moves_left_test.sh SIMMACHINE FOLDER
set -u
sim=$1
root=$2
sweep=${PELLMOR_SWEEP:-1}
[[ $sweep =~ ^[0-9]+$ ]] && ((sweep >= 1)) || sweep=1
rm -rf "$root"
mkdir -p "$root"

# Each kind's lines (none: the scan's own exchanges while idle) and its run.
{ echo "-s c=50 t=0 s=0"; for _ in 1 2 3; do echo "-s c=147 t=0 p=10 b=0"; echo "-s c=147 t=0 p=0 b=10"; done; } \
  >"$root/directed.txt"
{ for p in 10 14 18; do echo "-s c=142 t=0 p=$p n=4 s=240"; done; } >"$root/immediate.txt"
{ echo "-s c=50 t=0 s=0"; for p in 0 2 4; do echo "-s c=86 t=0 p=$p e=$((16 + p)) n=2 m=2 s=0"; done; } >"$root/copy86.txt"
{ echo "-s c=50 t=0 s=0"; for _ in 1 2; do echo "-s c=85 t=0 p=4 v=0,1 e=6 n=2 m=2 s=0"; done; } >"$root/copy85.txt"
kind_args() {
  case $1 in
    scan) echo "--ios 1000 --idle-periods 8" ;;
    *) echo "--ios 1500 --idle-periods 6 --mgmt-script $root/$1.txt" ;;
  esac
}
# Blocks of a member: its data area, and the start of its page map (the entries of the drive's first pages).
area_range() { [ "$1" = data ] && echo 0-122879 || echo 2097040-2097090; }
# The member's name by tier and kind.
member_name() {
  if [ "$1" = fast ]; then echo nvme0n1; elif [ "$2" = ahci ]; then echo ahci1p0; else echo nvme1n1; fi
}

# KIND TIER AREA TIMES MEMBERKIND: one run under the rule and the next start; prints the cell's row.
cell() {
  local kind=$1 tier=$2 area=$3 times=$4 mk=$5
  local name="$kind $tier $area ${times} $mk" dir="$root/$kind-$tier-$area-$times-$mk"
  local out="$dir.log" member rule
  member=$(member_name "$tier" "$mk")
  rule="$member:write:$(area_range "$area"):not-ready:$times"
  "$sim" --images "$dir" --fresh --seed 16 --processors 2 --no-hibernate --slow-member "$mk" --ios 50 >"$out" 2>&1 ||
    { cat "$out"; echo "FAIL: $name: the drive was not made"; return 1; }
  # shellcheck disable=SC2046  # the kind's options, word by word
  "$sim" --images "$dir" --seed 17 --processors 2 --no-hibernate --trace $(kind_args "$kind") \
    --faults "$rule" >"$out" 2>&1
  local rc=$? why=""
  grep "^simmachine: FAULT" "$out" | grep -qv "failed: SRB status" && why="wrong data"
  grep -q "^simmachine: FAULT: verify" "$out" && why="${why:+$why, }verify reads failed after the rule passed"
  grep -q "failed as injected: \(verify \)\{0,1\}read of" "$out" && why="${why:+$why, }a read counted as the rule's"
  grep -q "fault rule $rule: fired $times of $times time" "$out" || why="${why:+$why, }the rule did not fire its times"
  local during placing
  during=$(grep -c "^simmachine: FAULT: .*failed: SRB status" "$out")
  placing=$(grep -c "a move left for the next start: placing it now\|left by an earlier copy: placing it" "$out")
  "$sim" --images "$dir" --seed 18 --processors 2 --no-hibernate --ios 0 >"$out.2" 2>&1 ||
    why="${why:+$why, }the next start failed"
  grep -q "all as written" "$out.2" || why="${why:+$why, }the next start's check"
  printf "%-9s | %-4s member | %-4s | %-5s | %-4s | exit %d, %s host requests failed while held, %s placements | %s\n" \
    "$kind" "$tier" "$area" "$([ "$times" = 1 ] && echo once || echo "x$times")" "$mk" "$rc" "$during" "$placing" \
    "${why:-ok}"
  if [ -n "$why" ]; then
    grep -m 12 "FAULT\|failed as injected\|fault rule\|placing it" "$out"
    return 1
  fi
  rm -rf "$dir" "$out" "$out.2"
}

kinds=(scan directed immediate copy86 copy85)
cells=()
for kind in "${kinds[@]}"; do
  for tier in fast slow; do
    for area in map data; do
      for times in 1 12; do
        for mk in nvme ahci; do cells+=("$kind $tier $area $times $mk"); done
      done
    done
  done
done
# The sample: the scan's exchange and a copy left and placed, on each member kind (the test host's tests
# walk every kind of move cheaply; here the machine's own scan and lines place them).
if ((sweep > 1)); then
  pick=("${cells[@]}")
else
  pick=("scan slow map 12 nvme" "copy86 slow map 12 ahci")
fi
failed=0
for c in "${pick[@]}"; do
  # shellcheck disable=SC2086
  cell $c || failed=$((failed + 1))
done
echo "${#pick[@]} cells, $failed failed"
((failed == 0))
