#!/usr/bin/env bash
# A setting the metadata and host paths cannot work with is refused: the largest transfer below one sector
# (-s c=136 s=1 and others under 512 bytes), sent beside the workload, is refused with its reason and the
# setting keeps its value; the metadata written at once after it (-s c=99) leaves every host request of the
# drive working, so the run passes, and the next two starts find the drive with its data.
# Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

# Long enough (some seconds in the sanitizer build) for the lines to come in the middle of it.
: >"$socks/workload"  # emptied here, not by the background start: the wait must not find an earlier line
"$sim" --images "$dir" --processors 2 --fresh --no-hibernate --mgmt-socket "$socks/mgmt" --ios 30000 --seed 3 \
  >"$socks/workload" 2>&1 &
pid=$!
for _ in $(seq 1200); do grep -q "stage: workload" "$socks/workload" && break; sleep 0.05; done
in_log workload "stage: workload" "the workload did not start"
ask socket "-g c=136" || { cat "$socks/reply"; fail "the largest transfer"; }
largest=$(reply "-g c=136" | grep -x '[0-9]*')
for bytes in 1 256 511; do
  ask socket "-s c=136 s=$bytes" "-g c=136"
  refusal_of "-s c=136 s=$bytes" "a largest transfer of $bytes bytes"
  [ "$(reply "-g c=136" | grep -x '[0-9]*')" = "$largest" ] ||
    { cat "$socks/reply"; fail "a refused largest transfer of $bytes bytes changed the setting"; }
done
acts socket "-s c=99"
online 0 0 "after the metadata was written"
grep -q "stage: verify pass" "$socks/workload" &&
  fail "the workload ended before the lines were answered: give it more requests"
wait "$pid" || { pid=; cat "$socks/workload"; fail "the run beside the refused setting failed"; }
pid=
in_log workload "all stages passed; shut down cleanly" "the run beside the refused setting did not pass"
whole 4 "the first start after the refused setting"
whole 5 "the second start after the refused setting"
echo "transfer setting: ok"
