#!/usr/bin/env bash
# Room on the host for the images, which are sparse: images that can outgrow the free space of their file
# system, or the process's file size limit, are warned of before the run; a write the host refuses fails
# the run naming the host's reason ("File too large" under the file size limit, which is named, as a full
# file system's would be "No space left on device"), never a signal, and the next run checks what it left.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"

# The maker's device, an image of 698 GiB: the warning comes exactly when its file system has less free.
# The run ends after its first request.
(run --fresh --product --ios 1 --crash-after 1) 2>/dev/null
image_bytes=$(stat -c %s "$dir/nvme0n1.img")
free_bytes=$(df -B1 --output=avail "$dir" | tail -n 1 | tr -d ' ')
if ((image_bytes > free_bytes)); then
  expect_line "^simmachine: warning: the images in $dir can grow by 698.6 GiB more (they are sparse: they take room as they are written), and its file system has [0-9.]* \(GiB\|MiB\|KiB\|bytes\) free: writes past that fail (No space left on device)$" \
    "the images outgrow the free space"
else
  grep -q "warning: the images in" "$out" && fail "a warning where $free_bytes bytes are free for $image_bytes"
fi

# Images of 4 MiB under a file size limit of 1 MiB: writes past it fail.
run --fresh --size 4 --ios 0 || fail "the images made"
grep -q "warning" "$out" && fail "a warning for images that fit"
(ulimit -f 1024; run --ios 300)
rc=$?
[ $rc = 1 ] || fail "writes refused by the host: exit $rc, expected 1"
expect_line "^simmachine: warning: the file size limit (ulimit -f) of 1048576 bytes is below the images' size of 4194304 bytes: writes past it fail (File too large)$" \
  "the limit warned of"
expect_line "^simmachine: failed: write of nvme0n1 LBA [0-9]* x[0-9]*, the host's file system having refused the images below it (the first: $dir/nvme0n1.img, write of [0-9]* blocks at LBA [0-9]*: File too large)" \
  "the failed write, with the host's refusal"
grep -q "FAULT" "$out" && fail "writes the host refused said as a fault of the driver"
limit="(the file size limit, ulimit -f, is 1048576 bytes, below the image's 4194304)"
expect_line "^simmachine: FAILED: $dir/nvme0n1.img: [0-9]* of its reads and writes failed on the host's file system, the first a write of [0-9]* blocks at LBA [0-9]*: File too large $limit$" \
  "the host's reason"
run --ios 100 || fail "the run after the refused writes"
expect_line "all as written" "the check of what the refused writes left"
# Images made under the limit: the first is refused its size.
(ulimit -f 1024; run --fresh --size 4 --ios 0)
rc=$?
[ $rc = 1 ] || fail "images made past the file size limit: exit $rc, expected 1"
expect_line "^simmachine: FAILED: cannot use $dir/nvme0n1.img: cannot size $dir/nvme0n1.img: File too large $limit$" \
  "the limit of the images made"
echo "room: ok"
