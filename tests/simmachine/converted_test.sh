#!/usr/bin/env bash
# A drive converted by a serving machine's clients is the same drive, known by its serial: converted from
# tiered to single (its fast tier migrated off and detached) with its tier number moved, and back to tiered
# and grown, each time stopped cleanly; the next start names the lines that laid its page map out anew (their
# declared effect) and leaves what they changed unchecked; the freed fast namespace, which the host then
# sees as a disk of its own, is said and left alone.
# Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

# Tiered (245760 blocks) to single: promotes off, the drive offline while its init mode keeps the slow
# tier's capacity (122880 blocks, the rest dropped as the operator says), the fast tier's pages migrated off, its vDrive detached; then, offline, the
# tier number of the vDrive left moved (to the fast-reserve layout).
serve convert --fresh --ios 100
lines "-s c=50 t=0 s=0" "-s c=121 t=0"
# The slow tier holds half of what the drive shows: the init mode alone is refused, naming the blocks it
# would drop and the way that keeps them; the operator says so with f.
"$q" --socket "$socks/mgmt" -s c=87 t=0 s=6 >"$socks/refused" 2>&1 && { cat "$socks/refused"; fail "the cut was not refused"; }
grep -q "Error, tDrive\[0\] would lose blocks 122880-245759 (122880 blocks), which the host may have written" \
  "$socks/refused" && grep -q "The way: copy those blocks off through the host first, then the same line with f" \
  "$socks/refused" || { cat "$socks/refused"; fail "the refusal names no blocks or way"; }
lines "-s c=87 t=0 s=6 f" "-s c=120 t=0" "-s c=88 t=0 s=1" "-s c=89 t=0 s=1"
migrate_fast_tier_off
lines "-s c=88 t=0 s=0" "-s c=92 t=0 m=15" "-s c=121 t=0" "-s c=153 v=1 s=0" "-s c=120 t=0"
stop_serving convert
in_log convert "tdrive0 (serial \"[0-9a-f]*\") has 122880 blocks, 245760 before the management line \"-s c=120 t=0\"" \
  "the shrunk drive was not taken as the same"
serial=$(grep -o '^disk 0 122880 id [^ ]*' "$dir/simmachine.manifest" | awk '{print $5}')
[ -n "$serial" ] || { cat "$dir/simmachine.manifest"; fail "the manifest does not record the converted drive"; }
grep -q "gone" "$dir/simmachine.manifest" && fail "the converted drive was recorded as gone"

run --ios 50 --seed 2 --json "$dir.json" || fail "the start after the conversion to single"
# The drive's own mode follows the conversion; the machine's --mode stays as the drive was made.
drive_mode() {
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["configuration"]["drive_mode"], r["disks"][0].get("drive_mode"))' "$dir.json"
}
[ "$(drive_mode)" = "tiered single" ] || fail "the JSON's modes after the conversion to single: $(drive_mode)"
expect_line "disk 0: tiered drive tdrive0 at 0:1:0 on controller 1 .*, 122880 blocks of 512 bytes.*(found on the images)" \
  "the single drive on its slow member"
expect_line "nvme0n1 at 0:0:0 on controller 0, 4194304 blocks: the controller's namespace, shown as a disk of its own" \
  "the freed namespace unnamed"
# The init mode's line lays the page map out anew (its declared effect): named, and what it changed left
# unchecked; the drive is the same by its serial.
expect_line "the management line \"-s c=87 t=0 s=6 f\" of run [0-9]* changed its page map of the drive of serial" \
  "the conversion's map line not named"

# Tiered again with the freed vDrive as its reserve tier, whose line lays the map out anew above the old
# cache page: named, and every block below the drive's end checked.
serve grow --ios 20 --seed 3
lines "-s c=121 t=0" "-s c=92 t=0 m=32 v=0" "-s c=120 t=0"
stop_serving grow
run --ios 50 --seed 4 --json "$dir.json" || fail "the start after the conversion to tiered"
[ "$(drive_mode)" = "tiered tiered" ] || fail "the JSON's modes after the conversion to tiered: $(drive_mode)"
rm -f "$dir.json"
grep -q "shown as a disk of its own" "$out" && fail "the namespace, a member again, is shown"
expect_line "the management line \"-s c=92 t=0 m=32 v=0\" of run [0-9]* changed its page map of the drive of serial" \
  "the conversion's map line not named"
expect_line "it keeps every block below the drive's end, which are checked" "the tiered-again drive's kept blocks"
expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
  "the tiered-again drive's kept blocks not checked"

# Offline, the init mode shows all its pages (245760 blocks: the blocks it gained hold the old fast tier's
# bytes) and keeps every block below the drive's end (its code's declaration): what the run before wrote
# there is checked.
serve mode --ios 20 --seed 5
lines "-s c=121 t=0" "-s c=87 t=0 s=0" "-s c=120 t=0"
stop_serving mode
in_log mode "has 245760 blocks, 122880 before the management line \"-s c=120 t=0\": .*the blocks it gained .* are not checked until written" \
  "the grown drive was not taken as the same"
run --ios 50 --seed 6 || fail "the start after the init mode's conversion"
expect_line "disk 0: tiered drive tdrive0 .*, 245760 blocks of 512 bytes.*(found on the images)" "the tiered drive again"
expect_line "the management line \"-s c=87 t=0 s=0\" of run [0-9]* changed its page map of the drive of serial" \
  "the conversion's map line not named"
expect_line "it keeps every block below the drive's end, which are checked" "the conversion's kept blocks"
expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "the kept blocks not checked"
[ "$(grep -o '^disk 0 245760 id [^ ]*' "$dir/simmachine.manifest" | awk '{print $5}')" = "$serial" ] ||
  fail "the drive's identity changed with its conversions"
echo "converted: ok"
