#!/usr/bin/env bash
# The maker's device: the first run makes its tiered drive; a run that ends before the scan has moved the
# hot set to the fast tier fails, one with the defaults sees it moved while every read is checked; the last
# run over the same images finds the same drive, its data and its pages where they were left, also after a
# management session.
set -u
source "$(dirname "$0")/lib.sh"
rm -rf "$dir"
"$sim" --images "$dir" --hot-mib 12 >"$out" 2>&1
[ $? = 2 ] || fail "--hot-mib without --product was not a usage error"
expect_line "goes with --product" "the refusal names the option it needs"
[ ! -e "$dir" ] || fail "a refused command line made the images folder"
# Twelve idle periods end before the first move (the scan waits ten periods after the resume from the
# hibernation halfway through the workload): the run says so and fails, and leaves its images finished.
run --product --ios 600 --idle-periods 12
[ $? = 1 ] || fail "a hot set left on the slow tier did not fail the run"
expect_line "tiered drive at" "the start-up made the drive"
expect_line "0 pages on the fast tier now" "the hot set starts on the slow tier"
expect_line "hot set on the fast tier at the end: NO (0 of 16 pages)" "the scan had not moved the hot set yet"
expect_line "FAILED: the hot set is not on the fast tier at the end: 0 of 16 pages after 12 idle scan periods" \
  "the reason of the failure"
expect_line "give more than 12 idle periods (the default, 30, lets it move the hot set)" "how many periods are needed"
drive=$(grep "tiered drive at" "$out")
# The defaults show the move with margin, and the plot draws it.
svg=$dir.svg
run --product --ios 600 --plot "$svg" --json "$dir.json" || fail "first run with the defaults"
# The JSON carries the hot set's figures as the run says them.
jq -e '.hot_set.pages == 16 and .hot_set.fast_pages_at_end == 16 and .hot_set.on_fast_tier_at_end
       and .hot_set.idle_periods == 30 and (.hot_set.points | length) == 32 and .hot_set.idle_promoted >= 16' \
  "$dir.json" >/dev/null || fail "the JSON's hot set: $(jq -c .hot_set "$dir.json")"
expect_line "all as written" "the failed run's data"
expect_line "0 pages on the fast tier now" "the hot set still on the slow tier"
expect_line "hot set on the fast tier at the end: yes" "the scan moved the hot set"
expect_line "all stages passed" "first run with the defaults"
[ "$(grep "tiered drive at" "$out")" = "$drive" ] || fail "another drive after the failed run"
# The plot's last panel follows the hot set from the workload's start through the 30 idle periods of 2 s,
# one sample a period: none of its 16 pages on the fast tier at first, all of them at the end.
xmllint --noout "$svg" || fail "the plot is not well-formed XML"
rsvg-convert -o "$dir.png" "$svg" || fail "rsvg-convert cannot render the plot"
hot="//*[local-name()='g'][@class='panel'][@data-kind='hot-set']"
xp() { xmllint --xpath "$1" "$svg" 2>/dev/null; }
[ "$(xp "count($hot)")" = 1 ] || fail "the plot has no panel of the hot set"
[ "$(xp "count(//*[local-name()='g'][@class='panel'])")" = 5 ] || fail "not five panels: the drive, two tiers, latency, the hot set"
sample="$hot/*[local-name()='circle'][@class='sample']"
[ "$(xp "count($sample)")" = 32 ] || fail "not a sample at the workload's start and end and after each idle period"
[ "$(xp "string(($sample)[1]/@data-fast-pages)")/$(xp "string(($sample)[1]/@data-pages)")" = 0/16 ] ||
  fail "the hot set's first sample is not all on the slow tier"
[ "$(xp "string(($sample)[last()]/@data-fast-pages)")" = 16 ] || fail "the hot set's last sample is not all on the fast tier"
awk -v a="$(xp "string(($sample)[2]/@data-at-s)")" -v b="$(xp "string(($sample)[last()]/@data-at-s)")" \
  'BEGIN { exit !(b - a >= 59.9) }' || fail "the hot set's panel does not span the idle phase"
[ "$(xp "count($hot/*[local-name()='rect'][@class='idle'])")" = 1 ] || fail "the idle phase is not marked"
rm -f "$svg" "$dir.png"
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
# A management session on the maker's drive costs what was written on it, not the drive's 1.46 billion
# blocks (under a limit of 1 GiB), takes the drive at its own size (not "changed under management
# commands") and leaves a folder the next start takes.
q=$3
limited() {
  if grep -qa __asan_init "$q"; then
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=1024 "$@"
  else
    (ulimit -v 1048576 && "$@")
  fi
}
limited "$q" --images "$dir" -g c=11 >"$out" 2>&1 || fail "a management session on the maker's drive (exit $?)"
grep -q "size changed" "$out" && fail "the session took the drive's size from the blocks it knows"
run --product --ios 200 || fail "second run"
[ "$(grep "tiered drive at" "$out")" = "$drive" ] || fail "another drive on the second run"
expect_line "all as written" "the first run's data"
expect_line "16 pages on the fast tier now" "the pages stayed where the first run left them"
expect_line "tier: after the workload: 16 of 16 hot pages on the fast tier, 0 promoted, 0 demoted" \
  "the moves of an earlier run counted as this run's"
expect_line "all stages passed" "second run"
echo "product: ok"
