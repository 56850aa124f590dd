#!/usr/bin/env bash
# The simulated machine over many seeds: each seed runs a fresh machine (its processor count varies with
# the seed) and then restarts over the same images, which checks what the first run left on them. Seeds run
# in parallel; a failing seed prints the command lines that replay it.
#   seed_sweep.sh SIMMACHINE FOLDER SEEDS [JOBS]
# SEED_SWEEP_POWER_CUT=1: power cuts instead. Each seed runs the workload on the tiered drive the management
# client makes, the power fails at a seeded point (caches dropped on even seeds, torn on odd ones; every
# other pair of seeds cuts the controllers apart; every fourth seed runs for seconds of virtual time and
# cuts at a seeded instant, with the scan pass running), the machine restarts on its images and checks
# every acknowledged write, and a further run over the same image files checks them again.
set -u
sim=$1
root=$2
seeds=$3
jobs=${4:-$(nproc)}
ios=${SEED_SWEEP_IOS:-150}
power_cut=${SEED_SWEEP_POWER_CUT:-0}
mkdir -p "$root"

one() {
    local seed=$1 dir="$root/seed$1" out="$root/seed$1.log"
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
        # Namespaces large enough for the management client's tiered drive.
        first=("$sim" --images "$dir" --fresh --seed "$seed" --processors "$procs" "${when[@]}" --size 1536
               --power-cut "$mode" --cache 64 "${apart[@]}")
        again=("$sim" --images "$dir" --seed "$((seed + 100000))" --processors "$procs" --ios 20)
        verdict="power cut verdict: every write acknowledged as stable survived"
    fi
    if "${first[@]}" >"$out" 2>&1 && grep -q "$verdict" "$out" && "${again[@]}" >>"$out" 2>&1 &&
       grep -q "all as written" "$out"; then
        rm -rf "$dir" "$out"
        return 0
    fi
    {
        echo "FAIL: seed $seed; replay with:"
        echo "  ${first[*]}"
        echo "  ${again[*]}"
        tail -n 30 "$out"
    } >"$root/seed$seed.fail"
    return 1
}
export -f one
export sim root ios power_cut

start=$SECONDS
seq 1 "$seeds" | xargs -P "$jobs" -I{} bash -c 'one {}' || true
failed=$(find "$root" -name 'seed*.fail' | wc -l)
for f in "$root"/seed*.fail; do [ -e "$f" ] && cat "$f"; done
kind="fresh + restart check"
[ "$power_cut" = 1 ] && kind="power cut + restart check, then a restart over the images"
echo "seed sweep: $seeds seeds run, $((seeds * 2)) machine runs ($kind), $((seeds - failed)) passed," \
     "$failed failed, in $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
