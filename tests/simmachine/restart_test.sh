#!/usr/bin/env bash
# A restart over existing images checks what the previous run wrote: data survives, a changed byte on an
# image is found, a different geometry is refused, and images without a manifest are taken unchecked.
set -u
sim=$1
dir=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL: $*"; cat "$out"; exit 1; }
run() { "$sim" --images "$dir" --processors 2 --ios 150 "$@" >"$out" 2>&1; }

run --fresh --seed 5 --size 16 || fail "first run"
grep -q "verify what run" "$out" && fail "a fresh run checked old data"

# Second run: the geometry comes from the images; everything the first run left reads back.
run --seed 6 || fail "restart"
grep -q "verify what run 1 left on the images" "$out" || fail "restart did not check run 1"
grep -q "all as written" "$out" || fail "restart check"
grep -q "workload (run 2)" "$out" || fail "generation"

# Another geometry over these images is refused, and the images are left as they were.
before=$(md5sum "$dir/nvme0n1.img" "$dir/simmachine.manifest")
run --size 32 && fail "a different geometry was accepted"
grep -q "were made for" "$out" || fail "geometry message"
[ "$before" = "$(md5sum "$dir/nvme0n1.img" "$dir/simmachine.manifest")" ] || fail "refused run changed the images"

# One byte of a written block changes on the medium: the next run finds it and fails.
read -r lba count stamp < <(awk '/^disk 0 /{d=1;next} /^disk /{d=0} d && $3!="u" && $3!="1"{print; exit}' \
    "$dir/simmachine.manifest")
[ -n "${lba:-}" ] || fail "no written run in the manifest"
printf '\x5a' | dd of="$dir/nvme0n1.img" bs=1 seek=$((lba * 512 + 300)) conv=notrunc status=none
run && fail "a changed block went unnoticed"
grep -q "FAULT: verify: nvme0n1 LBA $lba: expected write" "$out" || fail "mismatch report"
grep -q "FAILED" "$out" || fail "failure summary"

# A damaged manifest is refused with its reason; the images are not touched.
cp "$dir/simmachine.manifest" "$dir/manifest.good"
head -n 5 "$dir/manifest.good" >"$dir/simmachine.manifest"
run && fail "a truncated manifest was accepted"
grep -q "truncated" "$out" || fail "truncated manifest message"
mv "$dir/manifest.good" "$dir/simmachine.manifest"

# A run that died leaves no manifest: the next run says so and does not check the images.
rm -f "$dir/simmachine.manifest"
run --size 16 || fail "run without manifest"
grep -q "have no manifest" "$out" || fail "no-manifest notice"
run || fail "restart after the unchecked run"
grep -q "all as written" "$out" || fail "check after the unchecked run"
echo "restart: ok"
