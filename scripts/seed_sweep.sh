#!/usr/bin/env bash
# The simulated machine over many seeds. Seeds run in parallel; a failing seed prints the command lines
# that replay it; the summary counts the runs, and the fault mixes by axis.
#   seed_sweep.sh SIMMACHINE FOLDER SEEDS [JOBS]
# SEEDS: a count N (seeds 1-N) or a range FIRST-LAST (e.g. 5000-5799). JOBS: parallel seeds (default: every
# processor). SEED_SWEEP_IOS: requests per run of a plain seed (default 150).
#
# Kinds of sweep:
# - (default) each seed runs a fresh machine (its processor count varies with the seed) and then restarts
#   over the same images, which checks what the first run left on them. Every eighth seed instead draws a
#   fault mix, as below.
# - SEED_SWEEP_MIXES=1: every seed draws a fault mix from the whole fault space of the tiered drives'
#   members (scripts/fault_mix.sh: the operation, status, member, blocks and count of a fault rule, and
#   what runs with it: a cache, the hibernation, a power cut, a crash, the creation of the drives, page
#   moves of the scan or of management copies, with cuts and crashes inside them), the machine it runs
#   on (one, two or three drives, made tiered, copy-tier or single: simmachine --mode; with or without a
#   stand-alone tier device on a host LUN: --standalone) and the kind of the drives' slow members (an NVMe
#   namespace, a disk of the driver's own AHCI controller, another driver's disk: --slow-member). The
#   machine is made (a copy of one made once per sweep for each machine drawn, JOBS at a time), the
#   faulted workload runs on it, and a restart without rules
#   checks every block; the case passes where both runs end as its mix may make them end and say so truly
#   (scripts/fault_mix.sh, mix_verdict). The summary gives the mixes by axis and the failures by mix.
# - SEED_SWEEP_POWER_CUT=1: power cuts instead. Each seed runs the workload on the tiered drive the
#   management client makes, the power fails at a seeded point (caches dropped on even seeds, torn on odd
#   ones; every other pair of seeds cuts the controllers apart; every fourth seed runs for seconds of
#   virtual time and cuts at a seeded instant, with the scan pass running; each run of four seeds puts
#   the slow member on the next kind, nvme, ahci, disk; each run of twelve makes the drive in the next
#   mode, tiered, copy-tier, single: simmachine --mode), the machine restarts on its
#   images and checks every acknowledged write, and a further run over the same image files checks them
#   again.
# SEED_SWEEP_TIMEOUT: seconds a machine run may take before it counts as hung (default 300).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() {
  echo "usage: seed_sweep.sh SIMMACHINE FOLDER SEEDS [JOBS]   (SEEDS: a count N, or a range FIRST-LAST)"
}
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,/^set -u/p' "$0" | sed -e '/^set -u/d' -e 's/^# \{0,1\}//'
  exit 0
fi
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  usage >&2
  exit 2
