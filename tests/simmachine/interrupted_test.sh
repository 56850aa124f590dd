#!/usr/bin/env bash
# A run killed at seeded points is checked on the next start: blocks it was writing may be old or new,
# everything else as acknowledged, never-written blocks as the image was made (stray bytes planted there
# are found), with and without volatile write caches; a run killed before its workload leaves images the next
# start takes as never used.
set -u
. "$(dirname "$0")/lib.sh"

for seed in 11 12 13; do
    for cache in "" "--cache 32"; do
        point=$((100 + seed * 37 % 300))
        run --fresh --seed $seed --size 4 --ios 250 $cache --crash-after $point
        expect_line "crash after $point requests" "seed $seed: no crash"
        grep -q "all stages passed" "$out" && fail "seed $seed: the run went on after the crash"
        run --seed $((seed + 100)) --ios 50 || fail "seed $seed ${cache:-without cache}: check after the crash"
        expect_line "it did not finish; its journal holds" "seed $seed: the journal was not replayed"
        expect_line "all as written" "seed $seed: check"
    done
done

# Stray bytes in a block no run wrote: the next start finds them.
run --fresh --seed 21 --size 4 --ios 100 --crash-after 120
lba=$(awk '/^disk 0 /{d=1;next} /^disk /{d=0} d{for(i=$1;i<$1+$2;i++) w[i]=1} END{for(i=4000;i<8192;i++) if(!(i in w)){print i; exit}}' \
    "$dir/simmachine.manifest")
grep -q "^b [0-9]* 0 [wWt] $lba " "$dir/simmachine.journal" && fail "the chosen block $lba was written"
printf 'stray' | dd of="$dir/nvme0n1.img" bs=1 seek=$((lba * 512 + 7)) conv=notrunc status=none
run --ios 10 && fail "stray bytes in a never-written block went unnoticed"
expect_line "FAULT: check: nvme0n1 LBA $lba: expected never written (zeros); first differing byte 7" "stray bytes report"
# Killed in its first second, while it brings the machine up on the images it made: its output goes to a pipe
# nobody reads, which stops it before its workload (its driver's lines fill the pipe first). The next start
# takes the images as never used and checks every block as they were made.
rm -rf "$dir"
pipe=$(mktemp -u)
mkfifo "$pipe"
exec 3<>"$pipe"
"$sim" --images "$dir" --processors 2 --fresh --trace --controllers 4 --size 1 --ios 100 >"$pipe" 2>&1 &
pid=$!
for _ in $(seq 600); do
    grep -qs "^image " "$dir/simmachine.manifest" && break
    sleep 0.05
done
kill -KILL $pid
wait $pid 2>/dev/null
exec 3>&-
rm -f "$pipe"
grep -q "^generation 0 made" "$dir/simmachine.manifest" || fail "no manifest of images no run has used"
run --ios 20 || fail "the start after a run killed in its first second"
expect_line "stage: check the images, which no run has written through" "the images were not taken as never used"
expect_line "checked 8192 blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "the never-used images"
for i in 1 2; do
    run --ios 20 --seed $((40 + i)) || fail "start $((i + 2)) after a run killed in its first second"
    expect_line "all as written" "start $((i + 2)) after a run killed in its first second"
done

echo "interrupted: ok"
