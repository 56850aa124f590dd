#!/usr/bin/env bash
# The figures: per disk and per tier with latency percentiles, the JSON (parsed by jq) and the plot; the
# hibernation left out of the figures and said apart, on the clock every line uses; a tiered drive's
# members as they served it; the verify pass counted; the slow tier's device models; the plot's axes, its
# scale per tier and its gap where the machine slept (read by xmllint, rendered by rsvg-convert); a workload
# longer than its time limit stops cleanly; --help and the exit codes.
set -u
. "$(dirname "$0")/lib.sh"
json="$dir.json"
svg="$dir.svg"
trap 'rm -f "$out" "$json" "$svg" "$dir.png"' EXIT
jqe() { jq -e "$1" "$json" >/dev/null || { jq . "$json"; fail "$2"; }; }
xp() { xmllint --xpath "$1" "$svg" 2>/dev/null; }

# The plot as a viewer takes it: well formed and rendered; $1 throughput panels (one per tier, or the drive
# and each member) and a latency panel, each with ticks, grid lines and labels on both axes; $2 shaded
# pauses per panel. No curve crosses a pause, the curves go on on both sides of it, and each throughput
# curve reaches the upper half of its panel (a scale of its own, so the slow tier is not a flat line).
check_plot() {
    local panels=$(($1 + 1)) pauses=$2 i p axis n
    xmllint --noout "$svg" || fail "the plot is not well-formed XML"
    rsvg-convert -o "$dir.png" "$svg" || fail "rsvg-convert cannot render the plot"
    [ "$(xp "count(//*[local-name()='g'][@class='panel'])")" = $panels ] || fail "the plot has not $panels panels"
    for i in $(seq 1 $panels); do
        p="(//*[local-name()='g'][@class='panel'])[$i]"
        for axis in x y; do
            for what in "line:tick $axis" "line:grid $axis" "text:tick-label $axis"; do
                n=$(xp "count($p/*[local-name()='${what%%:*}'][@class='${what#*:}'])")
                [ "${n:-0}" -ge 3 ] || fail "panel $i: ${n:-no} ${what#*:} ${what%%:*}s"
            done
        done
        [ "$(xp "count($p/*[local-name()='rect'][@class='powered-down'])")" = "$pauses" ] ||
            fail "panel $i: not $pauses shaded pauses"
        local top height kind x0=-1 x1=-1
        top=$(xp "string($p/@data-top)")
        height=$(xp "string($p/@data-height)")
        kind=$(xp "string($p/@data-kind)")
        if [ "$pauses" = 1 ]; then
            x0=$(xp "string($p/*[local-name()='rect'][@class='powered-down']/@x)")
            x1=$(xp "string($p/*[local-name()='rect'][@class='powered-down']/@width)")
            x1=$(awk -v a="$x0" -v w="$x1" 'BEGIN { print a + w }')
        fi
        xp "$p/*[local-name()='polyline']/@points" | sed 's/ *points="\([^"]*\)"/\1\n/g' | grep . |
            awk -v a="$x0" -v b="$x1" -v top="$top" -v h="$height" -v kind="$kind" '
                { sub(/^[ ,]+/, ""); n = split($0, pt, /[ ,]+/); px = -1
                  for (k = 1; k + 1 <= n; k += 2) {
                      if (pt[k] == "") continue
                      x = pt[k] + 0; y = pt[k + 1] + 0
                      if (px >= 0 && a >= 0 && px < a && x > b) { print "a curve crosses the pause"; bad = 1 }
                      if (a >= 0 && x < a) left++
                      if (a >= 0 && x > b) right++
                      if (!(NR in miny) || y < miny[NR]) miny[NR] = y
                      px = x } }
                END { if (NR == 0) { print "no curve"; bad = 1 }
                      if (a >= 0 && (left == 0 || right == 0)) { print "no curve on both sides of the pause"; bad = 1 }
                      if (kind == "throughput") { m = top + h; for (r in miny) if (miny[r] < m) m = miny[r]
                          if (m > top + h / 2) { print "the curve stays in the lower half"; bad = 1 } }
                      exit bad }' || fail "panel $i ($kind) of the plot"
    done
}

# ---- two plain disks, fast and slow, hibernating halfway --------------------------------------------------
run --fresh --seed 4 --size 4 --ios 200 --json "$json" --plot "$svg" || fail "run with --json"
for line in "nvme0n1: reads" "nvme1n1: reads" "tier fast: reads" "tier slow: reads" "p50" "p99" "MB/s real"; do
    expect_line "$line" "figures"
done
jqe '.verdict == "passed" and .exit_code == 0 and (.disks | length) == 2 and (.tiers | length) == 2
     and .disks[0].reads.ops > 0 and .disks[1].writes.latency_us.p99 >= .disks[1].writes.latency_us.p50
     and .disks[1].writes.latency_us.max >= .disks[1].writes.latency_us.p99
     and .workload.requests == 400 and .configuration.ios_per_disk == 200' "the JSON does not hold the figures"
# The verify pass read every block of each disk (4 MiB of 512 bytes), and the tiers add them up.
jqe '[.disks[].verified_blocks] == [8192, 8192] and [.tiers[].verified_blocks] == [8192, 8192]' \
    "verified_blocks is not the verify pass"
expect_line "verify: 16384 blocks read back and checked" "the verify pass's line"
# The slow tier is a slow SSD by default: reads of tenths of a millisecond; the fast tier's flash as it was.
jqe '.configuration.slow_model == "ssd" and .tiers[1].tier == "slow"
     and .tiers[1].reads.latency_us.p50 >= 100 and .tiers[1].reads.latency_us.p50 <= 300
     and .tiers[1].reads.latency_us.max < 1000
     and .tiers[0].reads.latency_us.p50 >= 80 and .tiers[0].reads.latency_us.p50 < 100' "the slow SSD's latency"
# One clock: the workload's start, its progress and the hibernation are instants of the machine's clock,
# in order, and the hibernation's are those of the JSON.
grep -E "^simmachine: (stage: workload|progress|stage: hibernate|hibernate: resumed)" "$out" |
    sed -n 's/.* at \([0-9.]*\) s virtual.*/\1/p' >"$dir.at"
[ "$(wc -l <"$dir.at")" = 13 ] || fail "not every progress and event line says its instant"
sort -c -g "$dir.at" || fail "the instants of the progress and event lines are not in order"
from=$(jq -r '.workload.hibernations[0].from_s' "$json")
to=$(jq -r '.workload.hibernations[0].to_s' "$json")
slept=$(awk -v a="$from" -v b="$to" 'BEGIN { printf "%.3f", b - a }')
expect_line "stage: hibernate in the middle of the workload at $(printf %.3f "$from") s virtual" "hibernation start"
expect_line "hibernate: resumed at $(printf %.3f "$to") s virtual after $slept s" "hibernation end"
rm -f "$dir.at"
# The figures leave the hibernation out and say it apart: the slow disk ran across it.
jqe "(.disks[1].hibernating_s - ($to - $from)) | fabs < 1e-6" "the slow disk's hibernation"
expect_line "nvme1n1: .* over [0-9.]* s virtual (not counting $slept s virtual hibernating)" "the hibernation said apart"
check_plot 2 1
fast_iops=$(jq '.disks[0].reads.iops' "$json")

# The same run without the hibernation: the disks' rates are what they were with it.
run --fresh --seed 4 --size 4 --ios 200 --no-hibernate --json "$json" --plot "$svg" || fail "run without hibernation"
jqe "(.disks[0].reads.iops / $fast_iops) as \$r | \$r > 0.67 and \$r < 1.5 and .disks[0].hibernating_s == 0
     and .workload.hibernations == []" "the hibernation counts in the fast disk's rate"
grep -q "hibernating" "$out" && fail "a run without hibernation speaks of it"
check_plot 2 0

# The disk-like slow tier, by option: milliseconds per request.
run --fresh --seed 4 --size 4 --ios 100 --slow-model hdd --json "$json" || fail "--slow-model hdd"
jqe '.configuration.slow_model == "hdd" and .tiers[1].reads.latency_us.p50 >= 4000' "the disk-like slow tier"

# Large transfers, many outstanding, on the slow SSD: its link caps what it moves near SATA's 530 MB/s.
run --fresh --controllers 1 --tiers slow --max-kib 1024 --queue-depth 16 --ios 300 --size 64 --no-hibernate \
    --json "$json" || fail "large transfers on the slow SSD"
jqe '(.disks[0].reads.mb_per_s + .disks[0].writes.mb_per_s) as $mbs | $mbs > 450 and $mbs <= 530.001' \
    "the slow SSD's bandwidth is not capped near SATA's"

# ---- the default machine's tiered drive: its members below the driver ------------------------------------
run --fresh --seed 4 --size 1536 --ios 300 --json "$json" --plot "$svg" || fail "the tiered drive"
blocks=$(sed -n 's/.*tiered drive tdrive0 .*", \([0-9]*\) blocks of 512 bytes.*/\1/p' "$out")
[ -n "$blocks" ] || fail "no tiered drive"
expect_line "tdrive0's members below the driver" "the members' line"
expect_line "tier fast (nvme0n1): reads" "the fast member's figures"
expect_line "tier slow (nvme1n1): reads" "the slow member's figures"
grep -q "^simmachine: tier tiered" "$out" && fail "a copy of the drive's line for its tier"
jqe "(.disks | length) == 1 and .disks[0].verified_blocks == $blocks and (.tiers | length) == 2
     and [.tiers[] | [.tier, .member, .below_driver]] == [[\"fast\", \"nvme0n1\", true], [\"slow\", \"nvme1n1\", true]]
     and ([.tiers[].reads.ops] | add) >= .disks[0].reads.ops and ([.tiers[].reads.bytes] | add) >= .disks[0].reads.bytes
     and ([.tiers[].writes.bytes] | add) >= .disks[0].writes.bytes and all(.tiers[]; .reads.ops > 0 and .writes.ops > 0)
     and (([.tiers[].share_of_member_bytes] | add) - 1 | fabs) < 0.001
     and .tiers[0].reads.latency_us.p50 < .tiers[1].reads.latency_us.p50" "the members' figures"
check_plot 3 1
# The drive's latency is mostly its slow member's: its curve, drawn first, is wider than the members' drawn
# on it, so that it shows where the two lie on each other.
lat="(//*[local-name()='g'][@class='panel'][@data-kind='latency'])"
width() { xp "string($lat/*[local-name()='polyline'][@data-series='$1'][1]/@stroke-width)"; }
first=$(xp "string($lat/*[local-name()='polyline'][1]/@data-series)")
awk -v d="$(width tdrive0)" -v s="$(width 'tier slow (nvme1n1)')" 'BEGIN { exit !(d >= s + 2) }' && [ "$first" = tdrive0 ] ||
    fail "the drive's latency curve lies hidden under its slow member's (widths $(width tdrive0) and $(width 'tier slow (nvme1n1)'), $first drawn first)"

# ---- a time limit, --help and the exit codes ------------------------------------------------------------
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
expect_line "--slow-model" "--help"
"$sim" --ios 0x10 >"$out" 2>&1
[ $? = 2 ] || fail "a hexadecimal number was not a usage error"
expect_line "base 10" "number message"
echo "figures: ok"
