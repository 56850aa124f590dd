# A verified mixed read/write job on a hot region of the drive's slow part beside a cold rest, long
# enough for the scan to move pages while fio runs; then the machine's check.
source "$(dirname "$0")/lib.sh"
need nbdkit fio
nbd --fresh --pause-every 1000 -- fio "$jobs/hotcold.fio"
fio_passed "$last"
moved=$(sed -n 's/.*tier: while serving.* \([0-9]*\) pages promoted.*/\1/p' "$last")
grep "tier: while serving" "$last"
[ "${moved:-0}" -gt 0 ] || fail "no page moved while fio ran: the job is too short for the scan"
machine_check
echo "nbd fio hot/cold: passed"
