# The export ends with the nbdkit process that started it: that process killed (SIGKILL) while fio
# writes, the server it forked shuts the machine down in order (saying nobody asked it to end) and lets the
# images folder go, and the next program takes the folder and finds what the export left.
source "$(dirname "$0")/lib.sh"
need nbdkit fio
nbd --fresh --disk namespace --size 16 -- true
bash "$run" --plugin "$plugin" --images "$images" --disk namespace --size 16 -- fio --name=busy --ioengine=nbd \
  --uri='$uri' --rw=randwrite --bs=4k --iodepth=4 --size=8m --time_based --runtime=120 --verify_state_save=0 \
  > "$log.orphan" 2>&1 &
captive=$!
orphans=()
trap 'kill -KILL "${orphans[@]}" 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  grep -q "stage: serve" "$log.orphan" 2>/dev/null && break
  sleep 0.05
done
grep -q "stage: serve" "$log.orphan" || { cat "$log.orphan" >&2; fail "the export did not come up"; }
# nbd_run.sh starts nbdkit, which runs the command and forks the server.
parent=$(pgrep -P "$captive" -x nbdkit) || fail "no nbdkit under process $captive"
server=$(pgrep -P "$parent" -x nbdkit) || fail "no nbdkit server under process $parent"
# What is left behind is stopped when the test ends, whatever becomes of it.
mapfile -t orphans < <(pgrep -P "$parent")
kill -KILL "$parent"
wait "$captive" 2>/dev/null || true
# Running, not a zombie left for whoever adopted it to reap.
running() { [ -n "$(ps -o stat= -p "$1" 2>/dev/null | grep -v '^Z')" ]; }
for _ in $(seq 1 1200); do
  running "$server" || break
  sleep 0.05
done
running "$server" && fail "the server outlived the nbdkit process that started it"
grep -q "the simulated machine shut down cleanly" "$log.orphan" || { tail -n 30 "$log.orphan" >&2; fail "no orderly end of the machine"; }
grep -q "cannot write the verdict" "$log.orphan" && { tail -n 30 "$log.orphan" >&2; fail "the verdict's folder gone said as an error"; }
grep -q "the export ended (as asked)" "$log.orphan" && { tail -n 30 "$log.orphan" >&2; fail "an export nobody asked to end said as asked"; }
grep -q "the export ended (not asked: the process that started nbdkit was killed" "$log.orphan" ||
  { tail -n 30 "$log.orphan" >&2; fail "the export's end does not say nbdkit's starter was killed"; }
grep -q "nbd_run.sh: nbdkit ended by signal 9; its server shuts the machine down on its own" "$log.orphan" ||
  { tail -n 30 "$log.orphan" >&2; fail "nbd_run.sh did not say nbdkit was killed"; }
machine_check
grep -q "images folder in use" "$log.check" && fail "the folder is still held"
echo "nbd parent killed: passed"
