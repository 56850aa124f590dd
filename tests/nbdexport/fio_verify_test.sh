# fio's write-then-verify jobs (sequential and random, 512 bytes to 128 KiB, several in flight) on the
# tiered drive, then a restart that verifies again what the first jobs wrote, then the machine's check.
source "$(dirname "$0")/lib.sh"
need nbdkit fio
nbd --fresh -- fio "$jobs/verify.fio"
fio_passed "$last"
nbd -- fio --verify_only "$jobs/verify.fio"
fio_passed "$last"
machine_check
echo "nbd fio verify: passed"
