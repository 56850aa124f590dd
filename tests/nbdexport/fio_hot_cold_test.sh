# A verified mixed read/write job on a hot region of the drive's slow part beside a cold rest, long
# enough for the scan to move pages while fio runs (the host idles 4 ms of virtual time after each request,
# so that the job's activity spans scan periods: the slow tier's SSD alone answers in tenths of a
# millisecond); then the machine's check.
source "$(dirname "$0")/lib.sh"
need nbdkit fio
nbd --fresh --pause-every 1000 --idle-us 4000 -- fio "$jobs/hotcold.fio"
fio_passed "$last"
moved=$(sed -n 's/.*tier: while serving.* \([0-9]*\) pages promoted.*/\1/p' "$last")
grep "tier: while serving" "$last"
[ "${moved:-0}" -gt 0 ] || fail "no page moved while fio ran: the job is too short for the scan"
machine_check
echo "nbd fio hot/cold: passed"
