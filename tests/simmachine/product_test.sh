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
drive=$(grep "tiered drive at" "$out")
run --product --ios 200 || fail "second run"
[ "$(grep "tiered drive at" "$out")" = "$drive" ] || fail "another drive on the second run"
expect_line "all as written" "the first run's data"
expect_line "16 pages on the fast tier now" "the pages stayed where the first run left them"
expect_line "all stages passed" "second run"
echo "product: ok"
