#!/usr/bin/env bash
# A restart over existing images checks what the previous run wrote: data survives, a changed byte on an
# image is found and located, another geometry is refused, a damaged or stale manifest is reported (and
# not blamed on the driver), and a failed check ends with the command that starts afresh.
set -u
. "$(dirname "$0")/lib.sh"

run --fresh --seed 5 --size 16 --ios 150 || fail "first run"
grep -q "check what run" "$out" && fail "a fresh run checked old data"

# Second run: the geometry comes from the images; everything the first run left reads back.
run --seed 6 --ios 150 || fail "restart"
expect_line "check what run 1 left on the images" "restart did not check run 1"
expect_line "all as written" "restart check"
expect_line "workload (run 2)" "generation"

# Another geometry over these images is refused, and the images are left as they were.
before=$(fingerprint)
run --size 32 && fail "a different geometry was accepted"
expect_line "were made for 2 controllers, 1 namespaces each of 16 MiB, 512-byte sectors, tiers fast,slow (--controllers 2 --namespaces 1 --size 16 --sector 512 --tiers fast,slow, taken when no geometry is given), not 2 controllers, 1 namespaces each of 32 MiB, 512-byte sectors, tiers fast,slow;" \
  "the geometry refusal names each field"
unchanged_since "$before" || fail "refused run changed the folder"

# A stale manifest (an older copy put back) is reported as such, not as a fault of the driver.
cp "$dir/simmachine.manifest" "$dir/manifest.old"
run --seed 7 --ios 150 || fail "third run"
cp "$dir/manifest.old" "$dir/simmachine.manifest"
run --seed 8 --ios 10 && fail "a stale manifest was accepted"
expect_line "the manifest is stale" "stale manifest message"
expect_line "FAILED; to start afresh, which destroys the images in $dir and makes new ones: .* --fresh" "afresh line"
run --seed 8 --ios 150 --fresh --size 16 || fail "starting afresh"

# One byte of a written block changes on the medium: the next run finds it, names the byte, and fails.
read -r lba count stamp < <(awk '/^disk 0 /{d=1;next} /^disk /{d=0} d && $3!="u" && $3!="1"{print; exit}' \
    "$dir/simmachine.manifest")
[ -n "${lba:-}" ] || fail "no written run in the manifest"
# (The image keeps its modification time, as a fault of the medium would: a file written by someone else
# is refused before any check.)
touch -r "$dir/nvme0n1.img" "$dir/time.ref"
printf '\x5a' | dd of="$dir/nvme0n1.img" bs=1 seek=$((lba * 512 + 300)) conv=notrunc status=none
touch -r "$dir/time.ref" "$dir/nvme0n1.img"
run --ios 10 && fail "a changed block went unnoticed"
expect_line "FAULT: check: nvme0n1 LBA $lba: expected write #[0-9]* of run 1; first differing byte 300" "mismatch report"
expect_line "with its payload changed" "payload named"
expect_line "FAILED; to start afresh" "afresh line"
[ "$(tail -n 1 "$out" | grep -c -- "--fresh")" = 1 ] || fail "the last line does not say how to start afresh"

# A damaged manifest is refused with its reason; the images are not touched.
run --fresh --seed 9 --size 16 --ios 100 || fail "fresh run"
cp "$dir/simmachine.manifest" "$dir/manifest.good"
head -n 5 "$dir/manifest.good" >"$dir/simmachine.manifest"
before=$(fingerprint)
run --ios 10 && fail "a truncated manifest was accepted"
expect_line "truncated" "truncated manifest message"
unchanged_since "$before" || fail "refused run changed the folder"
rm -f "$dir/manifest.good" "$dir/manifest.old" "$dir/time.ref"
echo "restart: ok"
