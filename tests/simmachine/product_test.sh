#!/usr/bin/env bash
# The maker's device: the first run makes its tiered drive and the scan moves the hot set to the fast tier
# while every read is checked; the second run over the same images finds the same drive and its data.
set -u
source "$(dirname "$0")/lib.sh"
rm -rf "$dir"
# The hibernation halfway through the workload holds the scan back for ten periods after the resume.
run --product --ios 600 --idle-periods 26 || fail "first run"
expect_line "tiered drive at" "the start-up made the drive"
expect_line "0 pages on the fast tier now" "the hot set starts on the slow tier"
expect_line "hot set on the fast tier at the end: yes" "the scan moved the hot set"
expect_line "all stages passed" "first run"
# The boot image on the device, read by the tools as the engine sees the device: all but its last block,
# which holds the brand block. The GPT's own sectors (the first 4 MiB, the backup GPT at the end) are
# copied into a sparse file of that size.
img="$dir/nvme0n1.img"
view=$(mktemp)
trap 'rm -f "$out" "$view"' EXIT
blocks=$(( $(stat -c %s "$img") / 512 - 1 ))
truncate -s $(( blocks * 512 )) "$view"
dd if="$img" of="$view" bs=512 count=8192 conv=notrunc,sparse status=none || fail "copy of the boot image"
dd if="$img" of="$view" bs=512 skip=$(( blocks - 34 )) seek=$(( blocks - 34 )) count=34 conv=notrunc status=none ||
  fail "copy of the backup GPT"
verify=$(sgdisk -v "$view" 2>&1)
grep -q "No problems found" <<<"$verify" || fail "sgdisk finds the boot image faulty: $verify"
table=$(sfdisk --json "$view" | jq -c '.partitiontable | [.label, (.partitions | map([.start, .size, .type]))]')
want="[\"gpt\",[[128,7296,\"C12A7328-F81F-11D2-BA4B-00A0C93EC93B\"],[7424,$(( blocks - 34 - 7424 + 1 )),\"7D3E91B2-46FA-4C08-9E25-B1C07A5F36D4\"]]]"
[ "$table" = "$want" ] || fail "sfdisk reads the partitions as $table, not $want"
drive=$(grep "tiered drive at" "$out")
run --product --ios 200 || fail "second run"
[ "$(grep "tiered drive at" "$out")" = "$drive" ] || fail "another drive on the second run"
expect_line "all as written" "the first run's data"
expect_line "16 pages on the fast tier now" "the pages stayed where the first run left them"
expect_line "all stages passed" "second run"
echo "product: ok"
