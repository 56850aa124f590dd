#!/usr/bin/env bash
# A drive grows into its members' free space (-s c=152) on the members this system wrote, its slow member
# on NVMe or AHCI: promotes off, each tier's vDrive grown by a page while the host reads the drive, and
# again offline; every line answered 0 and the drive shows the pages gained. The next start finds the
# drive at its new size and checks every block the run before wrote (the pages gained hold what the
# members held: unknown until written); the second start checks what the first wrote, the pages gained
# among them. Promotes on, the expansion is refused with its reason and nothing changes.
# Arguments: the machine, a work folder, qxmgmt, the slow member's kind.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"
kind=$4
page=8192  # blocks, the drive's page
blocks=245760

serve grow --fresh --slow-member "$kind" --size 1536 --ios 20 --seed 4
ask socket "-g c=1 t=0" || { cat "$socks/reply"; fail "the drive before the lines"; }
vdrives=$(reply "-g c=1 t=0" | sed -n 's/.*vdiskmap=\[\([0-9]*\),\([0-9]*\)\].*/\1 \2/p')
read -r fast slow <<<"$vdrives"
[ -n "$slow" ] || { cat "$socks/reply"; fail "the drive's vDrives"; }

refused="-s c=152 v=$slow s=4000"
grown=("-s c=50 t=0 s=0" "-s c=152 v=$slow s=2000" "-s c=152 v=$fast s=2000"
  "-s c=121 t=0" "-s c=152 v=$slow s=2001" "-s c=120 t=0" "-s c=50 t=0 s=1")
ask socket "$refused" "${grown[@]}" "-g c=1 t=0" "${states[@]}"
refusal_of "$refused" "the expansion with promotes on"
reply "$refused" | grep -q "not expanded - promotes are on" || { cat "$socks/reply"; fail "the refusal's reason"; }
for l in "${grown[@]}"; do
  reply "$l" | grep -q "^status 0, " || { cat "$socks/reply"; fail "\"$l\""; }
done
# Three pages gained: the host sees them at once.
blocks=$((blocks + 3 * page))
reply "-g c=1 t=0" | grep -q "usedsize=$(printf '0x%x' "$blocks") " || { cat "$socks/reply"; fail "the drive's size"; }
online 0 0 "after the expansions"
stop_serving grow
in_log grow "tdrive0 (serial \"[0-9a-f]*\") has $blocks blocks, 245760 " \
  "the grown drive was not taken as the same"

# The first start's workload writes some of the pages gained.
for seed in 5 6; do
  ios=20
  [ "$seed" = 5 ] && ios=400
  run --ios "$ios" --seed "$seed" || fail "start $seed"
  no_fault "start $seed"
  grep -q "cannot be made\|is not on the images" "$out" && fail "start $seed: the drive lost"
  expect_line "disk 0: tiered drive tdrive0 .*, $blocks blocks of 512 bytes.*(found on the images)" "start $seed: the drive"
  expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
    "start $seed: the check"
  checked=$(sed -n 's/^simmachine: checked \([0-9]*\) blocks .*/\1/p' "$out")
  echo "$kind: start $seed checked $checked blocks"
done
# The second start checks blocks of the pages gained, which the first start's workload wrote.
((checked > 245760)) || fail "the second start checked $checked blocks"
echo "expansion on $kind: ok"
