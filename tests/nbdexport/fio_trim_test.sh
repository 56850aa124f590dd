# UNMAP through fio: a written region trimmed, trim-then-write sequences verified, the region beside the
# trimmed one verified again after a restart; then the machine's check.
source "$(dirname "$0")/lib.sh"
need nbdkit fio
nbd --fresh -- sh -c "fio '$jobs/fill.fio' && fio '$jobs/trim.fio'"
fio_passed "$last"
nbd -- fio --verify_only "$jobs/kept.fio"
fio_passed "$last"
machine_check
echo "nbd fio trim: passed"
