#!/usr/bin/env bash
# scripts/seed_sweep.sh over a stand-in machine: SEEDS as a count or a range, each seed of it run and no
# other; anything else refused with the usage before a machine runs; --help. And the fault mixes of
# scripts/fault_mix.sh: a seed draws its mix the same every time, every value of every axis is drawn and a
# value added to an axis joins the draw, no pair that names nothing is drawn; the verdict on a case's two
# runs, over sample outputs of the machine.
#   bash seed_sweep_test.sh WORKDIR
set -uo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work"
failures=0
bad() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# The stand-in machine: records the seed of each run that makes its images, and passes.
cat >"$work/sim" <<SH
#!/usr/bin/env bash
seed=; fresh=0; prev=
for a in "\$@"; do
  [ "\$prev" = --seed ] && seed=\$a
  [ "\$a" = --fresh ] && fresh=1
  prev=\$a
done
[ \$fresh = 1 ] && echo "\$seed" >>"$work/seeds"
echo "simmachine: checked 16384 blocks (0 in doubt, 0 torn across sectors) in 0.01 s real: all as written"
echo "simmachine: all stages passed; shut down cleanly"
SH
chmod +x "$work/sim"

# Seeds as a count and as a range: exactly those seeds run (plain seeds: the mixes' own are left out).
sweep_seeds() {  # SEEDS EXPECTED...
  local given=$1
  shift
  rm -f "$work/seeds"
  SEED_SWEEP_MIXES=0 bash "$scripts/seed_sweep.sh" "$work/sim" "$work/sweep" "$given" 2 >"$work/sweep.log" 2>&1 ||
    { bad "SEEDS $given: the sweep failed"; cat "$work/sweep.log" >&2; return; }
  [ "$(sort -n "$work/seeds" | tr '\n' ' ')" = "$* " ] || bad "SEEDS $given ran seeds $(sort -n "$work/seeds" | tr '\n' ' ')"
  grep -q "^seed sweep: $# seeds run" "$work/sweep.log" || bad "SEEDS $given: the summary says $(tail -n 1 "$work/sweep.log")"
}
sweep_seeds 3 1 2 3
sweep_seeds 5001-5007 5001 5002 5003 5004 5005 5006 5007
sweep_seeds 0009-0011 9 10 11

for given in 5000- -5 abc 7-3 0 1-2-3 "5 000" 1e3 ""; do
  rm -f "$work/seeds"
  bash "$scripts/seed_sweep.sh" "$work/sim" "$work/sweep" "$given" 2 >"$work/refused.log" 2>&1
  rc=$?
  [ "$rc" = 2 ] || bad "SEEDS \"$given\": exit $rc, expected the usage error 2"
  grep -q "^usage: seed_sweep.sh SIMMACHINE FOLDER SEEDS" "$work/refused.log" || bad "SEEDS \"$given\": no usage line"
  [ ! -e "$work/seeds" ] || bad "SEEDS \"$given\": a machine ran"
done
bash "$scripts/seed_sweep.sh" "$work/sim" "$work/sweep" 3 two >"$work/refused.log" 2>&1
[ $? = 2 ] || bad "JOBS two: not refused"
bash "$scripts/seed_sweep.sh" --help >"$work/help.log" 2>&1 || bad "--help failed"
grep -q "seed_sweep.sh SIMMACHINE FOLDER SEEDS \[JOBS\]" "$work/help.log" && grep -q "FIRST-LAST" "$work/help.log" ||
  bad "--help does not say how to call it"

# ---- the fault mixes ---------------------------------------------------------------------------------
# shellcheck source=scripts/fault_mix.sh
source "$scripts/fault_mix.sh"
draws="$work/draws"
: >"$draws"
for seed in $(seq 1 300); do
  mix_draw "$seed"
  mix_text >>"$draws"
done
for seed in 7 250; do
  mix_draw "$seed"
  [ "$(mix_text)" = "$(sed -n "${seed}p" "$draws")" ] || bad "seed $seed draws another mix the second time"
done
for axis in "${mix_axes[@]}"; do
  declare -n values="mix_$axis"
  for value in "${values[@]}"; do
    grep -q "\b$axis=$value\b" "$draws" || bad "$axis=$value is never drawn over 300 seeds"
  done
  unset -n values
