#!/usr/bin/env bash
# The simulated machine over many seeds: each seed runs a fresh machine (its processor count varies with
# the seed) and then restarts over the same images, which checks what the first run left on them. Seeds run
# in parallel; a failing seed prints the command lines that replay it.
#   seed_sweep.sh SIMMACHINE FOLDER SEEDS [JOBS]
set -u
sim=$1
root=$2
seeds=$3
jobs=${4:-$(nproc)}
ios=${SEED_SWEEP_IOS:-150}
mkdir -p "$root"

one() {
    local seed=$1 dir="$root/seed$1" out="$root/seed$1.log"
    local procs=$((seed % 4 + 1))
    local first=("$sim" --images "$dir" --fresh --seed "$seed" --processors "$procs" --ios "$ios" --size 8)
    local again=("$sim" --images "$dir" --seed "$((seed + 100000))" --processors "$procs" --ios "$ios")
    if "${first[@]}" >"$out" 2>&1 && "${again[@]}" >>"$out" 2>&1 && grep -q "all as written" "$out"; then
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
export sim root ios

start=$SECONDS
seq 1 "$seeds" | xargs -P "$jobs" -I{} bash -c 'one {}' || true
failed=$(find "$root" -name 'seed*.fail' | wc -l)
for f in "$root"/seed*.fail; do [ -e "$f" ] && cat "$f"; done
echo "seed sweep: $seeds seeds, $((seeds * 2)) machine runs (fresh + restart check), $((seeds - failed)) passed," \
     "$failed failed, in $((SECONDS - start)) s"
[ "$failed" -eq 0 ]
