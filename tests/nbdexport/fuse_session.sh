# Run by nbdkit (through scripts/nbd_run.sh): mounts the export with nbdfuse on MOUNTPOINT, runs SNIPPET
# with $dev naming the export as a file, unmounts. Says "FUSE unusable" (exit 0) when the mount fails:
# nbdfuse ended, or no mount within a minute (real time: a loaded machine is slow to mount).
# sh fuse_session.sh MOUNTPOINT SNIPPET   ($uri from nbdkit)
set -eu
mp=$1 snippet=$2
nbdfuse "$mp" "$uri" &
fuse=$!
i=0
while [ ! -e "$mp/nbd" ]; do
  if ! kill -0 "$fuse" 2>/dev/null || [ $i -ge 600 ]; then
    echo "FUSE unusable: nbdfuse did not mount $mp"
    kill "$fuse" 2>/dev/null || true
    exit 0
  fi
  sleep 0.1
  i=$((i + 1))
done
dev=$mp/nbd
status=0
( eval "$snippet" ) || status=$?
umount "$mp" 2>/dev/null || fusermount3 -u "$mp" 2>/dev/null || fusermount -u "$mp"
wait "$fuse" || true
exit $status
