# The plugin's clock moves only with the calls: the same seed and the same requests (one connection)
# replay the run, scan passes and page moves included: the same virtual time and trace hash twice.
source "$(dirname "$0")/lib.sh"
need nbdkit fio
job=(fio --name=replay --ioengine=nbd --uri='$uri' --rw=randrw --bs=4k --iodepth=8 --size=8m --offset=64m
     --number_ios=3000 --verify=crc32c --verify_state_save=0)
for i in 1 2; do
  nbd --fresh --seed 5 --pause-every 500 -- "${job[@]}"
  fio_passed "$last"
  grep -E "^simmachine: (trace hash|virtual time at the end)|tier: while serving" "$last" > "$work/replay$i"
done
cat "$work/replay1"
grep -q "trace hash" "$work/replay1" || fail "no trace hash"
grep -Eq " [1-9][0-9]* scans" "$work/replay1" || fail "no scan ran during the job"
cmp -s "$work/replay1" "$work/replay2" || { diff "$work/replay1" "$work/replay2" >&2; fail "the second run differs"; }
echo "nbd replay: passed"
