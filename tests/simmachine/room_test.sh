#!/usr/bin/env bash
# Room on the host for the images, which are sparse: images that can outgrow the free space of their file
# system, or the process's file size limit, are warned of before the run; a write the host refuses fails
# the run naming the host's reason ("File too large" under the file size limit, as a full file system's
# would be "No space left on device"), and the next run checks what it left.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"

# The maker's device, an image of 698 GiB: the warning comes exactly when its file system has less free.
# The run ends after its first request.
(run --fresh --product --ios 1 --crash-after 1) 2>/dev/null
image_bytes=$(stat -c %s "$dir/nvme0n1.img")
free_bytes=$(df -B1 --output=avail "$dir" | tail -n 1 | tr -d ' ')
if ((image_bytes > free_bytes)); then
  expect_line "^simmachine: warning: the images in $dir can grow by 698.6 GiB more (they are sparse: they take room as they are written), and its file system has [0-9.]* GiB free: writes past that fail (No space left on device)$" \
    "the images outgrow the free space"
else
  grep -q "warning: the images in" "$out" && fail "a warning where $free_bytes bytes are free for $image_bytes"
fi

# Images of 4 MiB under a file size limit of 1 MiB: writes past it fail.
run --fresh --size 4 --ios 0 || fail "the images made"
grep -q "warning" "$out" && fail "a warning for images that fit"
(trap '' XFSZ; ulimit -f 1024; run --ios 300)
[ $? = 1 ] || fail "writes refused by the host passed"
expect_line "^simmachine: warning: the file size limit (ulimit -f) of 1048576 bytes is below the images' size of 4194304 bytes: writes past it fail (File too large)$" \
  "the limit warned of"
expect_line "^simmachine: FAULT: write of nvme0n1 LBA" "the failed write"
expect_line "^simmachine: FAILED: $dir/nvme0n1.img: [0-9]* of its reads and writes failed on the host's file system, the first a write of [0-9]* blocks at LBA [0-9]*: File too large$" \
  "the host's reason"
run --ios 100 || fail "the run after the refused writes"
expect_line "all as written" "the check of what the refused writes left"
echo "room: ok"
