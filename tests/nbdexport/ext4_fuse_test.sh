# A real file system made on the export itself, through nbdfuse: mkfs.ext4 (its discard as UNMAP), files
# written and read back with debugfs, e2fsck -fn clean, across two restarts. Skipped only on a machine
# without a FUSE device (the nbdcopy round trip of ext4_test.sh covers the same ground there); where the
# device is, a mount that fails fails the test.
source "$(dirname "$0")/lib.sh"
need nbdkit nbdfuse mkfs.ext4 debugfs e2fsck
if [ ! -c /dev/fuse ]; then
  echo "SKIPPED: this machine has no FUSE device (/dev/fuse): the nbdcopy route (nbd_ext4) covers ext4"
  exit 77
fi
mp=$work/mnt
mkdir -p "$mp"
trap 'umount "$mp" 2>/dev/null || true' EXIT
fuse() {  # a machine session running the snippet on $dev
  nbd "$@" -- sh "$here/fuse_session.sh" "$mp" "$snippet"
  if grep -q "FUSE unusable" "$last"; then
    grep "FUSE unusable" "$last" >&2
    fail "nbdfuse could not mount the export although /dev/fuse is here"
  fi
}
head -c 2000000 /dev/urandom > "$work/one"
seq 1 30000 > "$work/two"
snippet="mkfs.ext4 -q -F -b 4096 \"\$dev\" && debugfs -w -R 'write $work/one /one' \"\$dev\" >/dev/null 2>&1 &&
  e2fsck -fn \"\$dev\""
fuse --fresh
# Dumps each file named to $work/got.<name> and compares it with what was written.
read_back="for f in %s; do debugfs -R \"dump /\$f $work/got.\$f\" \"\$dev\" >/dev/null 2>&1; cmp $work/\$f $work/got.\$f; done"
snippet="e2fsck -fn \"\$dev\" && $(printf "$read_back" one) && debugfs -w -R 'write $work/two /two' \"\$dev\" >/dev/null 2>&1"
fuse
snippet="e2fsck -fn \"\$dev\" && $(printf "$read_back" "one two")"
fuse
machine_check
echo "nbd ext4 through nbdfuse: passed"
