# The export holds its images folder like any program that opens one: while it serves, the machine on the
# same folder is refused naming the export's pid; while a machine serves on the folder, the export does
# not come up, naming the machine's pid (exit 3, no failure), and neither touches the folder.
source "$(dirname "$0")/lib.sh"
source "$here/../support/serving.sh"
need nbdkit
# The fast namespace alone: a machine serving on it leaves its images as they are while it waits.
nbd --fresh --disk namespace --size 16 -- true
# Inside the export's session: the command runs beside the nbdkit process that serves the folder.
cat > "$work/beside.sh" <<SCRIPT
"$simmachine" --images "$images" --ios 0 --no-trace > "$log.beside" 2>&1 && exit 1
grep -q "images folder in use by pid [1-9]" "$log.beside"
SCRIPT
nbd --disk namespace --size 16 -- bash "$work/beside.sh"
offers_afresh "$log.beside" && fail "--fresh offered for a folder in use"

"$simmachine" --images "$images" --ios 0 --no-trace --mgmt-socket "$work/sock" --serve > "$log.holder" 2>&1 &
holder=$!
trap 'kill -KILL $holder 2>/dev/null' EXIT
wait_serving "$log.holder" $holder || { cat "$log.holder" >&2; fail "the machine does not serve"; }
before=$(folder_state "$images")
# The command runs (nothing serves it) and succeeds; the machine did not come up, touching nothing: exit 3,
# as the machine's own for a folder in use, and no failure said.
rc=0
bash "$run" --plugin "$plugin" --images "$images" --disk namespace --size 16 -- true > "$log.refused" 2>&1 || rc=$?
[ "$rc" = 3 ] || { cat "$log.refused" >&2; fail "the export on a folder in use: exit $rc, expected 3"; }
grep -q "stage: serve" "$log.refused" && fail "the export came up on a folder in use"
grep -q "the simulated machine did not come up: its images folder .* is in use" "$log.refused" || { cat "$log.refused" >&2; fail "no verdict"; }
grep -q "FAILED" "$log.refused" && { cat "$log.refused" >&2; fail "a folder in use said as a failure"; }
grep -q "images folder in use by pid $holder" "$log.refused" || { cat "$log.refused" >&2; fail "the holder was not named"; }
offers_afresh "$log.refused" && fail "starting afresh offered for a folder in use"
[ "$before" = "$(folder_state "$images")" ] || fail "the refused export changed the folder"
echo "nbd locked: passed"
