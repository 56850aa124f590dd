#!/usr/bin/env bash
# Images are the user's data: a truncated, a missing and a foreign image next to a manifest, and images
# without one, are each refused with a line that names the file, its size and the size expected, and every
# file is left byte for byte as it was.
set -u
. "$(dirname "$0")/lib.sh"
bytes=$((4 * 1024 * 1024))

refused() {  # what: the case; line: a pattern the refusal must hold
    local what=$1 line=$2 before
    before=$(fingerprint)
    run --ios 10 && fail "$what was accepted"
    expect_line "$line" "$what"
    expect_line "fresh" "$what: what to do"
    unchanged_since "$before" || fail "$what: the folder changed"
}

run --fresh --seed 3 --size 4 --ios 100 || fail "first run"
cp "$dir/nvme1n1.img" "$dir/saved.img"

truncate -s 4096 "$dir/nvme1n1.img"
refused "a truncated image" "nvme1n1.img is 4096 bytes, $bytes bytes expected by the manifest (short)"

rm "$dir/nvme1n1.img"
refused "a missing image" "nvme1n1.img is missing (size 0 bytes; $bytes bytes expected"

# Another file of the right size in the image's place.
head -c $bytes /dev/urandom >"$dir/nvme1n1.img"
refused "a foreign image" "nvme1n1.img ($bytes bytes, $bytes bytes expected) \(is not the file\|was written after\)"

# The right image back (the same file): accepted and checked.
rm "$dir/nvme1n1.img"
mv "$dir/saved.img" "$dir/nvme1n1.img"
cp "$dir/simmachine.manifest" "$dir/saved.manifest"
run --ios 10 && fail "a copy of the image was accepted as the image itself"
mv "$dir/saved.manifest" "$dir/simmachine.manifest"

# Images without a manifest are not taken over.
rm "$dir/simmachine.manifest"
refused "images without a manifest" "nvme[01]n1.img ($bytes bytes) lies in .*, which has no simmachine.manifest"

# A manifest that cannot be read fails the run and says so.
run --fresh --seed 3 --size 4 --ios 10 || fail "fresh run"
chmod 000 "$dir/simmachine.manifest"
if [ ! -r "$dir/simmachine.manifest" ]; then
    run --ios 10 && fail "an unreadable manifest was accepted"
    expect_line "cannot read" "unreadable manifest"
fi
chmod 644 "$dir/simmachine.manifest"
echo "images: ok"
