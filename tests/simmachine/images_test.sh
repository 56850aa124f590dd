#!/usr/bin/env bash
# Images are the user's data: a truncated, a missing and a foreign image next to a manifest, a copy whose
# contents differ from the manifest's, and images without one, are each refused with a line that names the
# file, its size and the size expected, every file is left byte for byte as it was, and the last line
# offers --fresh saying that it destroys the images. A byte-identical copy (one image, or the folder by
# cp -a) is taken and checked. Where starting afresh cannot help (a file given as the folder, a folder
# that cannot be written in) it is not offered.
set -u
. "$(dirname "$0")/lib.sh"
bytes=$((4 * 1024 * 1024))

refused() {  # what: the case; line: a pattern the refusal must hold
    local what=$1 line=$2 before
    before=$(fingerprint)
    run --ios 10 && fail "$what was accepted"
    expect_line "$line" "$what"
    tail -n 1 "$out" | grep -q -- "FAILED; to start afresh, which destroys the images in $dir and makes new ones: .* --fresh$" ||
        fail "$what: the last line does not offer --fresh and what it costs"
    unchanged_since "$before" || fail "$what: the folder changed"
}

not_cured() {  # what; line: a pattern the refusal must hold; then the command that runs the machine
    local what=$1 line=$2
    shift 2
    "$@" --images "$dir" --processors 2 --ios 10 >"$out" 2>&1 && fail "$what was accepted"
    expect_line "$line" "$what"
    offers_fresh && fail "$what: --fresh offered, which cannot help"
    [ "$(tail -n 1 "$out")" = "simmachine: FAILED" ] || fail "$what: the last line is not the verdict alone"
}

taken() {  # what; line: the line that says why the image was taken
    run --ios 10 || fail "$1 was refused"
    expect_line "$2" "$1"
    expect_line "all as written" "$1: checked"
}

run --fresh --seed 3 --size 4 --ios 100 || fail "first run"
cp "$dir/nvme1n1.img" "$dir/saved.img"

truncate -s 4096 "$dir/nvme1n1.img"
refused "a truncated image" "nvme1n1.img is 4096 bytes, $bytes bytes expected by the manifest (short)"

rm "$dir/nvme1n1.img"
refused "a missing image" "nvme1n1.img is missing (size 0 bytes; $bytes bytes expected"

# Another file of the right size in the image's place.
head -c $bytes /dev/urandom >"$dir/nvme1n1.img"
refused "a foreign image" "nvme1n1.img ($bytes bytes, $bytes bytes expected) \(is not the file\|was written after\).*contents differ"

# A byte-identical copy in the image's place (another file, other times): its contents vouch for it.
rm "$dir/nvme1n1.img"
mv "$dir/saved.img" "$dir/nvme1n1.img"
taken "a byte-identical copy of the image" \
    "nvme1n1.img is another file than the manifest names (a copy), with the contents the manifest recorded: taken"

# A backup of the folder (cp -a) is the folder; one whose contents differ is refused, its times kept.
orig=$dir
rm -rf "$orig.copy" && cp -a "$orig" "$orig.copy" && dir=$orig.copy
taken "a cp -a copy of the folder" "nvme0n1.img is another file than the manifest names (a copy)"
rm -rf "$dir" && cp -a "$orig" "$dir"
printf '\x5a' | dd of="$dir/nvme0n1.img" bs=1 seek=$((bytes / 2 + 300)) conv=notrunc status=none
touch -r "$orig/nvme0n1.img" "$dir/nvme0n1.img"
refused "a copy of the folder with one byte changed" \
    "nvme0n1.img ($bytes bytes, $bytes bytes expected) is not the file the manifest was written for: another file took its place, and its contents differ from those the manifest recorded"
rm -rf "$dir"
dir=$orig
# A copy written out whole, its holes as zeros: the same contents.
cp --sparse=never "$dir/nvme1n1.img" "$dir/dense.img" && mv "$dir/dense.img" "$dir/nvme1n1.img"
taken "a copy without holes" "nvme1n1.img is another file than the manifest names (a copy)"
# An image whose times alone changed.
touch "$dir/nvme0n1.img"
taken "an image touched" "nvme0n1.img is changed in its times only, with the contents the manifest recorded: taken"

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

# Where starting afresh cannot help.
dir=$orig.file
rm -rf "$dir" && touch "$dir"
not_cured "a file given as the folder" "cannot create the images folder $dir: \|$dir is not a folder" "$sim"
rm -f "$dir"
dir=$orig
# (Images without a manifest, which --fresh would replace were the folder writable.)
rm "$dir/simmachine.manifest"
as_user=()
machine=$sim
if [ "$(id -u)" = 0 ]; then
    # Root writes in any folder: the machine runs as nobody there, from a folder of its own that nobody
    # can reach wherever the clone lies (a root's home folder is closed to others).
    reach=$(mktemp -d)
    trap 'rm -rf "$out" "$reach"' EXIT
    chmod 755 "$reach"
    cp "$sim" "$reach/simmachine"
    cp -a "$dir" "$reach/images"
    dir=$reach/images machine=$reach/simmachine
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 555 "$dir"
not_cured "a folder that cannot be written in" "cannot write in the images folder $dir (Permission denied)" \
    "${as_user[@]}" "$machine"
chmod 755 "$dir"
echo "images: ok"
