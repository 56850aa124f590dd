#!/usr/bin/env bash
# The simulated machine over many seeds: each seed runs a fresh machine (its processor count varies with
# the seed) and then restarts over the same images, which checks what the first run left on them. Seeds run
# in parallel; a failing seed prints the command lines that replay it.
#   seed_sweep.sh SIMMACHINE FOLDER SEEDS [JOBS]
# Every eighth seed runs the tiered drive the management client makes, with fault rules on its members
# chosen by the seed (read errors, write faults, a member not ready, or trims on the data area of one
# member); the restart then idles while the scan exchanges pages, with the page moves' metadata writes and
# reads of the other member failing (and, where the first run had a member not ready, that other member's
# flushes: a member that fails its flushes cannot take the metadata that makes the drive), and a last run
# without rules checks both.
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
fault_every=8
mkdir -p "$root"

# The fault rules of a seed's first run on the tiered drive: data-area faults of one member (its vDrive,
# blocks 0-131071), TIMES from the seed.
data_faults() {  # SEED MEMBER OTHER
    local times=$((5 + $1 % 20))
    case $(($1 / (2 * fault_every) % 4)) in
        0) echo "--faults $2:read:0-131071:read-error:$times" ;;
        1) echo "--faults $2:write:0-131071:write-fault:$times" ;;
        2) echo "--faults $2:write:0-131071:not-ready:$times" ;;
        3) echo "--faults $2:trim:0-131071:write-fault --faults $3:read:0-131071:read-error:$times" ;;
    esac
}

# The further rules of the restart over the drive made: the other member's flushes, beside its first
# run's member not ready.
restart_faults() {  # SEED OTHER
    [ $(($1 / (2 * fault_every) % 4)) = 2 ] && echo "--faults $2:flush:all:write-fault:$((5 + $1 % 20))"
    true
}

one() {
    local seed=$1 dir="$root/seed$1" out="$root/seed$1.log"
    local procs=$((seed % 4 + 1))
    local first=("$sim" --images "$dir" --fresh --seed "$seed" --processors "$procs" --ios "$ios" --size 8)
    local again=("$sim" --images "$dir" --seed "$((seed + 100000))" --processors "$procs" --ios "$ios")
    local verdict="all stages passed"  # what the first run ends with
    local check=()                      # a last run that checks what the restart left
    if [ "$power_cut" != 1 ] && [ $((seed % fault_every)) = 0 ]; then
        local member=nvme$((seed / fault_every % 2))n1 other=nvme$((1 - seed / fault_every % 2))n1
        local data more
        read -r -a data <<<"$(data_faults "$seed" "$member" "$other")"
        read -r -a more <<<"$(restart_faults "$seed" "$other")"
        first=("$sim" --images "$dir" --fresh --seed "$seed" --processors "$procs" --ios "$ios" --size 1536 "${data[@]}")
        again=("$sim" --images "$dir" --seed "$((seed + 100000))" --processors "$procs" --ios 40 --no-hibernate
               --idle-periods 12 --faults "$member:write:131072-3145727:write-fault:$((1 + seed % 3))"
               --faults "$other:read:2048-131071:read-error:2" "${more[@]}")
        check=("$sim" --images "$dir" --seed "$((seed + 200000))" --processors "$procs" --ios 0)
    elif [ "$power_cut" = 1 ]; then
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
       grep -q "all as written" "$out" &&
       { [ ${#check[@]} = 0 ] || { "${check[@]}" >"$out.check" 2>&1 && grep -q "all as written" "$out.check"; }; }; then
        rm -rf "$dir" "$out" "$out.check"
        return 0
    fi
    if [ -f "$out.check" ]; then cat "$out.check" >>"$out"; rm -f "$out.check"; fi
    {
        echo "FAIL: seed $seed; replay with:"
        echo "  ${first[*]}"
        echo "  ${again[*]}"
        [ ${#check[@]} = 0 ] || echo "  ${check[*]}"
        tail -n 30 "$out"
    } >"$root/seed$seed.fail"
    return 1
}
export -f one data_faults restart_faults
export sim root ios power_cut fault_every

start=$SECONDS
seq 1 "$seeds" | xargs -P "$jobs" -I{} bash -c 'one {}' || true
failed=$(find "$root" -name 'seed*.fail' | wc -l)
for f in "$root"/seed*.fail; do [ -e "$f" ] && cat "$f"; done
kind="fresh + restart check"
runs=$((seeds * 2))
if [ "$power_cut" = 1 ]; then
    kind="power cut + restart check, then a restart over the images"
else
    runs=$((runs + seeds / fault_every))
    kind="$kind; $((seeds / fault_every)) of them on the tiered drive with member faults, checked twice"
fi
echo "seed sweep: $seeds seeds run, $runs machine runs ($kind), $((seeds - failed)) passed," \
     "$failed failed, in $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
