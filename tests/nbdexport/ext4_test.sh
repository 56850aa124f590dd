# A real file system: mkfs.ext4 on an image file the size of the export, files put in with debugfs,
# copied onto the drive with nbdcopy; after a restart of the machine copied out, e2fsck -fn clean and
# the files read back with debugfs; changed and copied in again, and the same after another restart.
source "$(dirname "$0")/lib.sh"
need nbdkit nbdcopy nbdinfo mkfs.ext4 debugfs e2fsck
nbd --fresh -- nbdinfo --size '$uri'
size=$(grep -E '^[0-9]+$' "$last" | tail -n 1)
[ -n "$size" ] || fail "nbdinfo gave no size"
fs=$work/fs.img
truncate -s "$size" "$fs"
mkfs.ext4 -q -F -b 4096 -L pellmor "$fs"
head -c 3000000 /dev/urandom > "$work/big"
seq 1 20000 > "$work/small"
debugfs -w -R "mkdir /d" "$fs" >/dev/null 2>&1
debugfs -w -R "write $work/big /d/big" "$fs" >/dev/null 2>&1
debugfs -w -R "write $work/small /small" "$fs" >/dev/null 2>&1
e2fsck -fn "$fs" > "$log.fsck0" 2>&1 || { cat "$log.fsck0"; fail "e2fsck on the file before the copy"; }
nbd -- nbdcopy --destination-is-zero "$fs" '$uri'

# Copies the drive out, checks the file system and each file named; arguments: round, files...
check_round() {
  local round=$1 out=$work/out$1.img f
  shift
  rm -f "$out"
  nbd -- nbdcopy '$uri' "$out"
  e2fsck -fn "$out" > "$log.fsck$round" 2>&1 || { cat "$log.fsck$round"; fail "e2fsck -fn after restart $round"; }
  for f in "$@"; do
    rm -f "$work/got"
    debugfs -R "dump $f $work/got" "$out" >/dev/null 2>&1
    cmp -s "$work/got" "$work/$(basename "$f")" || fail "round $round: $f differs from what was written"
  done
}
check_round 1 /d/big /small
out=$work/out1.img
head -c 1000000 /dev/urandom > "$work/more"
debugfs -w -R "write $work/more /d/more" "$out" >/dev/null 2>&1
debugfs -w -R "rm /small" "$out" >/dev/null 2>&1
e2fsck -fn "$out" >/dev/null 2>&1 || fail "e2fsck on the changed copy"
nbd -- nbdcopy "$out" '$uri'
check_round 2 /d/big /d/more
grep -q "not found" <<<"$(debugfs -R "stat /small" "$work/out2.img" 2>&1)" || fail "/small is still there after its removal"
machine_check
echo "nbd ext4: passed"