done
grep -E "op=(write|flush|trim) status=corrupt" "$draws" && bad "a flipped byte drawn for another operation than a read"
grep -E "op=flush .*area=[^a]" "$draws" && bad "blocks drawn for a flush"
grep -E "op=trim .*area=[^d]" "$draws" && bad "a trim drawn outside the data area"
grep -E "area=spare .*moves=(none|copies)" "$draws" && bad "the spare page drawn without the scan's exchanges"
grep -E "op=write .*area=meta.* with=[^c].* moves=none" "$draws" | grep -v "with=c" &&
  bad "metadata writes drawn where nothing writes the metadata"
grep -E "area=device .*lun=none" "$draws" && bad "the stand-alone device's blocks drawn on a machine without one"
grep -E "moves=(scan|copies) .*mode=single" "$draws" && bad "page moves drawn for a single drive"
grep -E "moves=copies .*config=one .*copied=every" "$draws" && bad "copies on every drive drawn for a machine of one"
# (a flush reaches the fast member only for the device on it)
grep -E "member=fast area=[^d].*mode=single" "$draws" | grep -v "^op=flush .*lun=device" && bad "a single drive's empty fast member drawn for a rule"
grep -E "member=slow area=device" "$draws" && bad "the stand-alone device's blocks drawn on a slow member"
# The machine a mix runs on: the rule names a member of one of its drives (the device's on the first
# drive's fast member), the drives made under the rules are the configuration's, and the workload's
# requests are shared among its disks.
past_first=0 copies_past_first=0
declare -A kinds_seen=() copies_seen=() named_in=()
# The drives a copies script names, in order; "promotes on" for one whose promotes are not off first.
copies_named() {  # SCRIPT
  local line t named="" re=' t=([0-9]+) '
  local -A off=()
  while IFS= read -r line; do
    [[ $line =~ $re ]] || continue
    t=${BASH_REMATCH[1]}
    [[ $line == "-s c=50 t=$t s=0" ]] && off[$t]=1 && named+="${named:+ }$t" && continue
    [ -n "${off[$t]:-}" ] || { echo "promotes on for drive $t"; return; }
  done <"$1"
  echo "${named:-none}"
}
mix_copies_files "$work/copies"
for seed in $(seq 1 300); do
  mix_draw "$seed"
  mix_commands "$seed" sim "$work/d" 1 "$work/copies"
  faulted=" ${mix_faulted[*]} "
  rule=""
  [[ $faulted =~ \ --faults\ ([^ ]*)\  ]] && rule=${BASH_REMATCH[1]}
  drives=${mix_config_drives[${mix[config]}]}
  if [[ $rule == nvme* ]]; then
    controller=${rule#nvme}
    controller=${controller%%n1:*}
    ((controller < 2 * drives)) || bad "seed $seed ($(mix_text)): the rule $rule names no member of the machine"
    ((controller < 2)) || past_first=$((past_first + 1))
    [ "${mix[area]}" != device ] || [ "$controller" = 0 ] || bad "seed $seed: the device's blocks on nvme${controller}n1"
    [ $((controller % 2)) = "${mix_member_of[${mix[member]}]}" ] || bad "seed $seed: the rule $rule fails the other member"
  elif [ "${mix[kind]}" != nvme ]; then
    # The slow members of another kind: a drive's own, named as simmachine names it.
    slow_ok=0
    for ((k = 0; k < drives; k++)); do [[ $rule == "$(mix_slow_of "${mix[kind]}" "$k"):"* ]] && slow_ok=1; done
    [ "${mix[member]}" = both ] || { [ $slow_ok = 1 ] && [ "${mix[member]}" = slow ]; } ||
      bad "seed $seed ($(mix_text)): the rule $rule names no member of the machine"
    ((drives == 1)) || kinds_seen[${mix[kind]}-several]=1
    [[ $faulted == *" --slow-member ${mix[kind]} "* || " ${mix_make[*]} " == *" --slow-member ${mix[kind]} "* ]] ||
      bad "seed $seed ($(mix_text)): the machine is not made with its slow member of kind ${mix[kind]}"
    kinds_seen[${mix[kind]}]=1
  else
    [ "${mix[member]}" = both ] || bad "seed $seed ($(mix_text)): the rule $rule names no member"
  fi
  # The machine is made in the mix's drive mode and with its LUN devices.
  mix_machine_of
  ((${#mix_machine[@]} == 0)) || [[ " ${mix_faulted[*]} ${mix_make[*]} " == *" ${mix_machine[*]} "* ]] ||
    bad "seed $seed ($(mix_text)): the machine is not made with ${mix_machine[*]}: ${mix_faulted[*]} / ${mix_make[*]}"
  if [ "${mix[with]}" = creation ]; then
    [[ $faulted == *" --fresh "*"${mix_config_options[${mix[config]}]} "* ]] ||
      bad "seed $seed ($(mix_text)): the machine made under the rules is not the configuration's: $faulted"
  else
    [[ " ${mix_make[*]} " == *" --fresh "*"${mix_config_options[${mix[config]}]} "* ]] ||
      bad "seed $seed ($(mix_text)): the machine the mix starts from is not the configuration's: ${mix_make[*]}"
  fi
  ios=0
  [[ $faulted =~ \ --ios\ ([0-9]+)\  ]] && ios=${BASH_REMATCH[1]}
  disks=$(mix_disks)
  [ "${mix[moves]}" = copies ] || ((ios * disks >= mix_ios && (ios - 1) * disks < mix_ios)) ||
    bad "seed $seed ($(mix_text)): $ios requests on each of $disks disks"
  # The copies go to the drives the mix names, of the machine, in its drive mode's recipe: their script
  # names those drives and no other, and turns their promotes off before the first copy.
  if [ "${mix[moves]}" = copies ]; then
    script=$(mix_copies_file "$work/copies")
    [[ $faulted == *" --mgmt-script $script "* ]] || bad "seed $seed ($(mix_text)): the copies are not $script: $faulted"
    want=${mix[copied]}
    [ "$want" = every ] && want=$(seq -s ' ' 0 $((drives - 1)))
    [ -n "${named_in[$script]:-}" ] || named_in[$script]=$(copies_named "$script")
    [ "${named_in[$script]}" = "$want" ] || bad "seed $seed ($(mix_text)): $script names drives ${named_in[$script]}, not $want"
    copies_seen[${mix[mode]}-${mix[copied]}]=1
    [ "${mix[copied]}" = 0 ] || copies_past_first=$((copies_past_first + 1))
  else
    [ "${mix[copied]}" = none ] || bad "seed $seed ($(mix_text)): a copied drive without copies"
  fi
done
((past_first > 0)) || bad "no mix over 300 seeds fails a member of a drive past the first"
((copies_past_first > 0)) || bad "no mix over 300 seeds copies pages on a drive past the first"
for mode in tiered copy-tier; do
  for t in 0 every; do
    [ -n "${copies_seen[$mode-$t]:-}" ] || bad "no mix over 300 seeds copies pages on drive $t of a $mode machine"
  done
done
# A copy-tier drive of the sweep's geometry shows 15 pages (0-Eh) on its slow tier: its copies stay among
# them (the pages beyond are its copy-tier pages, which no copy moves).
mix_copies_script copy-tier 1 | grep -E -- "-s c=8[56] " | grep -vE " p=[0-9A-E] .*e=[0-9A-E] " &&
  bad "a copy-tier drive's copies reach past its host pages"
for kind in ahci disk; do
  [ -n "${kinds_seen[$kind]:-}" ] || bad "no mix over 300 seeds puts its slow member on kind $kind"
  [ -n "${kinds_seen[$kind-several]:-}" ] || bad "no mix over 300 seeds puts the slow members of several drives on kind $kind"
done
# Any 32 seeds in a row (CI's mixes among them) write under a rule on the data area of a slow member of
# each kind not NVMe, named as simmachine names it.
for first in 1 1001; do
  declare -A written_on=()
  for seed in $(seq "$first" $((first + 31))); do
    mix_draw "$seed"
    mix_commands "$seed" sim "$work/d" 1 "$work/copies"
    [[ " ${mix_faulted[*]} " =~ \ --faults\ (ahci1p0|disk1):write:0-122879: ]] && written_on[${BASH_REMATCH[1]}]=1
  done
  for disk in ahci1p0 disk1; do
    [ -n "${written_on[$disk]:-}" ] || bad "seeds $first-$((first + 31)) put no write rule on the data area of $disk"
  done
  unset written_on
done
mix_with+=(sleep-twice)
found=0
for seed in $(seq 1 200); do
  mix_draw "$seed"
  [ "${mix[with]}" = sleep-twice ] && found=1 && break
done
[ $found = 1 ] || bad "a value added to the with axis is never drawn"

# ---- the verdict on a case's two runs ------------------------------------------------------------------
# Each case: the mix (axis=value ...), the faulted run's output (\n between lines) and exit code, the
# restart's, and the verdict's first words.
passed="simmachine: all stages passed; shut down cleanly"
written="simmachine: checked 245760 blocks (0 in doubt, 0 torn across sectors) in 0.40 s real: all as written"
hidden="simmachine: FAILED: the tiered drive the manifest recorded (serial \"0077df80\") is not found; the fault rules had failed 2 requests of the members by then: they may have hidden its metadata from the driver; run the machine again without them to check the drive"
flipped_fault="simmachine: FAULT: verify: tdrive0 LBA 8192: expected write #5 of run 2; first differing byte 0: read 0x01, expected 0x00; the block holds bytes no write of this machine made"
other_fault="simmachine: FAULT: verify: tdrive0 LBA 8192: expected write #5 of run 2; first differing byte 16: read 0x01, expected 0x00; the block holds bytes no write of this machine made"
wrong="simmachine: FAILED: the verify pass or the workload found wrong data or failed requests"
copy_failed="simmachine: FAILED: management: \"-s c=86 t=0 p=0 e=10 n=2 m=2 s=0\" failed: the driver answered status 5; the fault rules failed 3 of its own requests to the members"
# A copy that failed with no rule on its own requests (the rules fired on the workload's meanwhile).
stop_failed="simmachine: FAILED: tdrive1 (serial \"s1\"): 1 of its host requests failed as the machine stopped, and no management line declared an effect that takes the drive off the host (the last lines the driver ran: none)"
copy_failed_alone="simmachine: FAILED: management: \"-s c=86 t=0 p=2 e=12 n=2 m=2 s=0\" failed: the driver answered status 13 (*** Error -13 copying pages: the pages before the failed one were copied)"
start_writes="simmachine: FAILED: the tiered drive the manifest recorded (serial \"006226f4\") is not found; the fault rules had failed 874 requests of the members by then: they failed writes of its start, which may have had a cut page move to finish; run the machine again without them to check the drive"
# A copy the driver refused for a member whose flushes the rules failed (its cache then counted as lost).
copy_refused_flushes="simmachine: FAILED: management: \"-s c=86 t=0 p=4 e=14 n=2 m=2 s=0\" failed: the driver answered status 13 (*** Error -13 copying pages: the pages before the failed one were copied); the fault rules failed 51 flushes of the members before its answer, and the driver has refused that member's flushes since (member p0 of tier 0 refuses flushes: its write cache may have lost writes)"
# A copy refused on a copy-tier drive running without its fast member, and the tallies of the rule that
# hid that member at the start, or fired in the workload only.
copy_no_fast="simmachine: FAILED: management: \"-s c=86 t=1 p=0 e=8 n=2 m=2 s=0\" failed: the driver answered status 95 (Error, tDrive[1] runs without its fast tier - no pages copied)"
fired_at_start="simmachine: fault rule nvme2n1:read:1048468-1048507:read-error: fired 30 times on nvme2n1 (bring-up 30)"
fired_later="simmachine: fault rule nvme2n1:read:1048468-1048507:read-error: fired 30 times on nvme2n1 (workload 30)"
read_meta="op=read status=read-error member=both area=meta-head times=8 with=plain moves=none"
# The tally of a disk: what the rules failed below it, and what the host saw fail.
tally() {  # INJECTED HOST [BESIDE]
  echo "simmachine: tdrive0: below it, on nvme0n1 and ahci1p0: $1 requests failed as injected (workload $1)${3:+ ($3 failed as injected on the other members in the shutdown, which saves on them all)}; the host saw $2 of its requests fail (workload $2)"
}
ahci_write="op=write status=not-ready member=slow area=data times=32 with=plain moves=none config=one kind=ahci"
cases=(
  "op=flush status=write-fault member=fast area=all times=1 with=plain moves=none|$passed|0|$written|0|ok survived"
  "op=flush status=write-fault member=fast area=all times=1 with=plain moves=none|simmachine: rule violated (StorPort): submission without its StartIo lock|1|$written|0|FAIL"
  "op=flush status=write-fault member=fast area=all times=1 with=plain moves=none|simmachine: left at shutdown: 512 bytes of pool tag NVMe|1|$written|0|FAIL"
  "op=flush status=write-fault member=fast area=all times=1 with=plain moves=none|progress 50%|124|$written|0|FAIL"
  "op=write status=write-fault member=slow area=data times=2 with=crash moves=none|simmachine: crash after 90 requests, at 1.2 s virtual|137|$written|0|ok crashed"
  "op=write status=write-fault member=slow area=data times=2 with=crash moves=none|progress 50%|137|$written|0|FAIL"
  "op=write status=write-fault member=slow area=data times=2 with=crash moves=none|$passed|0|$written|0|FAIL"
  "op=write status=write-fault member=slow area=data times=2 with=cut-drop moves=none|$passed|0|$written|0|FAIL"
  "$read_meta|$hidden|1|$written|0|ok drive hidden by the rules"
  "${read_meta/times=8/times=1}|$hidden|1|$written|0|FAIL"
  "op=write status=write-fault member=fast area=data times=8 with=plain moves=scan|$hidden|1|$written|0|FAIL"
  "op=read status=not-ready member=slow area=data times=unbounded with=cache moves=scan|$hidden|1|$written|0|ok drive hidden"
  "op=read status=not-ready member=slow area=data times=32 with=cache moves=scan|$hidden|1|$written|0|FAIL"
  "op=write status=write-fault member=fast area=meta times=8 with=cut-tear moves=scan|$hidden|1|$written|0|ok drive hidden by the rules"
  # Flushes failing through a cut's restart keep its recovery from being made stable: a rule not used up.
  "op=flush status=not-ready member=slow area=all times=32 with=cut-drop moves=scan|$hidden\nsimmachine: warning: fault rule ahci3p0:flush:all:not-ready:32 fired fewer times than it asked: 22 of 32 on ahci3p0|1|$written|0|ok drive hidden by the rules"
  "op=flush status=not-ready member=slow area=all times=32 with=cut-drop moves=scan|$hidden|1|$written|0|FAIL"
  "op=flush status=not-ready member=slow area=all times=32 with=plain moves=scan|$hidden\nsimmachine: warning: fault rule ahci3p0:flush:all:not-ready:32 fired fewer times than it asked: 22 of 32 on ahci3p0|1|$written|0|FAIL"
  # Used up, but at the cut restart's bring-up: the recovery there could not be made stable.
  "op=flush status=read-error member=slow area=all times=8 with=cut-drop moves=scan|$hidden\nsimmachine: fault rule nvme1n1:flush:all:read-error:8: fired 8 of 8 times on nvme1n1 (workload 2, idle scan periods 1, bring-up after the cut 5)|1|$written|0|ok drive hidden by the rules"
  "op=flush status=read-error member=slow area=all times=8 with=cut-drop moves=scan|$hidden\nsimmachine: fault rule nvme1n1:flush:all:read-error:8: fired 8 of 8 times on nvme1n1 (bring-up 5, workload 2, idle scan periods 1)|1|$written|0|FAIL"
  "$read_meta|$hidden|1|simmachine: FAILED: the tiered drive is not found|1|FAIL"
  "op=write status=not-ready member=slow area=data times=unbounded with=cut-tear moves=copies|$start_writes\nsimmachine: power cut verdict: FAILED|1|$written|0|ok drive hidden by the rules"
  "op=write status=not-ready member=slow area=data times=unbounded with=cut-tear moves=none|$start_writes|1|$written|0|FAIL"
  "op=read status=not-ready member=slow area=data times=unbounded with=cut-tear moves=copies|$start_writes|1|$written|0|FAIL"
  "op=read status=corrupt member=fast area=data times=3 with=plain moves=none|$flipped_fault\n$wrong|1|$written|0|ok flipped bytes read as data"
  "op=read status=corrupt member=fast area=data times=3 with=plain moves=none|$other_fault\n$wrong|1|$written|0|FAIL"
  "op=read status=read-error member=fast area=data times=3 with=plain moves=none|$flipped_fault\n$wrong|1|$written|0|FAIL"
  "op=read status=corrupt member=fast area=spare times=3 with=plain moves=scan|$passed|0|$flipped_fault|1|ok survived; data in doubt"
  "op=read status=read-error member=fast area=spare times=3 with=plain moves=scan|$passed|0|$flipped_fault|1|FAIL"
  "op=trim status=write-fault member=both area=data times=1 with=cut-drop moves=none|simmachine: POWER CUT (drop) after 90 requests\nsimmachine: power cut verdict: FAILED\nsimmachine: FAILED: the images differ from what run 2 left on them|1|$written|0|FAIL"
  "op=trim status=write-fault member=both area=data times=1 with=plain moves=none|simmachine: FAILED: fault rule trim:0-122879:write-fault:1 never fired: no request matched it, so the run did not try it|1|$written|0|ok tried nothing"
  "op=write status=not-ready member=fast area=meta times=1 with=creation moves=none|simmachine: FAILED: management: \"-i c=1\" failed: the driver answered status 76 (*** Error updating metadata); the fault rules had failed 1 requests of the members by then; the drive is not made|1|$written|0|ok creation refused under the rules"
  "op=read status=read-error member=slow area=meta-tail times=8 with=creation moves=none config=two|simmachine: FAILED: the tiered drive on nvme2n1 and nvme3n1 is not made: the driver holds no member for nvme3n1; the fault rules had failed 6 requests of the members by then|1|$written|0|ok creation refused under the rules"
  "op=read status=read-error member=slow area=meta-tail times=8 with=plain moves=none config=two|simmachine: FAILED: the tiered drive on nvme2n1 and nvme3n1 is not made: the driver holds no member for nvme3n1; the fault rules had failed 6 requests of the members by then|1|$written|0|FAIL"
  "op=flush status=write-fault member=fast area=all times=1 with=plain moves=none|simmachine: FAILED: something no mix explains|1|$written|0|FAIL"
  "op=write status=write-fault member=slow area=data times=unbounded with=plain moves=copies|$copy_failed\n$copy_failed\nsimmachine: FAILED: fault rule nvme1n1:write:0-122879:write-fault never fired in the workload: the run tried nothing of it|1|$written|0|ok a management copy refused under the rules, tried nothing"
  "op=write status=write-fault member=both area=data times=32 with=hibernate moves=copies|$copy_failed\n$copy_failed_alone|1|$written|0|FAIL"
  "op=read status=read-error member=fast area=meta-head times=unbounded with=plain moves=copies|$fired_at_start\n$copy_no_fast|1|$written|0|ok a management copy refused for a member the rules hid"
  "op=read status=read-error member=fast area=meta-head times=unbounded with=plain moves=copies|$fired_later\n$copy_no_fast|1|$written|0|FAIL"
  # A host request failing at the stop: the rules' where they failed the members' requests meanwhile, or a
  # member's flush before (the stop saves on it).
  "op=flush status=read-error member=slow area=all times=unbounded with=plain moves=none config=two|$stop_failed; the fault rules failed 2 requests of the members meanwhile|1|$written|0|ok host requests failed under the rules"
  "op=flush status=read-error member=slow area=all times=unbounded with=plain moves=none config=two|$stop_failed|1|$written|0|FAIL"
  "op=flush status=write-fault member=fast area=all times=8 with=hibernate moves=scan config=two|$stop_failed; the fault rules failed 5 flushes of the members in this run (a save that reaches such a member may fail from then on) and 0 requests of the members meanwhile|1|$written|0|ok host requests failed under the rules"
  "op=flush status=read-error member=fast area=all times=unbounded with=hibernate moves=copies|$copy_failed\n$copy_refused_flushes|1|$written|0|ok a management copy refused under the rules"
  # Every request the host saw fail is one a rule failed below its disk (two pieces of one request may
  # both meet it); more failed than the rules failed is a recovery that failed its neighbours.
  "$ahci_write|$(tally 32 32)\n$passed|0|$written|0|ok survived"
  "$ahci_write|$(tally 32 30)\n$passed|0|$written|0|ok survived"
  "$ahci_write|$(tally 32 315)\n$passed|0|$written|0|FAIL tdrive0: the host saw 315 of its requests fail where the rules failed 32"
  "$ahci_write|simmachine: tdrive0: nothing injected; the host saw 1 of its requests fail (workload 1)\n$passed|0|$written|0|FAIL tdrive0"
  "${ahci_write/with=plain/with=crash}|$(tally 8 9)\nsimmachine: crash after 90 requests|137|$written|0|FAIL tdrive0"
  "op=read status=read-error member=both area=meta-head times=8 with=plain moves=none config=two|$(tally 2 5 3)\n$passed|0|$written|0|ok survived"
  # A member's failed flush has the driver refuse its later flushes: the host sees more fail than fired.
  "op=flush status=write-fault member=slow area=all times=1 with=plain moves=none|$(tally 1 4)\n$passed|0|$written|0|ok survived"
)
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  IFS='|' read -r text log rc again again_rc want <<<"$c"
  unset mix
  declare -A mix
  for pair in $text; do mix[${pair%%=*}]=${pair#*=}; done
  printf '%b\n' "$log" >"$work/faulted.log"
  printf '%b\n' "$again" >"$work/again.log"
  got=$(mix_verdict "$work/faulted.log" "$rc" "$work/again.log" "$again_rc")
  [[ $got == "$want"* ]] || bad "verdict case $n ($text, exit $rc): \"$got\", expected \"$want...\""
done

((failures == 0)) || exit 1
echo "seed sweep script: ok"
