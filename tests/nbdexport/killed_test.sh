# nbdkit killed while fio writes: nothing is expected of the blocks it may have been writing (journaled
# before each write), so the machine's own check of the images passes and reads every other block, the
# drive is the one found on them, and the next export serves a verified job again.
source "$(dirname "$0")/lib.sh"
need nbdkit fio
nbd --fresh -- fio "$jobs/verify.fio"
fio_passed "$last"
bash "$run" --plugin "$plugin" --images "$images" -- fio --name=busy --ioengine=nbd --uri='$uri' --rw=randwrite \
  --bs=4k --iodepth=8 --size=64m --time_based --runtime=30 --verify_state_save=0 > "$log.killed" 2>&1 &
captive=$!
# nbd_run.sh starts nbdkit, which runs the command and serves (the machine inside) from its child.
for _ in $(seq 1 300); do
  grep -q "stage: serve" "$log.killed" 2>/dev/null && break
  sleep 0.1
done
sleep 1
captor=$(pgrep -P "$captive" -x nbdkit) || fail "no nbdkit under process $captive"
server=$(pgrep -P "$captor" -x nbdkit) || fail "no nbdkit server under process $captor"
kill -KILL "$server"
wait "$captive" 2>/dev/null && fail "fio did not notice the server's death"
grep -q "requests served" "$log.killed" && fail "the machine ended before the kill"
machine_check
grep -q "(found on the images)" "$log.check" || { cat "$log.check" >&2; fail "the drive was not found on the images after the kill"; }
# Only the blocks fio may have written are unknown: the rest is checked.
grep -q "checked [1-9][0-9]* blocks .*: all as written" "$log.check" || { cat "$log.check" >&2; fail "nothing was checked after the kill"; }
nbd -- fio --name=after --ioengine=nbd --uri='$uri' --rw=randwrite --bs=16k --iodepth=4 --offset=32m --size=4m \
  --verify=crc32c --verify_state_save=0
fio_passed "$last"
echo "nbd killed: passed"
