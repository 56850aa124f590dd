#!/usr/bin/env bash
# One seed replays a whole run of the machine (bring-up, workload, verify, stop): the same output, virtual
# times and scheduling trace; another seed interleaves differently.
set -u
sim=$1
dir=$2
fail() { echo "FAIL: $*"; exit 1; }
# Real times and the folder are the only parts of the output allowed to differ: each run starts in an
# empty one.
run() {
    rm -rf "$dir"
    "$sim" --images "$dir" --fresh --processors 3 --ios 120 --size 8 --seed "$1" 2>&1 |
        grep -v -e "s real" -e "booting:" || true
}
a=$(run 21)
b=$(run 21)
c=$(run 22)
echo "$a" | grep -q "all stages passed" || { echo "$a"; fail "first run"; }
[ "$a" = "$b" ] || { diff <(echo "$a") <(echo "$b"); fail "same seed, different runs"; }
ha=$(echo "$a" | grep "trace hash")
hc=$(echo "$c" | grep "trace hash")
[ -n "$ha" ] && [ "$ha" != "$hc" ] || fail "another seed gave the same trace ($ha)"
echo "same seed: ok ($ha)"
