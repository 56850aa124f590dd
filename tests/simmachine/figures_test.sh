#!/usr/bin/env bash
# The figures: per disk and per tier with latency percentiles, the JSON (parsed by jq) and the plot; a
# workload longer than its time limit stops cleanly; --help and the exit codes.
set -u
. "$(dirname "$0")/lib.sh"
json="$dir.json"
svg="$dir.svg"

run --fresh --seed 4 --size 4 --ios 200 --json "$json" --plot "$svg" || fail "run with --json"
for line in "nvme0n1: reads" "nvme1n1: reads" "tier fast: reads" "tier slow: reads" "p50" "p99" "MB/s real"; do
    expect_line "$line" "figures"
done
jq -e '.verdict == "passed" and .exit_code == 0 and (.disks | length) == 2 and (.tiers | length) == 2
       and .disks[0].reads.ops > 0 and .disks[1].writes.latency_us.p99 >= .disks[1].writes.latency_us.p50
       and .disks[1].writes.latency_us.max >= .disks[1].writes.latency_us.p99
       and .workload.requests == 400 and .configuration.ios_per_disk == 200' "$json" >/dev/null ||
    { cat "$json"; fail "the JSON does not hold the figures"; }
grep -q "<svg" "$svg" && grep -q "<polyline" "$svg" || fail "no plot"

# The slow disk alone at queue depth 1 takes far longer than its limit: it stops there, checks what it
# wrote and stops the adapters.
run --fresh --controllers 1 --tiers slow --queue-depth 1 --ios 130000 --size 4 --time-limit 400 ||
    fail "a run that reached its time limit"
expect_line "reached its time limit of 400 ms virtual" "time limit"
expect_line "stage: stop the adapters" "stop"
expect_line "all stages passed; shut down cleanly" "clean stop"

"$sim" --help >"$out" 2>&1 || fail "--help"
expect_line "Exit codes: 0" "exit codes in --help"
expect_line "--power-cut" "--help"
"$sim" --ios 0x10 >"$out" 2>&1
[ $? = 2 ] || fail "a hexadecimal number was not a usage error"
expect_line "base 10" "number message"
rm -f "$json" "$svg"
echo "figures: ok"
