#!/usr/bin/env bash
# Edited files are refused, not followed: a manifest whose sizes and counts do not fit the images, or a
# journal holding records no run writes, is refused (the manifest before the machine boots, nothing in the
# folder touched) instead of being followed into an allocation of its claims; the files put back, the
# images are taken again.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"

# Two plain disks of 32768 blocks. Each case edits a copy of the good file, runs the machine and expects
# the refusal's words; the good file goes back afterwards.
run --fresh --seed 3 --size 16 --ios 200 || fail "first run"
cp "$dir/simmachine.manifest" "$dir/good.manifest"
refused() {  # name, edit (run in the folder), the words of the refusal
  (cd "$dir" && eval "$2") || fail "$1: the edit failed"
  local before
  before=$(fingerprint)
  run --ios 10
  local rc=$?
  [ $rc = 1 ] || fail "$1: exit $rc, not 1 (refused)"
  expect_line "$3" "$1"
  unchanged_since "$before" || fail "$1: the refused run changed the folder"
  cp "$dir/good.manifest" "$dir/simmachine.manifest"
}
malformed="; keep the folder as it is and fix or restore the manifest, or start afresh with --fresh"
last_run=$(awk '/^disk 1 /{d=1;next} d && NF==3 && $3!="u"{l=$0} END{print l}' "$dir/good.manifest")
[ -n "$last_run" ] || fail "no written run on disk 1"
before_end() { sed -i "/^end\$/i $1" simmachine.manifest; }
refused "a disk of 2^34 blocks" "sed -i 's/^disk 0 32768/disk 0 17179869184/' simmachine.manifest" \
  "its disks claim more blocks than the images can hold (131072 at most)$malformed"
refused "more disks than namespaces" "for d in 2 3 4; do before_end \"disk \$d 8\"; done" \
  "records 5 disks, more than the images can have (4)$malformed"
refused "a run twice" "before_end '$last_run'" "run overlapping or below the one before: $last_run$malformed"
refused "a stamp of a later run" "before_end '32767 1 900000001'" "bad stamp: 32767 1 900000001$malformed"
refused "an image the geometry lacks" "sed -i 's/^image nvme1n1.img/image nvme7n1.img/' simmachine.manifest" \
  "an image line for nvme7n1.img, which the geometry .* does not have$malformed"
refused "an image line twice" "sed -i '/^image nvme0n1.img/{p;}' simmachine.manifest" "a second line for nvme0n1.img"
refused "an image without its line" "sed -i '/^image nvme1n1.img/d' simmachine.manifest" \
  "nvme1n1.img has no image line in the manifest: nothing vouches for its contents"
run --ios 10 || fail "the good manifest put back"
expect_line "checked 65536 blocks .*: all as written" "the good manifest put back"

# The journal of a run that died: appended records of sizes, kinds, numbers or counts no run writes are
# refused with the record named.
run --fresh --seed 5 --size 16 --ios 300 --crash-after 200
expect_line "crash after 200 requests" "no crash"
cp "$dir/simmachine.manifest" "$dir/good.manifest"
cp "$dir/simmachine.journal" "$dir/good.journal"
next=$(awk '$1=="b"{n=$2} END{print n+1}' "$dir/good.journal")
journal_refused() {  # name, the lines appended (one printf format with the record numbers as arguments)
  cp "$dir/good.journal" "$dir/simmachine.journal"
  shift
  # shellcheck disable=SC2059
  printf "$@" >>"$dir/simmachine.journal"
  run --ios 10 && fail "$name: taken"
  expect_line "simmachine.journal: bad record [0-9]*: " "$name"
  expect_line "keep the folder as it is and restore the journal" "$name"
  cp "$dir/good.journal" "$dir/simmachine.journal"
}
name="3000 writes of the whole disk"
journal_refused "$name" "b %d 0 w 0 32768 100000001\n" $(seq "$next" $((next + 2999)))
name="a record out of its turn"
journal_refused "$name" "b %d 0 w 0 1 100000001\n" $((next + 5))
name="a kind no run issues"
journal_refused "$name" "b %d 0 z 0 1 0\n" "$next"
name="a write stamped by another run"
journal_refused "$name" "b %d 0 w 0 1 300000001\n" "$next"
name="more requests open than the workers can have"
journal_refused "$name" "b %d 0 f 0 0 0\n" $(seq "$next" $((next + 200)))
run --ios 10 || fail "the good journal put back"
expect_line "it did not finish; its journal holds" "the good journal put back"
expect_line "all as written" "the good journal put back"
rm -f "$dir/good.manifest" "$dir/good.journal"
echo "edited files: ok"
