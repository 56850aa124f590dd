#!/usr/bin/env bash
# A power cut with dropped and with torn caches, over several seeds and both sector sizes: after the
# restart every write acknowledged as stable (FUA, or followed by a flush) is there and every other block is
# one of its versions; the restart finds the tiered drive the first boot made.
set -u
. "$(dirname "$0")/lib.sh"

for mode in drop tear; do
    for seed in 1 2 3; do
        for sector in 512 4096; do
            run --fresh --seed $seed --size 4 --sector $sector --ios 200 --power-cut $mode --cache 64 ||
                fail "$mode, seed $seed, $sector-byte sectors"
            expect_line "POWER CUT ($mode) after" "$mode $seed: no cut"
            expect_line "power cut verdict: every write acknowledged as stable survived" "$mode $seed: verdict"
        done
    done
done
# The images stay usable: the next run checks what the check settled on.
run --seed 4 --ios 50 || fail "run after the power cut"
expect_line "all as written" "after the power cut"
# The tiered drive the client makes: made on the first boot, found by the restart after the cut.
run --fresh --seed 5 --ios 150 --power-cut drop || fail "power cut on the tiered drive"
[ "$(grep -c "tiered drive tdrive0 .*(made now)" "$out")" = 1 ] || fail "the drive was said to be made more than once"
expect_line "restart after the power cut" "no restart"
[ "$(sed -n '/restart after the power cut/,$p' "$out" | grep -c "tiered drive tdrive0 .*(found on the images)")" = 1 ] ||
  fail "the restart did not say it found the drive"
echo "power cut: ok"
