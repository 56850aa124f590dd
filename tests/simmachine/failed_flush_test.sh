#!/usr/bin/env bash
# Data a failed flush left in doubt are said so: a member whose flushes fail holds writes in its volatile
# cache that no flush made stable; where its cache is lost (the hibernation's power-off, the end of the
# run) those blocks are old or new. The run says how many and why, never "shut down cleanly" over them, its
# reads after the hibernation take either, and the next start checks them so and passes. On the tiered
# drive (a member below it) and on plain disks, with and without the hibernation.
set -u
. "$(dirname "$0")/lib.sh"

# name | options of the first run | options of the run whose flushes fail
cases=(
  "tiered drive, hibernation|--seed 5 --ios 200|--seed 6 --ios 1000 --cache 256 --faults nvme1n1:flush:all:write-fault"
  "plain disks, end of the run|--size 16 --seed 3 --ios 300|--size 16 --seed 4 --ios 1500 --cache 64 --no-hibernate --faults nvme0n1:flush:all:write-fault"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name first failing <<<"$c"
  rm -rf "$dir"
  # shellcheck disable=SC2086
  run --fresh $first || fail "$name: first run"
  # shellcheck disable=SC2086
  run $failing || fail "$name: the run whose flushes fail"
  # Its cause: the failed flush, or once a power-off lost its cache, the writes since that no flush could
  # make stable (the driver fails them all from then on).
  expect_line "blocks may hold their old or their new contents after the end of the run: nvme.n1\('s flush failed\| held writes in its volatile cache that no flush of its made stable\)" \
    "$name: the blocks left in doubt at the end, with their cause"
  case $failing in *--no-hibernate*) ;; *)
    expect_line "blocks may hold their old or their new contents after the hibernation's power-off" \
      "$name: the blocks the hibernation left in doubt" ;;
  esac
  grep -q "shut down cleanly" "$out" && fail "$name: \"shut down cleanly\" over blocks in doubt"
  expect_line "all stages passed; failed flushes left blocks in doubt (" "$name: the verdict names them"
  doubt=$(sed -n 's/.*: \([0-9]*\) blocks may hold .* after the end of the run: .*/\1/p' "$out")
  grep -q "^failed-flush nvme.n1$" "$dir/simmachine.manifest" || fail "$name: the manifest does not name the member"
  case $name in plain*)
    # Stray bytes in a block no run wrote: the images differ, and the run's failed flushes are named beside.
    img=$dir/nvme0n1.img
    stamp=$(stat -c %.9Y "$img")
    lba=$(awk '/^disk 0 /{d=1;next} /^disk /{d=0} d{for(i=$1;i<$1+$2;i++) w[i]=1} END{for(i=0;i<32768;i++) if(!(i in w)){print i; exit}}' \
      "$dir/simmachine.manifest")
    printf 'stray' | dd of="$img" bs=1 seek=$((lba * 512 + 7)) conv=notrunc status=none
    touch -d "@$stamp" "$img"
    run --ios 20 --seed 8 && fail "$name: stray bytes went unnoticed"
    expect_line "FAILED: the images differ from what run 2 left on them; in that run the flushes of nvme0n1 failed" \
      "$name: the failed flushes named beside the difference"
    dd if=/dev/zero of="$img" bs=512 seek="$lba" count=1 conv=notrunc status=none
    touch -d "@$stamp" "$img"
    ;;
  esac
  run --ios 50 --seed 7 || fail "$name: the next start"
  expect_line "stage: check what run 2 left on the images (the flushes of nvme.n1 failed: $doubt blocks written since" \
    "$name: the check names the failed flushes and the blocks in doubt"
  expect_line "checked [0-9]* blocks ($doubt in doubt, 0 torn across sectors) in .*: all as written" \
    "$name: the blocks in doubt checked as old or new"
done
echo "failed flush: ok"