fi
sim=$1
root=$2
case $3 in
  *[!0-9-]* | -* | *- | *-*-* | "") first="" ;;
  *-*) first=$((10#${3%-*})) last=$((10#${3#*-})) ;;
  *) first=1 last=$((10#$3)) ;;
esac
if [ -z "$first" ] || [ "$first" -gt "$last" ] || [ "$last" -lt 1 ]; then
  echo "seed_sweep.sh: SEEDS is a count N (seeds 1-N, N at least 1) or a range FIRST-LAST (FIRST not above" \
       "LAST), not \"$3\"" >&2
  usage >&2
  exit 2
fi
jobs=${4:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "seed_sweep.sh: JOBS is a number of parallel seeds (1 or more), not \"$jobs\"" >&2
  usage >&2
  exit 2
fi
[ -x "$sim" ] || { echo "seed_sweep.sh: $sim is not a program" >&2; exit 2; }
ios=${SEED_SWEEP_IOS:-150}
power_cut=${SEED_SWEEP_POWER_CUT:-0}
mixes=${SEED_SWEEP_MIXES:-0}
time_bound=${SEED_SWEEP_TIMEOUT:-300}
fault_every=8
template_seed=1
# shellcheck source=scripts/fault_mix.sh
source "$here/fault_mix.sh"
mkdir -p "$root"
root=$(cd "$root" && pwd)

# A seed draws a fault mix.
mixed() { [ "$power_cut" != 1 ] && { [ "$mixes" = 1 ] || [ $(($1 % fault_every)) = 0 ]; }; }

# A run bounded in time: past it, the run counts as hung (timeout's exit 124, or 137 when it must kill).
bounded() { timeout --kill-after=30 "$time_bound" "$@"; }

# Prints what replays a failing seed, and the tail of its log, into its .fail file.
report_failure() {  # SEED WHY LOG COMMAND-LINE...
  local seed=$1 why=$2 log=$3
  shift 3
  {
    echo "FAIL: seed $seed: $why; replay with:"
    local line
    for line in "$@"; do [ -n "$line" ] && echo "  $line"; done
    tail -n 30 "$log"
  } >"$root/seed$seed.fail"
}

# A seed of a fault mix: the drive made (a copy of the sweep's), the faulted run, the restart without
# rules; its mix and verdict go to its .mix file for the summary.
one_mix() {
  local seed=$1 dir="$root/seed$1" out="$root/seed$1.log" again="$root/seed$1.again"
  mix_draw "$seed"
  mix_commands "$seed" "$sim" "$dir" "$template_seed" "$root/copies"
  rm -rf "$dir"
  if [ ${#mix_make[@]} != 0 ]; then
    mix_machine_of
    cp -r --sparse=always "$root/template-$mix_key" "$dir" ||
      { echo "FAIL: seed $seed: cannot copy the machine ($(mix_text))" >"$root/seed$seed.fail"; return 1; }
  fi
  bounded "${mix_faulted[@]}" >"$out" 2>&1
  local rc=$?
  bounded "${mix_restart[@]}" >"$again" 2>&1
  local again_rc=$?
  local verdict
  verdict=$(mix_verdict "$out" "$rc" "$again" "$again_rc")
  echo "$(mix_text) verdict=${verdict%% *} outcome=${verdict#* }" >"$root/seed$seed.mix"
  if [ "${verdict%% *}" = ok ]; then
    rm -rf "$dir" "$out" "$again"
    return 0
  fi
  cat "$again" >>"$out"
  local make="${mix_make[*]}"
  [ -n "$make" ] && make="$make   (or a copy of the folder it makes)"
  report_failure "$seed" "$(mix_text): ${verdict#* }" "$out" "$make" "${mix_faulted[*]}" "${mix_restart[*]}"
  [ "${mix[moves]}" = copies ] && echo "  (the management script: $(paste -sd';' "$(mix_copies_file "$root/copies")")" \
                                       "one line each, in $(mix_copies_file "$root/copies"))" >>"$root/seed$seed.fail"
  return 1
}

one() {
  local seed=$1 dir="$root/seed$1" out="$root/seed$1.log"
  if mixed "$seed"; then
    one_mix "$seed"
    return
  fi
  local procs=$((seed % 4 + 1))
  local first=("$sim" --images "$dir" --fresh --seed "$seed" --processors "$procs" --ios "$ios" --size 8)
  local again=("$sim" --images "$dir" --seed "$((seed + 100000))" --processors "$procs" --ios "$ios")
  local verdict="all stages passed"  # what the first run ends with
  if [ "$power_cut" = 1 ]; then
    local mode=drop apart=() when=(--ios "$ios")
    [ $((seed % 2)) = 1 ] && mode=tear
    [ $((seed / 2 % 2)) = 1 ] && apart=(--cut-apart)
    # One seed in four runs seconds of virtual time, past the drive's scan period, and cuts at a
    # seeded instant of them.
    [ $((seed % 4)) = 0 ] && when=(--ios 100000 --time-limit 5000 --cut-window-ms 5000)
    # Namespaces large enough for the management client's tiered drive; its slow member of each kind in turn.
    first=("$sim" --images "$dir" --fresh --seed "$seed" --processors "$procs" "${when[@]}" --size 1536
           --power-cut "$mode" --cache 64 "${apart[@]}" --slow-member "${mix_kind[seed / 4 % ${#mix_kind[@]}]}"
           --mode "${mix_mode[seed / 12 % ${#mix_mode[@]}]}")
    again=("$sim" --images "$dir" --seed "$((seed + 100000))" --processors "$procs" --ios 20)
    verdict="power cut verdict: every write acknowledged as stable survived"
  fi
  if bounded "${first[@]}" >"$out" 2>&1 && grep -q "$verdict" "$out" && bounded "${again[@]}" >>"$out" 2>&1 &&
     grep -q "all as written" "$out"; then
    rm -rf "$dir" "$out"
    return 0
  fi
  report_failure "$seed" "the run or its restart failed" "$out" "${first[*]}" "${again[*]}"
  return 1
}

# The summary of the fault mixes: how many of each value of each axis, the outcomes, and each failure.
mix_summary() {
  local files=("$root"/seed*.mix)
  [ -e "${files[0]}" ] || return 0
  echo "fault mixes: ${#files[@]}; by axis:"
  local a v line n
  for a in "${mix_axes[@]}"; do
    local -n values="mix_$a"
    line=""
    for v in "${values[@]}" all; do
      n=$(grep -ch "\b$a=$v " "${files[@]}" | awk '{ s += $1 } END { print s + 0 }')
      [ "$n" = 0 ] || line+="${line:+, }$v $n"
    done
    echo "  $a: $line"
  done
  echo "  outcomes: $(grep -h "verdict=ok" "${files[@]}" | sed 's/.*outcome=//' | sort | uniq -c |
                      awk '{ c = $1; $1 = ""; printf "%s%s:%d", sep, substr($0, 2), c; sep = "; " }')"
  local failed
  failed=$(grep -l "verdict=FAIL" "${files[@]}" 2>/dev/null | wc -l)
  echo "  failed: $failed"
  grep -H "verdict=FAIL" "${files[@]}" 2>/dev/null |
    sed -e 's|^.*/seed\([0-9]*\)\.mix:|  seed \1: |' -e 's/ verdict=FAIL outcome=/: /'
}

export -f one one_mix mixed bounded report_failure mix_hash mix_pick mix_draw mix_text mix_copies_script mix_slow_of \
          mix_copied_ok mix_copies_file mix_copies_files \
          mix_commands mix_verdict mix_outcome mix_template_for mix_machine_of mix_disks mix_area_blocks
export sim root ios power_cut mixes fault_every time_bound template_seed here

start=$SECONDS
rm -f "$root"/seed*.fail "$root"/seed*.mix
# The machines the mixes draw (configuration, slow member kind, drive mode, LUN devices): each one the
# mixes start from (those made under the rules excepted) is made once, JOBS of them side by side; a seed
# that draws it stands for it.
declare -A machines=()
for ((s = first; s <= last; s++)); do
  mixed "$s" && mix_draw "$s" && mix_machine_of && machines[$mix_key]=$s
done
template_failed=0
if [ ${#machines[@]} != 0 ]; then
  mix_copies_files "$root/copies"
  for key in "${!machines[@]}"; do
    while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
    rm -rf "$root/template-$key"
    mix_draw "${machines[$key]}"
    mix_template_for "$sim" "$root/template-$key" "$template_seed"
    bounded "${mix_template[@]}" >"$root/template-$key.log" 2>&1 &
  done
  wait
  for key in "${!machines[@]}"; do
    grep -q "all stages passed" "$root/template-$key.log" && continue
    mix_draw "${machines[$key]}"
    mix_template_for "$sim" "$root/template-$key" "$template_seed"
    echo "FAIL: the machine the mixes of ${key//_/ } start from was not made: ${mix_template[*]}"
    tail -n 30 "$root/template-$key.log"
    template_failed=1
  done
fi
if [ $template_failed = 0 ]; then
  # The arrays of fault_mix.sh do not cross into the parallel shells: each sources it again.
  seq "$first" "$last" | xargs -P "$jobs" -I{} bash -c 'source "$here/fault_mix.sh"; one {}' || true
fi
failed=$(find "$root" -maxdepth 1 -name 'seed*.fail' | wc -l)
for f in "$root"/seed*.fail; do [ -e "$f" ] && cat "$f"; done
seeds=$((last - first + 1))
mixed_seeds=0
for ((s = first; s <= last; s++)); do mixed "$s" && mixed_seeds=$((mixed_seeds + 1)); done
plain=$((seeds - mixed_seeds))
runs=$((plain * 2 + mixed_seeds * 2))
[ $template_failed = 1 ] && failed=$seeds
if [ "$power_cut" = 1 ]; then
  kind="power cut + restart check, then a restart over the images"
elif [ "$mixes" = 1 ]; then
  kind="each a drawn fault mix: the faulted run and a restart without rules"
else
  kind="fresh + restart check; $mixed_seeds of them a drawn fault mix, restarted without rules"
fi
mix_summary
echo "seed sweep: $seeds seeds run (seeds $first-$last), $runs machine runs ($kind), $((seeds - failed)) passed," \
     "$failed failed, in $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
